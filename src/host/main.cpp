// The nookbox executable. Without arguments the desktop application (the window program, started
// in this process's place); `--headless` runs the node without window or tray until
// SIGINT/SIGTERM (or `ctl stop`); `ctl` sends one request to the running node of a storage
// folder. Nothing here links a GUI library.

#include "host/CtlCommand.h"
#include "host/HeadlessRunner.h"
#include "host/ImportIdentity.h"
#include "host/LoopStepLog.h"
#include "host/Options.h"
#include "host/ProgramPaths.h"
#include "models/Config.h"
#include "models/Log.h"
#include "net/TlsTrust.h"
#include "platform/SystemCalls.h"
#include "platform/backends/SystemBackends.h"

#include <QCoreApplication>
#include <QTimer>

#include <QCoroTask>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

using namespace nookbox;

namespace {

// Replaces this process with the window program, with the same arguments; returns only when
// that fails (the exit status).
int startWindowProgram(char **argv)
{
    const std::string program = desktopProgramBeside(sys::executablePath(argv[0]));
    if (program.empty()) {
        std::fprintf(stderr, "nookbox: the window program %s is missing from this installation; reinstall nookbox, "
                             "or run the node without a window with: nookbox --headless\n", kDesktopProgramName);
        return 1;
    }
    std::fflush(nullptr);
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "nookbox: cannot start the window program %s: %s\n", program.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const auto parsed = parseCommandLine(argc, argv);
    if (!parsed)
        return 2;
    const HostOptions &opts = *parsed;
    registerSystemBackends();
    if (opts.mode == HostOptions::Mode::help) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (opts.mode == HostOptions::Mode::version) {
        std::printf("nookbox %s\n", kSoftwareVersion);
        return 0;
    }

    if (opts.mode == HostOptions::Mode::desktop) {
        if (!hasDisplay()) {
            std::fputs(kNoDisplayText, stderr);
            return 1;
        }
        return startWindowProgram(argv);
    }

    // Private data on a shared machine: what the node creates is for its user only (files
    // 0600, folders 0700).
    if (opts.mode == HostOptions::Mode::headless) {
        ::umask(077);
        // Every connection is a descriptor: allow as many as the system lets this user have.
        rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    QCoreApplication qapp(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kSoftwareVersion));
    if (opts.mode == HostOptions::Mode::ctl)
        return runCtlCommand(opts.ctlArgs);
    if (opts.mode == HostOptions::Mode::importIdentity)
        return runImportIdentity(opts);

    installLogFormat();
    // Extra certificate authorities (HVN_EXTRA_CA_CERTS) for a self-hosted relay or registry.
    installExtraCaCertificates();
    installLoopStepLog();
    int exitCode = 0;
    QTimer::singleShot(0, [&] {
        [](HostOptions o, int *code) -> QCoro::Task<void> {
            try {
                *code = co_await runHeadless(std::move(o));
            } catch (const std::exception &e) {
                std::fprintf(stderr, "nookbox: %s\n", e.what());
                *code = 1;
            }
            QCoreApplication::exit(*code);
        }(opts, &exitCode);
    });
    const int rc = qapp.exec();
    return rc != 0 ? rc : exitCode;
}
