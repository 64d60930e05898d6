/*
 * Runs the encryption, decryption, crash recovery and secure deletion of the database file on real
 * files in temporary folders, and checks the bytes, names and permissions left behind. The
 * fixture's encrypt() writes a plain file and turns it into the encrypted one, and decrypt() goes
 * the other way, so a round trip is the two in turn with the same key. The version 1 layout the
 * tests rely on is magic and version (5 bytes), nonce (12), ciphertext, tag (16); the legacy
 * layout lacks the first 5 bytes. Recovery is tested with both files present, and failures are
 * checked for leaving the files as they were.
 */
#include "StorageTestUtil.h"
#include "support/TestExecutor.h"

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "storage/MetaDbCrypto.h"
#include "storage/MetaDbCryptoInternal.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using namespace nookbox;
using namespace nookbox::test;

namespace {

class MetaDbCryptoTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QByteArray key = crypto::randomBytes(32);

    QString db() const { return NodeFolder(dir.path()).database(); }
    QString enc() const { return NodeFolder(dir.path()).encryptedDatabase(); }

    // Overwrites a plain file already there; the encryption then removes it, so a test that needs
    // the plain bytes later keeps its own copy.
    void encrypt(const QByteArray &plain)
    {
        writeBytes(db(), plain);
        await(MetaDbCrypto::encryptDatabaseFile(nookbox::test::executor(), NodeFolder(dir.path()), key));
    }
    void decrypt(const QByteArray &withKey)
    {
        await(MetaDbCrypto::decryptDatabaseFile(nookbox::test::executor(), NodeFolder(dir.path()), withKey));
    }
    void decrypt() { decrypt(key); }
};

TEST_F(MetaDbCryptoTest, RoundTripWritesVersion1AndRestoresTheBytes)
{
    // One byte, and a size spanning several read and zero-pass pieces.
    for (const int n : {1, 200'000}) {
        SCOPED_TRACE(n);
        const QByteArray plain = crypto::randomBytes(n);
        // The contents are no real log: the side files have to go whatever they hold.
        writeBytes(db() + "-wal", "log");
        writeBytes(db() + "-shm", "shm");
        encrypt(plain);

        EXPECT_EQ(entries(dir.path()), QStringList{"meta.db.enc"});
        const QByteArray image = readBytes(enc());
        // 5 bytes of magic and version, 12 of nonce and 16 of tag make 33, so 1 byte becomes 34
        // and 200,000 become 200,033.
        ASSERT_EQ(image.size(), n + 33);
        EXPECT_TRUE(image.startsWith(QByteArray("HVN1\x01", 5)));
        // Readable and writable by the owner alone; the decrypted file is held to the same mode
        // below.
        EXPECT_EQ(fileMode(enc()), 0600u);

        decrypt();
        EXPECT_EQ(entries(dir.path()), QStringList{"meta.db"});
        EXPECT_EQ(readBytes(db()), plain);
        EXPECT_EQ(fileMode(db()), 0600u);
        // The next size starts from an empty folder.
        QFile::remove(db());
    }
}

TEST_F(MetaDbCryptoTest, EveryEncryptionUsesAFreshNonceAndBothDecrypt)
{
    const QByteArray plain = sqliteLike('x');
    encrypt(plain);
    const QByteArray first = readBytes(enc());
    QFile::remove(enc());
    encrypt(plain);
    const QByteArray second = readBytes(enc());

    // Bytes 5 to 16 are the nonce. AES-GCM loses its protection when a nonce is used twice with
    // one key, so equal content must still give a different nonce.
    EXPECT_NE(first.mid(5, 12), second.mid(5, 12));
    EXPECT_NE(first, second);
    decrypt();
    EXPECT_EQ(readBytes(db()), plain);
    QFile::remove(db());
    // Putting the older image back shows that decryption takes the nonce from the file and not
    // from the latest encryption.
    writeBytes(enc(), first);
    decrypt();
    EXPECT_EQ(readBytes(db()), plain);
}

TEST_F(MetaDbCryptoTest, LegacyFileDecrypts)
{
    const QByteArray plain = sqliteLike('L');
    const QByteArray nonce = crypto::randomBytes(12);
    const auto sealed = crypto::aesgcm::encrypt(key, nonce, plain);
    // The legacy layout starts directly with the nonce, without magic or version, and is built by
    // hand here because encryption writes version 1.
    writeBytes(enc(), nonce + sealed.ciphertext + sealed.tag);

    decrypt();
    EXPECT_EQ(readBytes(db()), plain);
    EXPECT_FALSE(QFile::exists(enc()));
}

TEST_F(MetaDbCryptoTest, UnreadableFilesFailAndChangeNothing)
{
    const QByteArray magic("HVN1", 4);
    QByteArray wrongKeyImage;
    {
        // Well formed in every part but sealed with another key, so it passes the format checks
        // and fails in the cipher.
        const QByteArray nonce = crypto::randomBytes(12);
        const auto sealed = crypto::aesgcm::encrypt(crypto::randomBytes(32), nonce, sqliteLike('k'));
        wrongKeyImage = magic + '\x01' + nonce + sealed.ciphertext + sealed.tag;
    }
    struct Case {
        const char *name;
        QByteArray image;
        const char *error;
    };
    // The sizes sit on both sides of the limits. Version 1 needs more than 5 + 28 = 33 bytes: 33
    // leaves no ciphertext and is called truncated, 34 leaves one byte and reaches the cipher. For
    // legacy files the same limit is 28 and 29. The magic without a version byte counts as legacy,
    // and 255 shows that the version byte is read as unsigned.
    const std::vector<Case> cases = {
        {"v1, 33 bytes", magic + '\x01' + QByteArray(28, 'a'), "meta.db.enc: truncated v1 ciphertext"},
        {"v1, 34 bytes", magic + '\x01' + QByteArray(29, 'a'), "AES-GCM authentication failed"},
        {"version 2", magic + '\x02' + QByteArray(60, 'a'), "meta.db.enc: unsupported format version 2"},
        {"version 255", magic + '\xff' + QByteArray(60, 'a'), "meta.db.enc: unsupported format version 255"},
        {"legacy, 28 bytes", QByteArray(28, 'b'), "meta.db.enc: truncated legacy ciphertext"},
        {"legacy, 29 bytes", QByteArray(29, 'b'), "AES-GCM authentication failed"},
        {"magic only", magic, "meta.db.enc: truncated legacy ciphertext"},
        {"empty", QByteArray(), "meta.db.enc: truncated legacy ciphertext"},
        {"other key", wrongKeyImage, "AES-GCM authentication failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(enc(), c.image);
        // Caught by hand because both the message and the type are checked. ADD_FAILURE does not
        // throw, so a missing error is reported and the file checks below still run.
        try {
            decrypt();
            ADD_FAILURE() << "no error";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), c.error);
            // Format errors are the node's own; the cipher's failure passes through as it is (a
            // CryptoError, itself one of the node's errors).
            EXPECT_NE(dynamic_cast<const HvnError *>(&e), nullptr);
            // The two sides must agree: a message with the file's name comes from the format
            // checks and is no CryptoError, while the cipher's message is one.
            EXPECT_EQ(dynamic_cast<const crypto::CryptoError *>(&e) == nullptr,
                      std::string(c.error).starts_with("meta.db.enc:"));
        }
        // A failed decryption leaves neither a plain file nor a temporary one.
        EXPECT_EQ(entries(dir.path()), QStringList{"meta.db.enc"});
        EXPECT_EQ(readBytes(enc()), c.image);
    }
}

// Both files present: which one survives as "meta.db". A plain database is kept whatever the
// files' times say (the encrypted copy is only ever made from a closed database, so a plain file
// beside it is never older in what it holds); its copy stays until the database has opened.
TEST_F(MetaDbCryptoTest, RecoveryKeepsTheRightFile)
{
    const QByteArray a = sqliteLike('A');  // encrypted content
    const QByteArray b = sqliteLike('B');  // plain content
    // A fixed moment, so that the order of the two file times comes from the table and not from
    // how fast the files are written.
    const qint64 t = 1'700'000'000;
    enum class EncKind { valid, garbage, otherKey, notSqlite };
    struct Case {
        const char *name;
        QByteArray plain;
        qint64 plainTime;
        EncKind enc;
        qint64 encTime;
        // Tested with isNull(), which tells a default-made QByteArray from one holding data.
        QByteArray expected;  // null: recovery fails
    };
    const std::vector<Case> cases = {
        {"plain newer", b, t + 100, EncKind::valid, t, b},
        {"equally old", b, t, EncKind::valid, t, b},
        {"encrypted dated later (a clock set back)", b, t, EncKind::valid, t + 100, b},
        {"plain empty and newer", QByteArray(), t + 100, EncKind::valid, t, a},
        {"plain zeroed and newer", QByteArray(4096, '\0'), t + 100, EncKind::valid, t, a},
        {"encrypted garbage", b, t, EncKind::garbage, t + 100, b},
        {"encrypted under another key", b, t, EncKind::otherKey, t + 100, b},
        {"encrypted file is no database", b, t, EncKind::notSqlite, t + 100, b},
        {"both invalid", QByteArray(), t, EncKind::garbage, t, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseDir;
        const NodeFolder folder(caseDir.path());
        const QString dbPath = folder.database();
        const QString encPath = folder.encryptedDatabase();
        QByteArray image;
        switch (c.enc) {
        case EncKind::valid:
            image = metadbcrypto::_encryptBytes(a, key);
            break;
        case EncKind::garbage:
            image = crypto::randomBytes(200);
            break;
        case EncKind::otherKey:
            image = metadbcrypto::_encryptBytes(a, crypto::randomBytes(32));
            break;
        case EncKind::notSqlite:
            // Decrypts without error, but the content lacks the SQLite header; a correct tag alone
            // does not make the copy usable.
            image = metadbcrypto::_encryptBytes(QByteArray(4096, 'n'), key);
            break;
        }
        writeBytes(encPath, image);
        writeBytes(dbPath, c.plain);
        // A log beside the plain file belongs to it: it stays with it and goes with it.
        writeBytes(dbPath + "-wal", "log");
        // Set after the writes, since writing would change the times again.
        setMtime(encPath, c.encTime);
        setMtime(dbPath, c.plainTime);

        if (c.expected.isNull()) {
            try {
                await(MetaDbCrypto::recoverCrashState(nookbox::test::executor(), folder, key));
                ADD_FAILURE() << "no error";
            } catch (const HvnError &e) {
                EXPECT_STREQ(e.what(), "meta.db crash recovery failed: both plaintext and meta.db.enc are invalid");
            }
            // When neither file can be used, both stay byte for byte as they were.
            EXPECT_EQ(readBytes(dbPath), c.plain);
            EXPECT_EQ(readBytes(encPath), image);
            continue;
        }
        const auto state = await(MetaDbCrypto::recoverCrashState(nookbox::test::executor(), folder, key));
        EXPECT_EQ(readBytes(dbPath), c.expected);
        // The contents a and b differ, so equality with the plain bytes means that the plain file
        // won. In the restored cases it was empty or zeroed.
        const bool kept = c.expected == c.plain;
        EXPECT_EQ(state, kept ? MetaDbCrypto::CrashState::plainKept : MetaDbCrypto::CrashState::restored);
        // With the plain file kept, recovery leaves the copy and the log in place; with the copy
        // restored, both are gone and the decrypted file stands alone.
        EXPECT_EQ(entries(caseDir.path()),
                  kept ? QStringList({"meta.db", "meta.db-wal", "meta.db.enc"}) : QStringList{"meta.db"});
    }
}

TEST_F(MetaDbCryptoTest, SecureDeleteZeroesInPiecesThenDeletes)
{
    const QString path = dir.filePath("victim");
    writeBytes(path, QByteArray(150'000, 'p'));
    std::vector<std::int64_t> pieces;
    QByteArray seenAtEnd;
    // The callback runs after each piece is written and before the delete, so its last reading
    // shows the whole file as it was just before it went.
    metadbcrypto::_secureDelete(path, [&](std::int64_t piece) {
        pieces.push_back(piece);
        seenAtEnd = readBytes(path);
    });
    // 150,000 = 2 * 65,536 + 18,928: two full pieces and the rest.
    EXPECT_EQ(pieces, (std::vector<std::int64_t>{65'536, 65'536, 18'928}));
    EXPECT_EQ(seenAtEnd, QByteArray(150'000, '\0'));
    EXPECT_FALSE(QFile::exists(path));

    // Nothing to destroy is not an error; an empty file is just deleted.
    EXPECT_NO_THROW(metadbcrypto::_secureDelete(path));
    writeBytes(path, QByteArray());
    pieces.clear();
    metadbcrypto::_secureDelete(path, [&](std::int64_t piece) { pieces.push_back(piece); });
    // With no bytes to overwrite the callback is not called at all.
    EXPECT_TRUE(pieces.empty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(MetaDbCryptoTest, SecureDeleteRaisesOnlyWhenTheDeleteFails)
{
    // A non-empty folder cannot be opened for writing (ignored) nor unlinked (raised).
    const QString path = dir.filePath("folder");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    // The inner file is what makes the folder impossible to remove, and its survival shows that
    // the delete does not reach into folders.
    writeBytes(path + "/inner", "x");
    EXPECT_THROW(metadbcrypto::_secureDelete(path), HvnError);
    EXPECT_TRUE(QFile::exists(path + "/inner"));
}

}  // namespace
