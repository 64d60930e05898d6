// nookbox-desktop: the desktop application, which `nookbox` starts in its own place when run
// without --headless or ctl (with the same arguments). Everything that needs a GUI library is
// linked here only.

#include "host/DesktopRunner.h"
#include "host/LoopStepLog.h"
#include "host/Options.h"
#include "host/ProgramPaths.h"
#include "models/Config.h"
#include "models/Log.h"
#include "net/TlsTrust.h"
#include "platform/SystemCalls.h"
#include "platform/backends/SystemBackends.h"

#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

// The QML module is linked in statically.
Q_IMPORT_QML_PLUGIN(Nookbox_UiPlugin)

using namespace nookbox;

int main(int argc, char **argv)
{
    const auto parsed = parseCommandLine(argc, argv);
    if (!parsed)
        return 2;
    const HostOptions &opts = *parsed;
    if (opts.mode != HostOptions::Mode::desktop) {
        std::fprintf(stderr, "%s: only the window runs here; the node without a window, ctl and the rest are "
                             "commands of nookbox\n", kDesktopProgramName);
        return 2;
    }
    if (!hasDisplay()) {
        std::fputs(kNoDisplayText, stderr);
        return 1;
    }
    registerSystemBackends();
    // Private data on a shared machine: what the node creates is for its user only.
    ::umask(077);
    // The start at login runs `nookbox`, as a user would.
    const std::string self = sys::executablePath(argv[0]);
    std::string launcher = launcherProgramBeside(self);
    if (launcher.empty())
        launcher = self;

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kSoftwareVersion));
    installLogFormat();
    installExtraCaCertificates();
    installLoopStepLog();
    return runDesktop(opts, QString::fromStdString(launcher));
}
