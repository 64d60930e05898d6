// The desktop entry and icons that `cmake --install` puts in place, checked by the freedesktop
// validator and by looking at what the installed tree holds.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Checks the source entry first, as text and with the validator, then runs a real install into a
// temporary prefix and looks for each expected file. The install step copies what is already
// built, so the build tree must be complete before this test runs.
TEST(DesktopEntry, ValidatesAndInstallsWithItsIcons)
{
    const QString entry = QStringLiteral(NOOKBOX_SOURCE_DIR "/packaging/nookbox.desktop");
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The newlines on both sides pin the whole line: "Exec=nookbox --hidden" would not match.
    EXPECT_TRUE(text.contains("\nExec=nookbox\n"));
    EXPECT_TRUE(text.contains("\nIcon=nookbox\n"));
    EXPECT_TRUE(text.contains("\nName=QOR Storage\n"));

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing: run scripts/install-deps";
    QProcess p;
    // Merged so that readAll also returns what the validator writes to stderr.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(validator, {entry});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAll().constData();
    // Stricter than the exit code: a warning printed with exit code 0 still fails here. The
    // readAll in the message above runs only on failure, so on success the output is still unread
    // at this point.
    EXPECT_TRUE(p.readAll().trimmed().isEmpty());

    // Installed into a fresh prefix from this build tree.
    QTemporaryDir prefix;
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    // The --prefix argument overrides the configured one, keeping the install inside the temporary
    // directory.
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(NOOKBOX_BUILD_DIR),
                                            QStringLiteral("--prefix"), prefix.path()});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().constData();
    const QDir root(prefix.path());
    for (const char *path : {"bin/nookbox", "share/applications/nookbox.desktop", "share/icons/hicolor/scalable/apps/nookbox.svg",
                             "share/icons/hicolor/16x16/apps/nookbox.png", "share/icons/hicolor/48x48/apps/nookbox.png",
                             "share/icons/hicolor/256x256/apps/nookbox.png", "lib/systemd/user/nookbox.service"})
        EXPECT_TRUE(QFile::exists(root.filePath(QString::fromLatin1(path)))) << path;
}
