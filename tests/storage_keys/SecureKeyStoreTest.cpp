// Where the storage seed and the database key live: the real Secret Service, the legacy
// "keys.json", and insecure key mode.
#include "KeyStoreFixture.h"

#include "pairing/StorageKeys.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Hidden and System make dot files, FIFOs and dangling links show up too, so an empty list means
// that nothing at all was left in the folder. The list is sorted by name.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

// ---- Normal mode against the real key store ----

TEST_F(KeyStoreTest, FirstStartCreatesBothEntriesAndLaterStartsReuseThem)
{
    // Each loader creates its own secret, and the two must differ. In Base64, 32 bytes take 44
    // characters: ten groups of three bytes give 40, and the last two bytes give three more and
    // one "=".
    const QByteArray seed = loadSeed(folder());
    const std::optional<QByteArray> dbKey = loadDbKey();
    ASSERT_EQ(seed.size(), 32);
    ASSERT_TRUE(dbKey);
    ASSERT_EQ(dbKey->size(), 32);
    EXPECT_NE(seed, *dbKey);
    EXPECT_EQ(entry(kSeedEntry), b64(seed));
    EXPECT_EQ(entry(kDbKeyEntry), b64(*dbKey));
    EXPECT_EQ(entry(kSeedEntry)->size(), 44);
    EXPECT_TRUE(folderEntries(folder()).isEmpty()) << "normal mode writes no file";

    // A later start of the process: a fresh backend object over the same entries, and
    // another storage folder (the entries belong to the user, not to a folder).
    useBackend(std::make_shared<QtKeychainStore>(service));
    // An empty second folder shows that the seed comes from the entry, since no file there could
    // supply it.
    QTemporaryDir otherFolder;
    EXPECT_EQ(loadSeed(otherFolder.path()), seed);
    EXPECT_EQ(loadDbKey(), dbKey);
    EXPECT_EQ(entry(kSeedEntry), b64(seed));
}

// Migration stores the seed from keys.json under the key store entry and then deletes the file.
// The node keeps its public key, because that key is derived from the seed.
TEST_F(KeyStoreTest, LegacySeedMovesIntoTheKeyStoreWithTheSameIdentity)
{
    const QByteArray legacySeed = bytes32('m');
    writeLegacySeed(legacySeed);
    // Taken from the file now, because a successful load deletes it.
    const std::string publicInFile = nlohmann::json::parse(legacyContent().toStdString())["public"];

    auto keys = run(StorageKeys::loadOrCreate(keyStore(), folder()));
    EXPECT_EQ(keys->publicKeyString(), "ed25519:" + publicInFile);
    EXPECT_EQ(entry(kSeedEntry), b64(legacySeed));
    EXPECT_FALSE(QFileInfo::exists(legacyPath()));

    // The next start finds the seed in the key store.
    EXPECT_EQ(loadSeed(folder()), legacySeed);
}

// The key store seed is never overwritten by the file. A differing file stops the start and both
// copies stay, so neither identity is lost; an equal file is a mere duplicate and is removed.
TEST_F(KeyStoreTest, LegacyFileNextToAKeyStoreSeedIsDeletedOnlyWhenItHoldsTheSameSeed)
{
    const QByteArray seed = bytes32('s');
    setEntry(kSeedEntry, b64(seed));

    writeLegacySeed(bytes32('d'));
    const QByteArray differing = legacyContent();
    EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), "conflicting storage identities found");
    EXPECT_EQ(legacyContent(), differing);
    EXPECT_EQ(entry(kSeedEntry), b64(seed));

    // Overwrites the differing file, so the same entry now meets a matching seed.
    writeLegacySeed(seed);
    EXPECT_EQ(loadSeed(folder()), seed);
    EXPECT_FALSE(QFileInfo::exists(legacyPath()));
    EXPECT_EQ(entry(kSeedEntry), b64(seed));
}

// In normal mode a directory of that name neither blocks the start nor gets removed. The first
// load creates a seed in the key store and the second finds it there.
TEST_F(KeyStoreTest, DirectoryNamedKeysJsonCountsAsNoLegacyFile)
{
    ASSERT_TRUE(QDir(folder()).mkdir("keys.json"));
    const QByteArray seed = loadSeed(folder());
    EXPECT_EQ(entry(kSeedEntry), b64(seed));
    EXPECT_EQ(loadSeed(folder()), seed);
    EXPECT_TRUE(QFileInfo(legacyPath()).isDir());
}

// A stored entry that is not the canonical Base64 of 32 bytes is reported with its label,
// and never replaced by a new secret.
TEST_F(KeyStoreTest, CorruptKeyStoreEntriesAreReportedAndKept)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string padded = crypto::base64Encode(bytes32('c'));
    ASSERT_EQ(padded.size(), 44u);
    // The last data character carries two unused bits; setting one decodes to the same
    // 32 bytes, but the text is not the canonical one.
    std::string spareBitSet = padded;
    // Index 42 is the last character before the "=". Here the final byte 0x63 leaves the bits
    // 0011, padded to 001100, which is "M" (12); setting the lowest bit gives "N" (13). A lenient
    // decoder would accept both.
    spareBitSet[42] = alphabet[alphabet.find(padded[42]) | 1];
    // Bytes of 0xfb encode to repeated "+/v7", so both characters that differ in the URL-safe
    // alphabet occur and the text becomes "-_v7".
    std::string urlSafe = crypto::base64Encode(QByteArray(32, '\xfb'));
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');

    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"43 characters, padded", padded.substr(0, 42) + "="},
        {"43 characters, no padding", padded.substr(0, 43)},
        {"31 bytes", crypto::base64Encode(QByteArray(31, 'x'))},
        {"33 bytes", crypto::base64Encode(QByteArray(33, 'x'))},
        {"spare bits set", spareBitSet},
        {"URL-safe alphabet", urlSafe},
        {"trailing newline", padded + "\n"},
        {"not Base64", "this is not a key at all, it is prose!!!!!="},
        {"empty", ""},
    };

    // Each round overwrites both entries with the same bad text, so the two loaders are checked
    // against identical input.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString value = QString::fromStdString(c.text);
        const auto decoded = crypto::base64DecodeStrict(c.text);
        // Guards the table itself: a case that decoded strictly to 32 bytes would be a valid key
        // and prove nothing.
        ASSERT_FALSE(decoded && decoded->size() == 32);

        setEntry(kSeedEntry, value);
        setEntry(kDbKeyEntry, value);
        // A valid seed lies ready in the file. The load must still fail on the corrupt entry
        // rather than take this one as a replacement, and the file must survive.
        writeLegacySeed(bytes32('k'));
        EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), "hvn.storage_seed is corrupt");
        EXPECT_EQ(hvnErrorOf([&] { loadDbKey(); }), "hvn.meta_db_key is corrupt");
        EXPECT_EQ(entry(kSeedEntry), value);
        EXPECT_EQ(entry(kDbKeyEntry), value);
        EXPECT_TRUE(QFileInfo::exists(legacyPath()));
    }
}

// ---- The legacy file's format ----

class LegacyFileTest : public KeyStoreTest {
protected:
    // keys.json holding the given seed text, padded with blanks to exactly `size` bytes.
    QByteArray legacyOfSize(const std::string &seedText, int size) const
    {
        // With a seed text of 44 characters the document is 55 bytes, so 4041 blanks bring it to
        // 4096. Trailing blanks are legal JSON, which leaves the size as the only difference
        // between the accepted and the refused file. `size` must not be below the document's own
        // length.
        QByteArray doc = QByteArray("{\"seed\":\"") + QByteArray::fromStdString(seedText) + "\"}";
        return doc + QByteArray(size - doc.size(), ' ');
    }
};

// The limit is inclusive, and a refused file is neither deleted nor migrated.
TEST_F(LegacyFileTest, FileOfAtMost4096BytesIsReadAndLargerIsRefused)
{
    const QByteArray seed = bytes32('z');
    const std::string text = crypto::base64Encode(seed);

    // The oversized file comes first, while the key store is still empty. The load at 4096 bytes
    // below then has to take the seed from the file, as no entry could supply it.
    writeLegacyFile(legacyOfSize(text, 4097));
    EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), "legacy storage identity file is invalid");
    EXPECT_TRUE(QFileInfo::exists(legacyPath()));
    EXPECT_EQ(entry(kSeedEntry), std::nullopt);

    writeLegacyFile(legacyOfSize(text, 4096));
    EXPECT_EQ(loadSeed(folder()), seed);
    EXPECT_EQ(entry(kSeedEntry), b64(seed));
    EXPECT_FALSE(QFileInfo::exists(legacyPath()));
}

// Two messages tell the failures apart: one for a file that is no JSON object with a string under
// "seed", the other for a string that is not the Base64 of 32 bytes.
TEST_F(LegacyFileTest, UnusableContentIsCorruptAndStaysInPlace)
{
    const std::string good = crypto::base64Encode(bytes32('q'));
    const struct {
        const char *what;
        QByteArray content;
        const char *error;
    } cases[] = {
        {"seed is a number", "{\"seed\":12345}", "legacy storage identity file is corrupt"},
        {"seed is null", "{\"seed\":null}", "legacy storage identity file is corrupt"},
        {"seed missing", "{\"public\":\"x\"}", "legacy storage identity file is corrupt"},
        {"array", QByteArray("[\"") + good.c_str() + "\"]", "legacy storage identity file is corrupt"},
        {"not JSON", "seed=" + QByteArray(good.c_str()), "legacy storage identity file is corrupt"},
        {"truncated JSON", QByteArray("{\"seed\":\"") + good.c_str(), "legacy storage identity file is corrupt"},
        {"empty file", "", "legacy storage identity file is corrupt"},
        {"invalid UTF-8", "{\"seed\":\"\xff\xfe\"}", "legacy storage identity file is corrupt"},
        {"seed of 31 bytes", QByteArray("{\"seed\":\"") + crypto::base64Encode(QByteArray(31, 'q')).c_str() + "\"}",
         "legacy storage seed is corrupt"},
        {"seed unpadded", QByteArray("{\"seed\":\"") + good.substr(0, 43).c_str() + "\"}",
         "legacy storage seed is corrupt"},
    };
    // No round may leave an entry behind, or the next one would start with a stored seed and no
    // longer test a first migration.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeLegacyFile(c.content);
        EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), c.error);
        EXPECT_EQ(legacyContent(), c.content);
        // A bad file must not lead to a fresh seed either, as that would silently give the node a
        // new identity.
        EXPECT_EQ(entry(kSeedEntry), std::nullopt);
    }
}

// The link case uses the path where the entry already holds the same seed, so the load has to read
// through the link to compare and then removes what lies at the legacy path.
TEST_F(LegacyFileTest, LinksAreFollowedAndOnlyRegularFilesAreRead)
{
    // A link to a valid file is read through.
    QTemporaryDir elsewhere;
    const QByteArray seed = bytes32('l');
    const QString target = elsewhere.filePath("real.json");
    {
        // The inner scope closes the file, which flushes the content to disk before the load reads
        // it.
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("{\"seed\":\"") + b64(seed).toLatin1() + "\"}");
    }
    ASSERT_TRUE(QFile::link(target, legacyPath()));
    setEntry(kSeedEntry, b64(seed));
    EXPECT_EQ(loadSeed(folder()), seed);
    // Both checks are needed: exists() follows links, so it would also be false for a link left
    // dangling. The path must be free as well for mkfifo below.
    EXPECT_FALSE(QFileInfo(legacyPath()).isSymLink() || QFileInfo::exists(legacyPath()));

    // A FIFO is no regular file; reading it would block the start.
    ASSERT_EQ(::mkfifo(QFile::encodeName(legacyPath()).constData(), 0600), 0);
    EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), "legacy storage identity file is invalid");
    // exists() only looks the path up and does not open the FIFO, so it cannot block.
    EXPECT_TRUE(QFileInfo::exists(legacyPath()));
}

// ---- Read-back checks and key store failures, with a scripted backend ----

TEST_F(KeyStoreTest, SecretsThatDoNotReadBackAsWrittenFailTheStart)
{
    // A valid seed, but not the one written: only comparing the value read back with the one
    // written can catch it.
    const QString other = b64(bytes32('o'));
    const struct {
        const char *what;
        bool drop;
        std::optional<QString> instead;
        const char *seedError;
        const char *migrateError;
        const char *dbKeyError;
    } cases[] = {
        {"nothing stored", true, std::nullopt, "failed to persist storage identity",
         "failed to migrate storage identity into keystore", "failed to persist meta database key"},
        {"another value stored", false, other, "failed to persist storage identity",
         "failed to migrate storage identity into keystore", "failed to persist meta database key"},
        {"a corrupt value stored", false, QString("AAAA"), "hvn.storage_seed is corrupt", "hvn.storage_seed is corrupt",
         "hvn.meta_db_key is corrupt"},
    };
    // Every case covers three writes: a new seed, a new database key and a migrated seed. "AAAA"
    // decodes to just 3 bytes, so the read-back reports a corrupt entry before any comparison.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto fake = std::make_shared<FakeBackend>();
        fake->dropWrites = c.drop;
        fake->storedInstead = c.instead;
        useBackend(fake);

        // The first load must take the path that creates a seed, so no file may be left from the
        // round before.
        ASSERT_FALSE(QFileInfo::exists(legacyPath()));
        EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), c.seedError);
        EXPECT_EQ(hvnErrorOf([&] { loadDbKey(); }), c.dbKeyError);

        // The first load may have stored the substitute value. Left in place, it would count as an
        // existing seed, and the "another value stored" case would end in a conflict with the file
        // instead of a failed migration.
        fake->entries.clear();
        writeLegacySeed(bytes32('g'));
        const QByteArray legacy = legacyContent();
        EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), c.migrateError);
        EXPECT_EQ(legacyContent(), legacy) << "the legacy file stays when the migration fails";
        QFile::remove(legacyPath());
    }
}

TEST_F(KeyStoreTest, KeyStoreErrorsPassThroughAndTouchNothing)
{
    // What a locked keyring looks like through a backend that cannot tell: the entry reads
    // as absent and the write is refused. The refusal ends the start; nothing is replaced.
    auto fake = std::make_shared<FakeBackend>();
    // Reads still work and find nothing, so each loader gets as far as its write.
    fake->failWrites = true;
    useBackend(fake);
    writeLegacySeed(bytes32('w'));
    const QByteArray legacy = legacyContent();

    EXPECT_THROW(loadSeed(folder()), KeyStoreError);
    EXPECT_EQ(legacyContent(), legacy);
    // With the file gone the same failure is tried for a newly created seed, after the migrated
    // one above.
    QFile::remove(legacyPath());
    EXPECT_THROW(loadSeed(folder()), KeyStoreError);
    EXPECT_THROW(loadDbKey(), KeyStoreError);
    EXPECT_TRUE(fake->entries.empty());
    // A refused write must not make normal mode fall back to storing the secret in a file.
    EXPECT_TRUE(folderEntries(folder()).isEmpty());
}

// The set-up state belongs to the key store object, which the fixture keeps until useBackend()
// drops it. One explicit and two implicit initialisations therefore reach the first backend as a
// single call.
TEST_F(KeyStoreTest, PlatformConnectionIsSetUpOncePerBackend)
{
    auto fake = std::make_shared<FakeBackend>();
    useBackend(fake);
    run(keyStore().ensureInitialized());
    loadSeed(folder());
    loadDbKey();
    EXPECT_EQ(fake->readyCalls, 1);

    auto next = std::make_shared<FakeBackend>();
    useBackend(next);
    loadDbKey();
    EXPECT_EQ(next->readyCalls, 1);
}

// ---- Insecure key mode ----

class InsecureModeTest : public KeyStoreTest {
protected:
    // The base SetUp installs the real keychain, so the forbidden backend has to be set after it.
    // From then on any ensureReady, read or write fails the test, which also rules out entry() and
    // setEntry() until a test selects another backend.
    void SetUp() override
    {
        KeyStoreTest::SetUp();
        forbidden = std::make_shared<FakeBackend>();
        forbidden->forbidden = true;
        useBackend(forbidden);
    }
    std::shared_ptr<FakeBackend> forbidden;
};

TEST_F(InsecureModeTest, RequestWithoutTheAcknowledgementFailsEverywhere)
{
    // The exact text matters, as it tells this refusal from other errors.
    const char *kAck = "insecure key storage requires an explicit plaintext acknowledgement";
    // nullopt leaves the variable unset, while "" sets it to nothing. The near misses show that
    // neither case nor a trailing blank is forgiven.
    const std::optional<const char *> badAcks[] = {std::nullopt, "", "we_allow_keys_unwrapped_ok",
                                                   "WE_ALLOW_KEYS_UNWRAPPED_OK ", "1"};
    for (bool harness : {false, true}) {
        harness = harness;
        for (const auto &ack : badAcks) {
            SCOPED_TRACE(std::string("harness ") + (harness ? "on" : "off") + ", acknowledgement "
                         + (ack ? *ack : "unset"));
            EnvGuard e;
            e.set("HVN_INSECURE_KEYS", "1");
            e.set("HVN_ALLOW_INSECURE_KEY_STORAGE", ack);
            // All four calls go through keyStore(), which asks for the environment's mode before
            // it builds a store, so the error comes before any backend or file is used.
            EXPECT_EQ(hvnErrorOf([&] { insecureMode(); }), kAck);
            EXPECT_EQ(hvnErrorOf([&] { run(keyStore().ensureInitialized()); }), kAck);
            EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), kAck);
            EXPECT_EQ(hvnErrorOf([&] { loadDbKey(); }), kAck);
        }
    }
    EXPECT_TRUE(folderEntries(folder()).isEmpty());
}

// The acknowledgement is correct in every round, so the value of HVN_INSECURE_KEYS alone decides.
// Anything but "1" means normal mode, not an error.
TEST_F(InsecureModeTest, OnlyTheExactValueOneAsksForIt)
{
    // Normal mode really uses the key store, so the forbidden backend would fail this test.
    useBackend(keychain);
    for (const char *value : {"true", "0", "", "yes", "01", " 1", "1 ", "TRUE"}) {
        SCOPED_TRACE(value);
        EnvGuard e;
        e.set("HVN_INSECURE_KEYS", value);
        e.set("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
        EXPECT_FALSE(insecureMode());
        // A returned key is further proof of normal mode, since insecure mode yields nullopt here.
        EXPECT_TRUE(loadDbKey());
    }
    EXPECT_TRUE(entry(kDbKeyEntry));
    EXPECT_TRUE(folderEntries(folder()).isEmpty());
}

TEST_F(InsecureModeTest, AcknowledgedModeKeepsTheSeedInAPrivateFile)
{
    env.set("HVN_INSECURE_KEYS", "1");
    env.set("HVN_ALLOW_INSECURE_KEY_STORAGE", "WE_ALLOW_KEYS_UNWRAPPED_OK");
    ASSERT_TRUE(insecureMode());

    // Even a permissive umask must not open the file to others.
    const mode_t oldMask = ::umask(0);
    // None of these folders exist yet, so the load has to create the whole chain.
    const QString nested = dir.filePath("not/yet/there");
    QByteArray seed;
    // The umask belongs to the whole process, so it is restored on the exception path too;
    // otherwise later tests would create files with it.
    try {
        seed = loadSeed(nested);
    } catch (...) {
        ::umask(oldMask);
        throw;
    }
    ::umask(oldMask);
    const QString file = QDir(nested).filePath("keys.json");

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // The mask 07777 covers the setuid, setgid and sticky bits as well. With a umask of 0 nothing
    // is filtered out, so 0600 must come from the code that writes the file.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(folderEntries(nested), QStringList{"keys.json"}) << "no temporary file is left behind";

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    const auto pair = crypto::Ed25519KeyPair::fromSeed(seed);
    // Compared byte for byte, which ties the writer to the format that writeLegacySeed() imitates
    // for the migration tests.
    EXPECT_EQ(content, QByteArray("{\"seed\":\"") + b64(seed).toLatin1() + "\",\"public\":\""
                           + b64(pair.publicKey()).toLatin1() + "\"}");

    EXPECT_EQ(loadSeed(nested), seed);
    // Insecure mode has no database key at all, and callers must cope with nullopt.
    EXPECT_EQ(loadDbKey(), std::nullopt);
    run(keyStore().ensureInitialized());
}

// SetUp clears both variables, so the switch works here without any acknowledgement.
TEST_F(InsecureModeTest, TestHarnessSwitchAloneTurnsItOn)
{
    harness = true;
    EXPECT_TRUE(insecureMode());
    const QByteArray seed = loadSeed(folder());
    EXPECT_EQ(loadSeed(folder()), seed);
    EXPECT_EQ(loadDbKey(), std::nullopt);
    EXPECT_TRUE(QFileInfo(legacyPath()).isFile());

    // An existing file is read, with the same checks as a legacy file.
    writeLegacyFile("{\"seed\":7}");
    EXPECT_EQ(hvnErrorOf([&] { loadSeed(folder()); }), "legacy storage identity file is corrupt");

    // keyStore() notices the changed mode and builds a new store. Asking for the mode does not
    // touch the backend, so the forbidden one can stay.
    harness = false;
    EXPECT_FALSE(insecureMode());
}

// Unlike normal mode, insecure mode has to write its seed to this very path, so a directory there
// ends the start with an error.
TEST_F(InsecureModeTest, DirectoryNamedKeysJsonIsNotReplaced)
{
    harness = true;
    ASSERT_TRUE(QDir(folder()).mkdir("keys.json"));
    EXPECT_THROW(loadSeed(folder()), HvnError);
    EXPECT_TRUE(QFileInfo(legacyPath()).isDir());
    // The directory is the only thing left, so the failed write has cleaned up any temporary file.
    EXPECT_EQ(folderEntries(folder()), QStringList{"keys.json"});
}
