// The key file for machines without a desktop session: entries survive a new store object,
// the file and its folder are private, a passphrase seals it, and a wrong one changes nothing.
#include "crypto/Crypto.h"
#include "platform/backends/FileKeyStore.h"
#include "storage/SecureKeyStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "KeyStoreFixture.h"
#include "support/Await.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nookbox;
using nookbox::test::await;
using nookbox::test::keyStoreErrorOf;

namespace {

// Permission bits of the path, with the setuid, setgid and sticky bits kept by the 07777 mask, so
// a stray special bit also fails an exact comparison. A path that cannot be read gives 0, which
// matches neither 0600 nor 0700.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads the whole file; one that cannot be opened gives the same empty result as an empty file.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(FileKeyStore, EntriesPersistInAPrivateFileAndSealingHidesThem)
{
    QTemporaryDir home;
    // The folder exists already and is open to others (as a configuration folder made with the
    // default umask would be): the key file's folder is closed to them.
    ASSERT_TRUE(QDir().mkpath(home.path() + "/nookbox"));
    ::chmod(QFile::encodeName(home.path() + "/nookbox").constData(), 0755);
    const QString path = home.path() + "/nookbox/keys";
    const struct {
        const char *name;
        std::optional<QByteArray> passphrase;
    } cases[] = {{"plain", std::nullopt}, {"sealed", QByteArray("correct horse battery staple")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts without a key file, so the sealed store never meets the plain one's
        // file. The folder stays, so only the first round shows 0755 being narrowed to 0700.
        QFile::remove(path);
        SecureKeyStore store(std::make_shared<FileKeyStore>(path, c.passphrase), SecureKeyStore::Mode::secure);
        const QByteArray seed = await(store.loadOrCreateStorageSeed(home.path()));
        const auto dbKey = await(store.loadOrCreateMetaDbKey());
        ASSERT_TRUE(dbKey.has_value());
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(modeOf(home.path() + "/nookbox"), 0700u);
        // Hidden entries are listed too, so a leftover with a leading dot would also show up.
        EXPECT_EQ(QDir(home.path() + "/nookbox").entryList(QDir::Files | QDir::Hidden), QStringList{"keys"})
            << "no temporary file is left";
        const QByteArray file = contentOf(path);
        const std::string seedText = crypto::base64Encode(seed);
        // The seed's base64 text must be in the file exactly when no passphrase is set: for
        // "plain" both sides are true, for "sealed" both are false.
        EXPECT_EQ(file.contains(QByteArray::fromStdString(seedText)), !c.passphrase) << file.constData();

        // A later run: a new store object over the same file gives the same secrets.
        SecureKeyStore again(std::make_shared<FileKeyStore>(path, c.passphrase), SecureKeyStore::Mode::secure);
        // The second store has its own FileKeyStore, so equal secrets can only have come through
        // the file.
        EXPECT_EQ(await(again.loadOrCreateStorageSeed(home.path())), seed);
        EXPECT_EQ(await(again.loadOrCreateMetaDbKey()), dbKey);
    }
}

TEST(FileKeyStore, WrongOrMissingPassphraseIsAClearErrorAndChangesNothing)
{
    QTemporaryDir home;
    const QString path = home.path() + "/nookbox/keys";
    {
        // The test does not make the nookbox folder here; the store has to create it along with
        // the file.
        SecureKeyStore store(std::make_shared<FileKeyStore>(path, QByteArray("right")), SecureKeyStore::Mode::secure);
        await(store.loadOrCreateStorageSeed(home.path()));
    }
    const QByteArray before = contentOf(path);
    const struct {
        std::optional<QByteArray> passphrase;
        std::string error;
    } cases[] = {
        {QByteArray("wrong"), "the passphrase does not open the key file " + path.toStdString()},
        {std::nullopt, "the key file " + path.toStdString()
                           + " is sealed with a passphrase; name the file that holds it with NOOKBOX_KEY_PASSPHRASE_FILE"},
    };
    for (const auto &c : cases) {
        // A fresh store for each case keeps an earlier result from answering. Only the seed was
        // created above, so the second call also shows that a key not asked for before ends in the
        // same error instead of being created.
        SecureKeyStore store(std::make_shared<FileKeyStore>(path, c.passphrase), SecureKeyStore::Mode::secure);
        EXPECT_EQ(keyStoreErrorOf([&] { await(store.loadOrCreateStorageSeed(home.path())); }), c.error);
        EXPECT_EQ(keyStoreErrorOf([&] { await(store.loadOrCreateMetaDbKey()); }), c.error);
        EXPECT_EQ(contentOf(path), before);
    }
    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("not json");
    // Closing flushes QFile's buffer, so the store below reads the damaged text and not an empty
    // file.
    damaged.close();
    SecureKeyStore store(std::make_shared<FileKeyStore>(path), SecureKeyStore::Mode::secure);
    EXPECT_EQ(keyStoreErrorOf([&] { await(store.loadOrCreateMetaDbKey()); }),
              "the key file " + path.toStdString() + " is not a nookbox key file");
    EXPECT_EQ(contentOf(path), QByteArray("not json"));
}

// The steps share one environment and build on each other: a variable set in one step stays set
// for the following ones until it is replaced.
TEST(FileKeyStore, PassphraseFromItsFileOrTheSystemdCredential)
{
    QTemporaryDir dir;
    test::EnvGuard env;
    // Both sources are cleared first, since values inherited from the surrounding session would
    // otherwise decide the result.
    env.set("NOOKBOX_KEY_PASSPHRASE_FILE", std::nullopt);
    env.set("CREDENTIALS_DIRECTORY", std::nullopt);
    EXPECT_EQ(FileKeyStore::passphraseFromEnvironment(), std::nullopt);

    // A failed ASSERT in here leaves only the lambda: the failure is recorded, but the test goes
    // on.
    const auto writeFile = [](const QString &path, const QByteArray &text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    writeFile(dir.filePath("nookbox-passphrase"), "from systemd\n");
    env.set("CREDENTIALS_DIRECTORY", dir.path().toUtf8().constData());
    EXPECT_EQ(FileKeyStore::passphraseFromEnvironment(), QByteArray("from systemd"));

    writeFile(dir.filePath("pass"), "from the file\r\n");
    // The systemd credential is still set, so this also shows that the named file takes
    // precedence. The whole "\r\n" is dropped, not just the "\n".
    env.set("NOOKBOX_KEY_PASSPHRASE_FILE", dir.filePath("pass").toUtf8().constData());
    EXPECT_EQ(FileKeyStore::passphraseFromEnvironment(), QByteArray("from the file"));

    // Only a line end, so nothing remains once it is dropped. That is an error, not a fallback to
    // the credential that is still available.
    writeFile(dir.filePath("pass"), "\n");
    EXPECT_NE(keyStoreErrorOf([] { FileKeyStore::passphraseFromEnvironment(); }).find("is empty"), std::string::npos);
    env.set("NOOKBOX_KEY_PASSPHRASE_FILE", dir.filePath("missing").toUtf8().constData());
    EXPECT_NE(keyStoreErrorOf([] { FileKeyStore::passphraseFromEnvironment(); }).find("cannot read"), std::string::npos);
    // Refused at once rather than waited on, and never cut short.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
    // An ordinary blocking open of a FIFO for reading would hang here, as nothing ever opens it
    // for writing.
    env.set("NOOKBOX_KEY_PASSPHRASE_FILE", dir.filePath("fifo").toUtf8().constData());
    EXPECT_NE(keyStoreErrorOf([] { FileKeyStore::passphraseFromEnvironment(); }).find("is a FIFO, not a regular file"),
              std::string::npos);
    writeFile(dir.filePath("pass"), QByteArray(4097, 'p'));
    env.set("NOOKBOX_KEY_PASSPHRASE_FILE", dir.filePath("pass").toUtf8().constData());
    EXPECT_NE(keyStoreErrorOf([] { FileKeyStore::passphraseFromEnvironment(); }).find("holds more than 4096 bytes"),
              std::string::npos);
    // The limit counts the passphrase without its line end: this file also has 4097 bytes, like
    // the refused one, but 4096 remain after the "\n" is dropped. The variable still names this
    // file.
    writeFile(dir.filePath("pass"), QByteArray(4096, 'p') + "\n");
    EXPECT_EQ(FileKeyStore::passphraseFromEnvironment(), QByteArray(4096, 'p'));
}
