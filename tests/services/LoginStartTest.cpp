// The autostart entry behind "Запускать при входе в систему": written where the freedesktop rules
// look for it, valid for their validator with any executable path, and gone again when the start
// at login is switched off.
#include "models/Errors.h"
#include "services/LoginStart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/EnvGuard.h"

#include <gtest/gtest.h>

using namespace nookbox;

namespace {

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(LoginStart, EntryIsWrittenInTheAutostartFolderAndRemoved)
{
    QTemporaryDir config;
    test::EnvGuard env;
    env.set("XDG_CONFIG_HOME", config.path().toUtf8().constData());
    const QString entry = config.filePath("autostart/nookbox.desktop");
    EXPECT_EQ(login_start::entryPath(), entry);
    EXPECT_FALSE(login_start::isEnabled());

    // The autostart folder does not exist yet: it is made.
    login_start::enable("/usr/bin/nookbox");
    EXPECT_TRUE(login_start::isEnabled());
    EXPECT_TRUE(contentOf(entry).contains("\nExec=/usr/bin/nookbox --minimized\n")) << contentOf(entry).constData();
    EXPECT_TRUE(QDir(config.filePath("autostart")).entryList(QDir::Files | QDir::Hidden) == QStringList{"nookbox.desktop"})
        << "a temporary file was left";

    login_start::disable();
    EXPECT_FALSE(login_start::isEnabled());
    EXPECT_FALSE(QFile::exists(entry));
    // Switching off what is off is no error.
    EXPECT_NO_THROW(login_start::disable());

    // A folder that cannot be made: an error, nothing written.
    QFile blocker(config.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(login_start::enable("/usr/bin/nookbox", config.filePath("blocked/autostart/nookbox.desktop")), HvnError);
}

TEST(LoginStart, ExecLineStartsTheExecutableWhateverItsPath)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing: run scripts/install-deps";
    QTemporaryDir dir;
    const struct {
        QString executable;
        QByteArray exec;
    } cases[] = {
        {"/usr/bin/nookbox", "Exec=/usr/bin/nookbox --minimized"},
        {"/home/ann/my apps/nookbox", "Exec=\"/home/ann/my apps/nookbox\" --minimized"},
        {"/opt/$HOME/100%/nookbox", "Exec=\"/opt/\\\\$HOME/100%%/nookbox\" --minimized"},
        {"/opt/a\"b/nookbox", "Exec=\"/opt/a\\\\\"b/nookbox\" --minimized"},
    };
    for (const auto &c : cases) {
        const QString entry = dir.filePath("nookbox.desktop");
        login_start::enable(c.executable, entry);
        const QByteArray text = contentOf(entry);
        EXPECT_TRUE(text.contains("\n" + c.exec + "\n")) << text.constData();
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(validator, {entry});
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << c.executable.toStdString() << ": " << p.readAll().constData();
    }
}
