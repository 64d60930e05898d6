// The process dying right after any durable step of closing (encryption), opening (decryption)
// or crash recovery must never lose the database: the next open finds every row again.

#include "StorageTestUtil.h"

#include "crypto/Crypto.h"
#include "storage/MetaDb.h"
#include "storage/MetaDbCrypto.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "support/TestExecutor.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// The order counts as well as the names: TheTablesCoverEveryStep compares each table with the
// recorded sequence, and CrashAtStep reads the part before the colon to choose how it prepares the
// files. A new step has to be entered at its place in the sequence.
const std::vector<std::string> kEncryptSteps = {"encrypt:tmp-written", "encrypt:renamed", "encrypt:sidecars-deleted",
                                                "encrypt:plain-destroyed"};
const std::vector<std::string> kDecryptSteps = {"decrypt:tmp-written", "decrypt:renamed", "decrypt:enc-deleted"};
const std::vector<std::string> kRecoverSteps = {"recover:tmp-written", "recover:renamed", "recover:enc-deleted"};

// A type of its own, so that EXPECT_THROW tells the planned stop from a genuine storage error.
struct SimulatedCrash : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Below 26, so the letter picked by i % 26 in fill() does not repeat and each blob gets a name of
// its own.
constexpr int kRows = 25;

class MetaDbCrashTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QByteArray key = crypto::randomBytes(32);
    std::vector<std::string> seen;

    // The hook is set through a static call and captures the fixture; left in place, it could be
    // called in a later test with a destroyed object.
    void TearDown() override { MetaDbCrypto::setStepHook({}); }

    QString db() const { return NodeFolder(dir.path()).database(); }
    QString enc() const { return NodeFolder(dir.path()).encryptedDatabase(); }

    std::unique_ptr<MetaDb> open() { return await(MetaDb::open(dir.path(), key, nookbox::test::executor())); }

    // Records every step; throws at the named one, as if the process died there.
    void crashAt(const std::string &target)
    {
        seen.clear();
        MetaDbCrypto::setStepHook([this, target](const char *step) {
            // Recorded before the throw, so after a crash the last entry of seen is the step where
            // it happened.
            seen.emplace_back(step);
            if (step == target)
                throw SimulatedCrash(step);
        });
    }
    void recordSteps() { crashAt(std::string()); }

    void fill(MetaDb &db)
    {
        // Row 0 is named by 64 times "a" with size 100, row 24 by 64 times "y" with size 124. Each
        // row also adds one audit entry, so blobs and entries both number kRows.
        for (int i = 0; i < kRows; ++i) {
            db.insertBlob("u1", std::string(64, 'a' + i % 26), 100 + i, 1000 + i);
            db.appendAudit(AuditOp::put, AuditResult::ok, std::string("u1"), 1000 + i, "");
        }
        db.upsertPeer(Peer{"u1", "ed25519:key", "phone", 5, 0, false});
    }

    void expectRows(MetaDb &db)
    {
        // For 25 rows the sum is 25 * 100 + (0 + 1 + ... + 24) = 2500 + 300 = 2800 bytes.
        std::int64_t bytes = 0;
        for (int i = 0; i < kRows; ++i)
            bytes += 100 + i;
        EXPECT_EQ(db.userUsage("u1"), std::make_pair(bytes, std::int64_t(kRows)));
        EXPECT_EQ(db.listAudit().size(), std::size_t(kRows));
        ASSERT_EQ(db.listPeers().size(), 1u);
        EXPECT_EQ(db.listPeers()[0].name, "phone");
    }

    void expectAtRest()
    {
        // Comparing the whole listing also rules out a leftover plain file, log or temporary file.
        // The five bytes checked next are the magic and format version 1.
        EXPECT_EQ(entries(dir.path()), QStringList{"meta.db.enc"});
        EXPECT_TRUE(readBytes(enc()).startsWith(QByteArray("HVN1\x01", 5)));
    }

    // A database with rows, closed and encrypted.
    void makeAtRest()
    {
        // Runs before crashAt() is called, so the steps of this close are not stopped.
        auto meta = open();
        fill(*meta);
        await(meta->close());
        expectAtRest();
    }

    // Opening again finds every row; closing again leaves only the encrypted file.
    void expectSurvives()
    {
        // A hook still armed from the crash could stop this open or close as well.
        MetaDbCrypto::setStepHook({});
        auto meta = open();
        expectRows(*meta);
        await(meta->close());
        expectAtRest();
    }
};

// The step tables below must name every durable step there is.
TEST_F(MetaDbCrashTest, TheTablesCoverEveryStep)
{
    auto meta = open();
    fill(*meta);
    recordSteps();
    await(meta->close());
    EXPECT_EQ(seen, kEncryptSteps);

    recordSteps();
    meta = open();
    EXPECT_EQ(seen, kDecryptSteps);
    await(meta->close());

    // A plain file emptied while being destroyed, beside the encrypted one.
    writeBytes(db(), QByteArray());
    // Empties seen first, so the encryption steps of the close above do not mix with those of the
    // recovery.
    recordSteps();
    meta = open();
    EXPECT_EQ(seen, kRecoverSteps);
    expectRows(*meta);
    await(meta->close());
}

class CrashAtStep : public MetaDbCrashTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CrashAtStep, NextOpenFindsEveryRow)
{
    const std::string step = GetParam();
    // Encryption steps happen while closing, so they need an open database with rows, and the hook
    // is armed after fill(). The handle is destroyed at the end of this block, before
    // expectSurvives() opens the same folder.
    if (step.starts_with("encrypt:")) {
        auto meta = open();
        fill(*meta);
        crashAt(step);
        EXPECT_THROW(await(meta->close()), SimulatedCrash);
    } else {
        makeAtRest();
        if (step.starts_with("recover:"))
            writeBytes(db(), QByteArray());
        crashAt(step);
        EXPECT_THROW(open(), SimulatedCrash);
    }
    // The named step was reached, and no further durable step ran after the throw.
    ASSERT_EQ(seen.back(), step);
    expectSurvives();
}

INSTANTIATE_TEST_SUITE_P(Encrypt, CrashAtStep, ::testing::ValuesIn(kEncryptSteps));
INSTANTIATE_TEST_SUITE_P(Decrypt, CrashAtStep, ::testing::ValuesIn(kDecryptSteps));
INSTANTIATE_TEST_SUITE_P(Recover, CrashAtStep, ::testing::ValuesIn(kRecoverSteps));

TEST_F(MetaDbCrashTest, StaleTemporaryFilesAreIgnored)
{
    makeAtRest();
    // Length 16 takes in the terminating zero, so this leftover begins with a complete SQLite
    // header and still must not be taken for the database.
    writeBytes(db() + ".tmp", QByteArray("SQLite format 3", 16) + QByteArray(100, 'x'));
    writeBytes(enc() + ".tmp", QByteArray(100, 'y'));

    auto meta = open();
    expectRows(*meta);
    // Gone while the database is still open; the other leftover is covered by expectAtRest() after
    // the close.
    EXPECT_FALSE(QFile::exists(db() + ".tmp"));
    await(meta->close());
    expectAtRest();
}

TEST_F(MetaDbCrashTest, OpenFailsWhenNothingIsUsable)
{
    makeAtRest();
    writeBytes(db(), QByteArray());
    // Taken before the failing open, to show below that a wrong key costs nothing: both files keep
    // their bytes, and the right key can still be tried.
    const QByteArray image = readBytes(enc());
    EXPECT_THROW(await(MetaDb::open(dir.path(), crypto::randomBytes(32), nookbox::test::executor())), HvnError);
    EXPECT_EQ(readBytes(enc()), image);
    EXPECT_EQ(readBytes(db()), QByteArray());
}

}  // namespace

namespace {

// Every state of the files a cut can leave (invariants 3 to 5 of NodeFolder.h) opens with the
// newest acknowledged row, leaves no encrypted copy or temporary file beside the open database,
// and closes to one encrypted file that opens again with the same rows.
TEST_F(MetaDbCrashTest, EveryStateACutLeavesOpensWithTheNewestAcknowledgedRow)
{
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    {
        auto meta = open();
        meta->insertBlob("u1", a, 1, 100);
        await(meta->close());
    }
    // This copy holds row a and lacks b, so a case that wrongly prefers it fails on b.
    const QByteArray copyA = readBytes(enc());
    // The next run acknowledges b; the files as the disk holds them, b in the log only.
    auto meta = open();
    meta->insertBlob("u1", b, 2, 200);
    await(meta->durable());
    // Both files are read while the database is open and before the checkpoint, since that moves
    // the log's content into the main file and empties the log.
    const QByteArray plain = readBytes(db());
    const QByteArray log = readBytes(db() + "-wal");
    ASSERT_FALSE(log.isEmpty());
    // After this the main file alone holds both rows, which gives the cases without a log their
    // plain file.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(meta->connection(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
              SQLITE_OK);
    const QByteArray checkpointed = readBytes(db());
    await(meta->close());
    const QByteArray copyAB = readBytes(enc());

    struct File {
        const char *name;
        QByteArray bytes;
        // Seconds added to the current time; 0 leaves the time of writing.
        qint64 mtimeShift = 0;
    };
    struct Case {
        const char *name;
        std::vector<File> files;
    };
    const QByteArray zeroed(4096, '\0');
    // In each case row b can be reached in just one way or in two that agree: through the plain
    // file, with its log where b is still there, or through copyAB.
    const std::vector<Case> cases = {
        {"plain only, its log copied in", {{"meta.db", checkpointed}}},
        {"plain and its log", {{"meta.db", plain}, {"meta.db-wal", log}}},
        {"plain and log beside an older copy dated later (a clock set back)",
         {{"meta.db", plain}, {"meta.db-wal", log}, {"meta.db.enc", copyA, 3600}, {"meta.db.enc.prev", copyA}}},
        {"copy beside a plain file being destroyed", {{"meta.db.enc", copyAB}, {"meta.db", zeroed}}},
        {"copy beside an emptied plain file and a stale log", {{"meta.db.enc", copyAB}, {"meta.db", {}}, {"meta.db-wal", log}}},
        {"plain and log beside an encryption cut short", {{"meta.db", plain}, {"meta.db-wal", log}, {"meta.db.enc.tmp", copyAB.left(100)}}},
        {"copy beside a decryption cut short", {{"meta.db.enc", copyAB}, {"meta.db.tmp", checkpointed.left(4096)}}},
        {"copy beside its plain file, decrypted and not yet removed", {{"meta.db.enc", copyAB}, {"meta.db", checkpointed}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseDir;
        for (const File &f : c.files) {
            writeBytes(caseDir.filePath(f.name), f.bytes);
            if (f.mtimeShift)
                setMtime(caseDir.filePath(f.name), QDateTime::currentSecsSinceEpoch() + f.mtimeShift);
        }
        // The same key as above, because the copies were encrypted with it in the other folder.
        auto opened = await(MetaDb::open(caseDir.path(), key, nookbox::test::executor()));
        EXPECT_EQ(opened->statBlob("u1", a), 1);
        EXPECT_EQ(opened->statBlob("u1", b), 2);
        for (const char *gone : {"meta.db.enc", "meta.db.tmp"})
            EXPECT_FALSE(entries(caseDir.path()).contains(gone)) << gone;
        await(opened->close());
        // Checks single names instead of the whole listing, as one case also puts a
        // meta.db.enc.prev in the folder.
        EXPECT_TRUE(entries(caseDir.path()).contains("meta.db.enc"));
        EXPECT_FALSE(entries(caseDir.path()).contains("meta.db"));
        opened = await(MetaDb::open(caseDir.path(), key, nookbox::test::executor()));
        EXPECT_EQ(opened->statBlob("u1", b), 2);
        await(opened->close());
    }
}

}  // namespace
