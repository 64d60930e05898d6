// The systemd user unit that runs the node on a server, checked as systemd itself reads it.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(SystemdUnit, VerifiesAndRunsTheHeadlessNodeWithAKeyFile)
{
    QFile source(QStringLiteral(NOOKBOX_SOURCE_DIR "/packaging/nookbox.service"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QByteArray unit = source.readAll();
    EXPECT_TRUE(unit.contains("ExecStart=@NOOKBOX_INSTALL_BINDIR@/nookbox --headless --key-store file\n"));
    EXPECT_TRUE(unit.contains("Restart=on-failure\n"));
    EXPECT_TRUE(unit.contains("WantedBy=default.target\n"));

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    // As installed, with the binary this build made (verify checks that it can be executed).
    const QByteArray binDir = QByteArray(NOOKBOX_BINARY).left(QByteArray(NOOKBOX_BINARY).lastIndexOf('/'));
    unit.replace("@NOOKBOX_INSTALL_BINDIR@", binDir);
    QTemporaryDir dir;
    QFile installed(dir.filePath(QStringLiteral("nookbox.service")));
    ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
    installed.write(unit);
    installed.close();
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(analyze, {QStringLiteral("verify"), installed.fileName()});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QByteArray out = p.readAll();
    EXPECT_EQ(p.exitCode(), 0) << out.constData();
    // Unknown keys and other mistakes are only warnings: none may be printed.
    EXPECT_TRUE(out.trimmed().isEmpty()) << out.constData();
}
