// The settings page's start at login and backup of the node's keys, on the real QML with a real
// node behind the service: the switch follows the autostart entry, the backup dialog checks the
// passphrase twice and the file it writes brings back the same identity.
#include "UiFixture.h"

#include "pairing/IdentityBackup.h"
#include "platform/backends/FileKeyStore.h"
#include "services/StorageService.h"
#include "storage/SecureKeyStore.h"
#include "support/EnvGuard.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

#include <sys/stat.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Drives the fourth page of the control center through simulated clicks and compares what the
// controls show with what lands on disk. SetUp brings the application to its ready phase with that
// page open, so each test starts by finding its control there. Both tests work inside the
// fixture's temporary folder, and the scripted picker stands in for the save dialog. Results that
// arrive after a click are polled with a timeout, while a refusal by the passphrase form is read
// straight after the click.
class SettingsKeysTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // The autostart folder of this test only (read when the page's context is made).
        env.set("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("config")).toUtf8().constData());
        // The folder has to be set before launch, so that the start goes to ready instead of
        // stopping at the onboarding.
        preconfigure(tmp.filePath(QStringLiteral("store")));
        launch();
        waitForPhase(QStringLiteral("ready"));
        QQuickItem *center = waitFor(QStringLiteral("controlCenter"));
        ASSERT_TRUE(center);
        center->setProperty("currentIndex", 3);
        QTest::qWait(30);
    }

    QQuickItem *waitForDialog(const QString &controlName)
    {
        // A missing control comes back as null after the same pause, so callers check the result
        // before using it.
        QQuickItem *item = waitFor(controlName);
        QTest::qWait(350);
        return item;
    }

    EnvGuard env;
};

}  // namespace

TEST_F(SettingsKeysTest, LoginStartSwitchWritesAndRemovesTheAutostartEntry)
{
    const QString entry = tmp.filePath(QStringLiteral("config/autostart/nookbox.desktop"));
    QQuickItem *sw = waitFor(QStringLiteral("loginStartSwitch"));
    ASSERT_TRUE(sw);
    EXPECT_FALSE(sw->property("checked").toBool());
    click(sw);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(entry); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sw->property("checked").toBool(); }, 5000));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The leading space makes the flag an argument of its own, and the newline makes it the last
    // one on its line.
    EXPECT_TRUE(file.readAll().contains(" --minimized\n"));
    click(sw);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(entry); }, 5000));
    EXPECT_FALSE(sw->property("checked").toBool());
}

TEST_F(SettingsKeysTest, BackupChecksThePassphraseTwiceAndKeepsTheIdentity)
{
    QQuickItem *button = waitFor(QStringLiteral("backupButton"));
    ASSERT_TRUE(button);
    // The string form of SIGNAL finds the signal by name at run time, without needing a C++ class
    // that declares it.
    QSignalSpy messages(find(QStringLiteral("page3")), SIGNAL(message(QString)));
    const QString backup = tmp.filePath(QStringLiteral("nookbox-keys.backup"));

    // A cancelled save dialog: nothing opens.
    picker.answers = {std::nullopt};
    click(button);
    // Nothing signals that a dialog stayed closed, so a fixed wait gives a wrong one time to
    // appear.
    QTest::qWait(300);
    EXPECT_FALSE(find(QStringLiteral("backupSave")));

    picker.answers = {backup};
    click(button);
    ASSERT_TRUE(waitForDialog(QStringLiteral("backupSave")));
    EXPECT_EQ(find(QStringLiteral("backupPath"))->property("text").toString(), backup);
    // Each row breaks one rule: "short12" matches its repeat but has 7 characters, one too few,
    // while the last pair is long enough and differs only by the final "!".
    const struct {
        QString first;
        QString second;
        QString error;
    } refused[] = {
        {"short12", "short12", "Пароль должен быть не короче 8 символов"},
        {"", "", "Пароль должен быть не короче 8 символов"},
        {"a long passphrase", "a long passphrase!", "Пароли не совпадают"},
    };
    for (const auto &c : refused) {
        find(QStringLiteral("passphraseField"))->setProperty("text", c.first);
        find(QStringLiteral("passphraseAgainField"))->setProperty("text", c.second);
        click(find(QStringLiteral("backupSave")));
        EXPECT_EQ(find(QStringLiteral("backupError"))->property("text").toString(), c.error) << c.first.toStdString();
        EXPECT_FALSE(QFile::exists(backup));
    }

    find(QStringLiteral("passphraseField"))->setProperty("text", QStringLiteral("восемь символов"));
    find(QStringLiteral("passphraseAgainField"))->setProperty("text", QStringLiteral("восемь символов"));
    click(find(QStringLiteral("backupSave")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.count() >= 1; }, 30000));
    // Being the first message recorded, it also shows that the cancelled and refused attempts
    // announced nothing.
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Резервная копия ключей сохранена: ") + backup);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so only the owner
    // may read or write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The file opens with that passphrase and holds this node's identity.
    SecureKeyStore other(std::make_shared<FileKeyStore>(tmp.filePath(QStringLiteral("other/keys"))),
                         SecureKeyStore::Mode::secure);
    // The import goes into a separate key store, so the fingerprint compared below comes from the
    // backup and not from the node's own keys.
    const auto imported = QCoro::waitFor(
        identity_backup::importFrom(other, app->service().app()->executor(), backup, QStringLiteral("восемь символов").toUtf8(), false));
    EXPECT_EQ(imported.fingerprint, app->service().fingerprint().value_or(""));
}
