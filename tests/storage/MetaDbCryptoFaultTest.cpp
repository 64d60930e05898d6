// The process dying right after any durable step of closing (encryption), opening (decryption)
// or crash recovery must never lose the database: the next open finds every row again.

#include "StorageTestUtil.h"

#include "crypto/Crypto.h"
#include "storage/MetaDb.h"
#include "storage/MetaDbCrypto.h"

#include <QTemporaryDir>

#include "support/TestExecutor.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// The steps stand in the order in which closing reports them. TheTablesCoverEveryStep compares the
// whole sequence, so a step that is added, renamed or moved has to be entered here, and it then
// gets its own crash test through the suites below.
const std::vector<std::string> kEncryptSteps = {"encrypt:tmp-written", "encrypt:renamed", "encrypt:sidecars-deleted",
                                                "encrypt:plain-destroyed"};
const std::vector<std::string> kDecryptSteps = {"decrypt:tmp-written", "decrypt:renamed", "decrypt:enc-deleted"};
// Recovery restores the plain file itself: its steps are the whole list of such an open, with no
// "decrypt:" step after them.
const std::vector<std::string> kRecoverSteps = {"recover:tmp-written", "recover:renamed", "recover:enc-deleted"};

// A type of its own, so that EXPECT_THROW can tell the injected stop from a real storage error.
struct SimulatedCrash : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int kRows = 25;

class MetaDbCrashTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QByteArray key = crypto::randomBytes(32);
    std::vector<std::string> seen;

    // The hook is static and captures the fixture; left in place, it would be called on a
    // destroyed object by the next test.
    void TearDown() override { MetaDbCrypto::setStepHook({}); }

    QString db() const { return MetaDbCrypto::dbPath(dir.path()); }
    QString enc() const { return MetaDbCrypto::encryptedPath(db()); }

    std::unique_ptr<MetaDb> open() { return await(MetaDb::open(dir.path(), key, nookbox::test::executor())); }

    // Records every step; throws at the named one, as if the process died there.
    void crashAt(const std::string &target)
    {
        seen.clear();
        // The step is recorded before the throw, so after a crash seen.back() names the point
        // where it happened.
        MetaDbCrypto::setStepHook([this, target](const char *step) {
            seen.emplace_back(step);
            if (step == target)
                throw SimulatedCrash(step);
        });
    }
    // No step has an empty name, so this hook records and never throws.
    void recordSteps() { crashAt(std::string()); }

    void fill(MetaDb &db)
    {
        for (int i = 0; i < kRows; ++i) {
            // 25 rows take the letters 'a' to 'y', so each has its own hash. With more than 26
            // rows letters would repeat, those inserts would only add references, and the file
            // count in expectRows would fall short.
            db.insertBlob("u1", std::string(64, 'a' + i % 26), 100 + i, 1000 + i);
            db.appendAudit("PUT", "ok", std::string("u1"), 1000 + i, "");
        }
        db.upsertPeer(Peer{"u1", "ed25519:key", "phone", 5, 0, false});
    }

    void expectRows(MetaDb &db)
    {
        std::int64_t bytes = 0;
        // Sizes run from 100 to 124, 2800 bytes in all.
        for (int i = 0; i < kRows; ++i)
            bytes += 100 + i;
        EXPECT_EQ(db.userUsage("u1"), std::make_pair(bytes, std::int64_t(kRows)));
        EXPECT_EQ(db.listAudit().size(), std::size_t(kRows));
        ASSERT_EQ(db.listPeers().size(), 1u);
        EXPECT_EQ(db.listPeers()[0].name, "phone");
    }

    void expectAtRest()
    {
        EXPECT_EQ(entries(dir.path()), QStringList{"meta.db.enc"});
        // The magic and the version byte 1. The length is given because the check is on bytes, not
        // on text.
        EXPECT_TRUE(readBytes(enc()).startsWith(QByteArray("HVN1\x01", 5)));
    }

    // A database with rows, closed and encrypted.
    void makeAtRest()
    {
        auto meta = open();
        fill(*meta);
        await(meta->close());
        expectAtRest();
    }

    // Opening again finds every row; closing again leaves only the encrypted file.
    void expectSurvives()
    {
        // Without this the hook would throw again at the same step, now inside the recovery under
        // test.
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
    // Set after opening and filling, so that the list holds the steps of closing alone.
    recordSteps();
    await(meta->close());
    EXPECT_EQ(seen, kEncryptSteps);

    recordSteps();
    meta = open();
    EXPECT_EQ(seen, kDecryptSteps);
    await(meta->close());

    // A plain file emptied while being destroyed, beside the encrypted one.
    writeBytes(db(), QByteArray());
    recordSteps();
    meta = open();
    EXPECT_EQ(seen, kRecoverSteps);
    expectRows(*meta);
    await(meta->close());
}

// The parameter is a step name; its prefix decides whether closing, opening or recovery is
// interrupted.
class CrashAtStep : public MetaDbCrashTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CrashAtStep, NextOpenFindsEveryRow)
{
    const std::string step = GetParam();
    if (step.starts_with("encrypt:")) {
        // The database object lives in this block, so it is gone before expectSurvives opens the
        // folder again.
        auto meta = open();
        fill(*meta);
        crashAt(step);
        EXPECT_THROW(await(meta->close()), SimulatedCrash);
    } else {
        makeAtRest();
        if (step.starts_with("recover:"))
            writeBytes(db(), QByteArray());
        // Hooked after makeAtRest, whose own closing must run to its end.
        crashAt(step);
        EXPECT_THROW(open(), SimulatedCrash);
    }
    // Shows that the crash came at the named step and that no later step was reported.
    ASSERT_EQ(seen.back(), step);
    expectSurvives();
}

INSTANTIATE_TEST_SUITE_P(Encrypt, CrashAtStep, ::testing::ValuesIn(kEncryptSteps));
INSTANTIATE_TEST_SUITE_P(Decrypt, CrashAtStep, ::testing::ValuesIn(kDecryptSteps));
INSTANTIATE_TEST_SUITE_P(Recover, CrashAtStep, ::testing::ValuesIn(kRecoverSteps));

TEST_F(MetaDbCrashTest, StaleTemporaryFilesAreIgnored)
{
    makeAtRest();
    // Length 16 takes in the terminating zero, so the stale file starts with a full SQLite header.
    // Even so the rows must come from the encrypted file.
    writeBytes(db() + ".tmp", QByteArray("SQLite format 3", 16) + QByteArray(100, 'x'));
    writeBytes(enc() + ".tmp", QByteArray(100, 'y'));

    auto meta = open();
    expectRows(*meta);
    EXPECT_FALSE(QFile::exists(db() + ".tmp"));
    await(meta->close());
    expectAtRest();
}

TEST_F(MetaDbCrashTest, OpenFailsWhenNothingIsUsable)
{
    makeAtRest();
    writeBytes(db(), QByteArray());
    const QByteArray image = readBytes(enc());
    // The emptied plain file and the wrong key leave no usable copy. Both files must stay byte for
    // byte, because the right key can still open the encrypted one.
    EXPECT_THROW(await(MetaDb::open(dir.path(), crypto::randomBytes(32), nookbox::test::executor())), HvnError);
    EXPECT_EQ(readBytes(enc()), image);
    EXPECT_EQ(readBytes(db()), QByteArray());
}

}  // namespace
