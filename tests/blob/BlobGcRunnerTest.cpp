#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "platform/Executor.h"
#include "storage/BlobGcRunner.h"
#include "storage/BlobLedger.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"

#include "support/Await.h"
#include "support/TestExecutor.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace nookbox;
using nookbox::test::await;

namespace {

constexpr std::int64_t kDay = 86400;

class BlobGcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        db = await(MetaDb::open(_dir.path(), std::nullopt, nookbox::test::executor()));
        store = std::make_unique<BlobStore>(_dir.path(), nookbox::test::executor());
    }
    void TearDown() override { await(db->close()); }

    // An upload as the blob handler records it: file stored, then the row.
    std::string upload(const std::string &user, const QByteArray &bytes, std::int64_t at = nowSeconds())
    {
        const auto result = await(store->put(user, crypto::Sha256::hex(bytes), receivedBodyFromBytes(bytes)));
        const std::string hash = crypto::Sha256::hex(bytes);
        // A repeated upload of the same bytes by the same user adds a reference to the row, so
        // blobs uploaded twice need two decrements to reach zero.
        db->insertBlob(user, hash, result.size, at);
        return hash;
    }

    bool fileExists(const std::string &user, const std::string &hash)
    {
        return QFileInfo::exists(store->blobPath(user, hash));
    }

    // Builds a fresh runner for each call, so only the database and the folder carry state from
    // one pass to the next.
    std::int64_t runOnce(std::int64_t ttlDays, BlobGcRunner::BeforeDeleteHook hook = {})
    {
        BlobGcRunner runner(*db, *store, ttlDays);
        runner.setBeforeDeleteHook(std::move(hook));
        return runner.runOnce();
    }

    std::unique_ptr<MetaDb> db;
    std::unique_ptr<BlobStore> store;
    QString root() const { return _dir.path(); }

private:
    // Declared last and so destroyed first: the folder is removed while the db and store objects
    // still exist, which is why TearDown closes the database before that.
    QTemporaryDir _dir;
};

}  // namespace

TEST_F(BlobGcTest, ReleasedRowsAndTheirFilesGo)
{
    const std::string a = upload("u1", "released");
    const std::string b = upload("u1", "kept");
    const std::string c = upload("u2", "released too");
    const std::string d = upload("u2", "referenced twice");
    upload("u2", "referenced twice");
    EXPECT_EQ(db->decrementRef("u1", a), 0);
    EXPECT_EQ(db->decrementRef("u2", c), 0);
    // Two uploads gave a count of 2, so one decrement leaves 1 and the blob has to survive the
    // pass.
    EXPECT_EQ(db->decrementRef("u2", d), 1);

    EXPECT_EQ(runOnce(0), 2);
    EXPECT_FALSE(fileExists("u1", a));
    EXPECT_FALSE(fileExists("u2", c));
    EXPECT_FALSE(db->statBlob("u1", a));
    EXPECT_FALSE(db->statBlob("u2", c));
    EXPECT_TRUE(fileExists("u1", b));
    EXPECT_TRUE(fileExists("u2", d));
    EXPECT_TRUE(db->statBlob("u1", b));
    EXPECT_TRUE(db->statBlob("u2", d));

    // The two rows still present are referenced, so a second pass finds nothing to do.
    EXPECT_EQ(runOnce(0), 0);
}

TEST_F(BlobGcTest, AgeRule)
{
    // Rows are 31 and 29 days old. A limit of 30 removes only the first, 32 removes neither, and
    // zero or a negative limit turns the age rule off.
    struct Case {
        std::int64_t ttlDays;
        bool oldRemoved;
    } cases[] = {{0, false}, {-5, false}, {30, true}, {32, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ttlDays);
        const std::string user = "ttl" + std::to_string(c.ttlDays < 0 ? -c.ttlDays : c.ttlDays);
        // Still referenced, last read 31 days ago.
        const std::string old = upload(user, "old", nowSeconds() - 31 * kDay);
        // Brings the count to 2, so a removal can only come from age and not from a released
        // reference.
        upload(user, "old", nowSeconds() - 31 * kDay);
        const std::string young = upload(user, "young", nowSeconds() - 29 * kDay);

        EXPECT_EQ(runOnce(c.ttlDays), c.oldRemoved ? 1 : 0);
        EXPECT_EQ(fileExists(user, old), !c.oldRemoved);
        EXPECT_EQ(db->statBlob(user, old).has_value(), !c.oldRemoved);
        EXPECT_TRUE(fileExists(user, young));
        EXPECT_TRUE(db->statBlob(user, young));
        // Old rows of this case must not count in the next one.
        db->deleteUserBlobs(user);
        await(store->deleteUserData(user));
    }
}

TEST_F(BlobGcTest, MissingFilesAndRefusedAddressesDoNotStopThePass)
{
    const std::string gone = upload("u1", "file already gone");
    const std::string hereA = upload("u1", "here a");
    const std::string hereB = upload("u1", "here b");
    ASSERT_TRUE(store->deleteBlob("u1", gone));
    // Rows the blob store cannot address (a node id with "." or ":").
    const std::string bad = crypto::Sha256::hex("bad");
    // Inserted straight into the database, because upload() would go through store->put, which
    // refuses such addresses.
    db->insertBlob("a.b", bad, 3, nowSeconds());
    db->insertBlob("u1", "NOT-A-HASH", 3, nowSeconds());
    for (const auto &[user, hash] : {std::pair<std::string, std::string>{"u1", gone}, {"u1", hereA}, {"u1", hereB},
                                     {"a.b", bad}, {"u1", "NOT-A-HASH"}})
        db->markBlobPendingDelete(user, hash);

    // The result counts collected rows, not unlinked files: all five rows go, though only hereA
    // and hereB still had a file to delete.
    EXPECT_EQ(runOnce(0), 5);
    EXPECT_FALSE(fileExists("u1", hereA));
    EXPECT_FALSE(fileExists("u1", hereB));
    EXPECT_EQ(db->globalUsage(), std::make_pair(std::int64_t(0), std::int64_t(0)));
    EXPECT_FALSE(db->statBlob("a.b", bad));
}

TEST_F(BlobGcTest, BlobRecordedAgainAfterCollectionKeepsItsFile)
{
    // Both rows are collected by age; before the pass reaches the first file, an upload of that
    // blob finds the file still there and records it again.
    const std::int64_t old = nowSeconds() - 40 * kDay;
    const std::string again = upload("u1", "uploaded again", old);
    const std::string dropped = upload("u1", "dropped", old);
    std::set<std::string> seen;
    // The hook receives the hash before the user, the reverse of the argument order of the
    // database and store calls.
    const auto hook = [&](const std::string &hash, const std::string &user) {
        seen.insert(hash);
        EXPECT_FALSE(db->statBlob(user, hash)) << "the row should already be gone";
        if (hash == again) {
            ASSERT_TRUE(store->exists(user, hash));
            // 14 is the byte length of "uploaded again", the size that the checks on the row and
            // the usage expect below.
            db->insertBlob(user, hash, 14, nowSeconds());
        }
    };

    // Both rows count as collected, even though the file of the one recorded again is kept.
    EXPECT_EQ(runOnce(30, hook), 2);
    EXPECT_EQ(seen, (std::set<std::string>{again, dropped}));
    EXPECT_TRUE(fileExists("u1", again));
    EXPECT_EQ(db->statBlob("u1", again), 14);
    EXPECT_EQ(db->userUsage("u1"), std::make_pair(std::int64_t(14), std::int64_t(1)));
    EXPECT_FALSE(fileExists("u1", dropped));
}

TEST_F(BlobGcTest, FileSystemErrorEndsThePass)
{
    const std::string hash = upload("u1", "blocked");
    // A non-empty folder where the blob file should be: it cannot be unlinked.
    const QString path = store->blobPath("u1", hash);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    db->markBlobPendingDelete("u1", hash);

    BlobGcRunner runner(*db, *store, 0);
    // Unlike a missing file or a refused address, a failed unlink must leave runOnce as an error.
    // InvalidAddressError is caught ahead of HvnError so that it cannot pass for the expected one.
    try {
        runner.runOnce();
        ADD_FAILURE() << "no error";
    } catch (const InvalidAddressError &) {
        ADD_FAILURE() << "wrong error";
    } catch (const HvnError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot delete blob file"), std::string::npos) << e.what();
    }
    // The row went in the database step and is not restored.
    EXPECT_FALSE(db->statBlob("u1", hash));
}

// A device disconnected with a wipe while one of its uploads is being written (here the only disk
// thread is held): the wipe waits for the upload, which then finds its device gone and takes its
// file away. Nothing of the device is left: no file, no folder, no row. An upload that reaches the
// store after the disconnection is refused before a folder is made.
TEST_F(BlobGcTest, AWipeDuringAnUploadLeavesNothingOfTheDevice)
{
    Executor::Limits limits;
    limits.diskThreads = 1;
    Executor executor(limits);
    BlobStore own(root(), executor);
    BlobLedger ledger(*db, own);
    const std::string pubkey = "pubkey-of-dev-1";
    db->upsertPeer(Peer{"dev-1", pubkey, "phone", nowSeconds(), 0, false});
    const QByteArray kept = "an earlier upload";
    ASSERT_EQ(await(ledger.put("dev-1", pubkey, crypto::Sha256::hex(kept), receivedBodyFromBytes(kept))), kept.size());

    std::promise<void> release;
    executor.start(Executor::Pool::disk, [held = release.get_future().share()] { held.wait(); });
    const QByteArray bytes = "an upload under way";
    const std::string hash = crypto::Sha256::hex(bytes);
    auto upload = ledger.put("dev-1", pubkey, hash, receivedBodyFromBytes(bytes));

    // What disconnecting with a wipe does: the rows in one commit, then the folder.
    db->revokePeer("dev-1");
    db->deleteUserBlobs("dev-1");
    auto wipe = own.deleteUserData("dev-1");
    release.set_value();
    EXPECT_THROW(await(std::move(upload)), DeviceDisconnectedError);
    await(std::move(wipe));
    EXPECT_FALSE(QFileInfo::exists(own.blobPath("dev-1", hash)));
    EXPECT_FALSE(own.hasUserData("dev-1"));
    EXPECT_FALSE(db->statBlob("dev-1", hash));
    EXPECT_EQ(db->userUsage("dev-1").second, 0);

    // Disconnected before its body reached the store: not even a folder, and its spooled body goes.
    QFile spooled(root() + "/spooled-upload");
    ASSERT_TRUE(spooled.open(QIODevice::WriteOnly));
    spooled.write(bytes);
    spooled.close();
    ReceivedBody late;
    late.spoolPath = spooled.fileName();
    late.size = bytes.size();
    late.sha256Hex = hash;
    EXPECT_THROW(await(ledger.put("dev-1", pubkey, hash, std::move(late))), DeviceDisconnectedError);
    EXPECT_FALSE(spooled.exists());
    EXPECT_FALSE(own.hasUserData("dev-1"));
}
