/*
 * Checks the metadata database against a real SQLite file in a temporary folder: its schema and
 * upgrades, blob rows with their reference counts, paired devices, the audit log, transactions and
 * garbage collection. Tests on the shared fixture start from an empty unencrypted database, write
 * through MetaDb and then compare its answers with plain SQL read through RawDb, so a wrong row
 * and a wrong answer can be told apart. Where durability matters, the database is closed and
 * opened again before the last checks. Two tests open the database themselves, because they need
 * files in the folder before the first open. Times are passed in as plain seconds, which lets a
 * test place rows in the past without waiting.
 */
#include "StorageTestUtil.h"
#include "support/HttpTestClient.h"
#include "support/TestExecutor.h"

#include "models/Config.h"
#include "models/Records.h"
#include "storage/MetaDb.h"
#include "storage/MetaDbCrypto.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Gives a key of full hash length that differs between rows by one letter. Letters beyond 'f' are
// used too, so these keys are not always valid hexadecimal; the tests rely on them only being
// distinct.
std::string hashOf(char c)
{
    return std::string(64, c);
}

constexpr std::int64_t kDay = 86400;

// Gives each test its own folder and an open database without a key. The folder is declared before
// the database, so it is destroyed after it and the files outlive the object that uses them.
class MetaDbTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<MetaDb> db;

    void SetUp() override { db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor())); }
    void TearDown() override
    {
        // A test may have closed the database itself, so closing here depends on it still being
        // open.
        if (db && db->isOpen())
            await(db->close());
    }
    // Waits for the close to finish before opening the same folder, so what is read afterwards
    // comes from the files. The old MetaDb is replaced, so a RawDb made before this call belongs
    // to the former object; take a new one with raw() afterwards.
    void reopen()
    {
        await(db->close());
        db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
    }
    RawDb raw() { return RawDb(*db); }
};

TEST_F(MetaDbTest, FreshFolderGetsTheSchemaAndReopeningChangesNothing)
{
    auto r = raw();
    // Names starting with sqlite_ are SQLite's own, such as the automatic indexes behind primary
    // keys and the table behind AUTOINCREMENT. Ordering by rowid makes the list follow the order
    // of creation, so the expected names below are order-sensitive.
    const auto schema = r.rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;");
    std::vector<std::string> names;
    for (const auto &row : schema)
        names.push_back(row[0] + " " + row[1]);
    // The schema every version shares, the memory of answered requests, then the kept figures with
    // the triggers that keep them.
    EXPECT_EQ(names, (std::vector<std::string>{"table blobs", "table peers", "table audit_log", "index idx_audit_ts",
                                               "index idx_blobs_last_access", "index idx_blobs_user",
                                               "index idx_peers_pubkey", "table request_answers",
                                               "index idx_request_answers_expiry", "index idx_request_answers_user",
                                               "table resource_changes", "index idx_resource_changes_expiry",
                                               "table blob_usage", "table blob_access",
                                               "table blob_figures_rebuild", "trigger blobs_figures_insert",
                                               "trigger blobs_figures_delete", "trigger blobs_figures_usage",
                                               "trigger blobs_figures_access"}));
    const auto columns = [&](const std::string &table) {
        std::string out;
        for (const auto &row : r.rows("PRAGMA table_info(" + table + ");"))
            out += row[1] + ":" + row[2] + ":" + row[3] + ":" + row[4] + ":" + row[5] + " ";
        return out;
    };
    // name:type:notnull:default:primary-key position
    EXPECT_EQ(columns("blobs"), "user_uuid:TEXT:1:NULL:1 hash:TEXT:1:NULL:2 size:INTEGER:1:NULL:0 "
                                "created_at:INTEGER:1:NULL:0 last_access:INTEGER:1:NULL:0 refcount:INTEGER:1:1:0 "
                                "state:TEXT:1:'present':0 ");
    // The key column user_uuid shows notnull 0 because SQLite does not imply NOT NULL for a
    // primary key in an ordinary table unless it is declared.
    EXPECT_EQ(columns("peers"), "user_uuid:TEXT:0:NULL:1 pubkey:TEXT:1:NULL:0 name:TEXT:1:'':0 added_at:INTEGER:1:NULL:0 "
                                "quota_bytes:INTEGER:1:0:0 revoked:INTEGER:1:0:0 last_seen:INTEGER:0:NULL:0 tls:INTEGER:1:0:0 ");
    EXPECT_EQ(columns("audit_log"), "id:INTEGER:0:NULL:1 ts:INTEGER:1:NULL:0 op:TEXT:1:NULL:0 user_uuid:TEXT:0:NULL:0 "
                                    "hash:TEXT:0:NULL:0 size:INTEGER:1:0:0 result:TEXT:1:NULL:0 detail:TEXT:1:'':0 "
                                    "times:INTEGER:1:1:0 ");
    EXPECT_EQ(r.rows("PRAGMA journal_mode;").at(0).at(0), "wal");

    // One row in each of two tables shows that the second open keeps data as well as structure.
    db->insertBlob("u1", hashOf('a'), 10, 100);
    db->appendAudit(AuditOp::put, AuditResult::ok, std::string("u1"), 100, "");
    reopen();
    auto again = raw();
    // The SQL text is compared along with names and order, so an object redefined on opening would
    // fail here even if its name stayed the same.
    EXPECT_EQ(again.rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
              schema);
    EXPECT_EQ(db->statBlob("u1", hashOf('a')), 10);
    EXPECT_EQ(db->listAudit().size(), 1u);
}

// Folders made by earlier builds, in each shape they can be in: opened, the database has the
// columns of a new one and the newest user_version, its rows keep their data, and opening it
// again changes nothing. The oldest build wrote user_version 0 and probed for columns, so a
// version-0 file may already have any of them (a column present must not be added twice).
TEST(MetaDbSchema, EarlierShapesAreUpgradedToTheNewest)
{
    // The oldest shape: audit_log has no times column and peers has neither last_seen nor tls.
    // Each of those tables gets one row, so the upgrade has existing data to carry over. The
    // user_version is left at SQLite's default of 0.
    const std::string tables =
        "CREATE TABLE blobs (user_uuid TEXT NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL,"
        " created_at INTEGER NOT NULL, last_access INTEGER NOT NULL, refcount INTEGER NOT NULL DEFAULT 1,"
        " state TEXT NOT NULL DEFAULT 'present', PRIMARY KEY (user_uuid, hash));"
        "CREATE TABLE peers (user_uuid TEXT PRIMARY KEY, pubkey TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',"
        " added_at INTEGER NOT NULL, quota_bytes INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, op TEXT NOT NULL,"
        " user_uuid TEXT, hash TEXT, size INTEGER NOT NULL DEFAULT 0, result TEXT NOT NULL,"
        " detail TEXT NOT NULL DEFAULT '');"
        "INSERT INTO peers (user_uuid, pubkey, name, added_at) VALUES ('u1', 'pk', 'phone', 100);"
        "INSERT INTO audit_log (ts, op, user_uuid, result) VALUES (200, 'PUT', 'u1', 'ok');";
    const std::string addTimes = "ALTER TABLE audit_log ADD COLUMN times INTEGER NOT NULL DEFAULT 1;";
    const std::string addLastSeen = "ALTER TABLE peers ADD COLUMN last_seen INTEGER;";
    struct Case {
        const char *name;
        std::string sql;  // run on an empty file
    };
    // The first three files all say version 0 but hold none, one or both of the added columns, so
    // the number alone cannot tell what is missing. The last one says version 1 and has times but
    // not last_seen, so the upgrade has to continue from there.
    const Case cases[] = {
        {"before repeats were counted and last requests kept", tables},
        {"stopped between the two columns", tables + addTimes},
        {"both columns, not numbered yet", tables + addTimes + addLastSeen},
        {"numbered, at the first step", tables + addTimes + "PRAGMA user_version = 1;"},
    };

    const auto columns = [](RawDb &r, const std::string &table) {
        std::string out;
        for (const auto &row : r.rows("PRAGMA table_info(" + table + ");"))
            out += row[1] + ":" + row[2] + ":" + row[3] + ":" + row[4] + ":" + row[5] + " ";
        return out;
    };
    // A new database serves as the reference instead of a fixed list, so these checks keep their
    // meaning when a later step adds columns. Column order counts too: what an upgrade appends
    // must end up where a new table has it.
    QTemporaryDir freshDir;
    auto fresh = await(MetaDb::open(freshDir.path(), std::nullopt, nookbox::test::executor()));
    RawDb freshRaw(*fresh);
    const std::string newestPeers = columns(freshRaw, "peers");
    const std::string newestAudit = columns(freshRaw, "audit_log");
    const std::int64_t newestVersion = freshRaw.integer("PRAGMA user_version;");
    EXPECT_GT(newestVersion, 0);
    await(fresh->close());

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        {
            // The old file is made with SQLite directly, since MetaDb::open would create the
            // newest schema. The handle is closed before MetaDb opens the same file.
            sqlite3 *old = nullptr;
            ASSERT_EQ(sqlite3_open(NodeFolder(dir.path()).database().toUtf8().constData(), &old), SQLITE_OK);
            char *err = nullptr;
            const int rc = sqlite3_exec(old, c.sql.c_str(), nullptr, nullptr, &err);
            EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
            sqlite3_free(err);
            sqlite3_close(old);
        }
        // The first pass performs the upgrade; the second opens the result, where adding a column
        // again would be an error in SQLite.
        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open == 0 ? "first open" : "second open");
            auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
            RawDb r(*db);
            EXPECT_EQ(columns(r, "peers"), newestPeers);
            EXPECT_EQ(columns(r, "audit_log"), newestAudit);
            EXPECT_EQ(r.integer("PRAGMA user_version;"), newestVersion);
            const auto peers = db->listPeers();
            ASSERT_EQ(peers.size(), 1u);
            EXPECT_EQ(peers[0].name, "phone");
            // The added last_seen column has no default, so the old row reads as never seen, while
            // times defaults to 1 and the old audit row counts as one event.
            EXPECT_FALSE(peers[0].lastSeen.has_value());
            const auto audit = db->listAudit();
            ASSERT_EQ(audit.size(), 1u);
            EXPECT_EQ(audit[0].op, "PUT");
            EXPECT_EQ(audit[0].count, 1);
            await(db->close());
        }
    }
}

TEST(MetaDbNoKey, NeverTouchesTheEncryptedFile)
{
    // The unreadable file has to be in place before the first open, hence no fixture here.
    QTemporaryDir dir;
    const QString encPath = NodeFolder(dir.path()).encryptedDatabase();
    const QByteArray junk("not a database image at all, and no key could open it");
    writeBytes(encPath, junk);
    // A modification time well in the past makes any later write visible, even one that put the
    // same bytes back. The value is then read back rather than computed, so the comparison uses
    // what the file system really stored.
    setMtime(encPath, 1'600'000'000);
    const qint64 before = mtimeNs(encPath);

    auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
    EXPECT_FALSE(db->hasKey());
    db->insertBlob("u1", hashOf('a'), 10, 100);
    await(db->close());

    // The SQLite header is 16 bytes: the 15 visible characters and the terminating zero, which the
    // explicit length includes.
    EXPECT_TRUE(readBytes(db->dbPath()).startsWith(QByteArray("SQLite format 3", 16)));
    EXPECT_EQ(readBytes(encPath), junk);
    EXPECT_EQ(mtimeNs(encPath), before);
    db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
    EXPECT_EQ(db->statBlob("u1", hashOf('a')), 10);
    await(db->close());
}

TEST_F(MetaDbTest, UsageCountsOnlyPresentReferencedBlobs)
{
    EXPECT_EQ(db->userUsage("nobody"), std::make_pair(std::int64_t(0), std::int64_t(0)));
    db->insertBlob("u1", hashOf('a'), 10, 100);
    db->insertBlob("u1", hashOf('a'), 10, 101);  // a second reference counts once
    db->insertBlob("u1", hashOf('b'), 20, 100);
    db->insertBlob("u1", hashOf('c'), 40, 100);
    db->markBlobPendingDelete("u1", hashOf('c'));
    db->insertBlob("u1", hashOf('d'), 80, 100);
    // Plain SQL is needed here because decrementRef also moves a row to pending_delete when it
    // reaches zero, so it could not produce a present row without references.
    raw().exec("UPDATE blobs SET refcount = 0 WHERE hash = '" + hashOf('d') + "';");  // present but unreferenced
    db->insertBlob("u2", hashOf('a'), 1000, 100);

    // Of the rows of u1, 10 and 20 count, while 40 is pending and 80 has no references, giving 30
    // bytes in 2 files. The total adds the 1000 bytes of u2 and counts its blob separately
    // although the hash is the same: 1030 bytes in 3 files.
    EXPECT_EQ(db->userUsage("u1"), std::make_pair(std::int64_t(30), std::int64_t(2)));
    EXPECT_EQ(db->globalUsage(), std::make_pair(std::int64_t(1030), std::int64_t(3)));
}

TEST_F(MetaDbTest, StatAndLastAccessSeeRowsInAnyState)
{
    EXPECT_EQ(db->statBlob("u1", hashOf('a')), std::nullopt);
    EXPECT_EQ(db->peerLastAccess("u1"), std::nullopt);
    db->insertBlob("u1", hashOf('a'), 10, 100);
    db->insertBlob("u1", hashOf('b'), 20, 300);
    // The touch makes the older row the most recent one, so the expected 500 differs from the 300
    // of the last insert. Both rows are then released, which must not hide them from either query.
    db->touchBlob("u1", hashOf('a'), 500);
    db->markBlobPendingDelete("u1", hashOf('a'));
    db->markBlobPendingDelete("u1", hashOf('b'));

    EXPECT_EQ(db->statBlob("u1", hashOf('a')), 10);
    EXPECT_EQ(db->statBlob("u2", hashOf('a')), std::nullopt);
    EXPECT_EQ(db->peerLastAccess("u1"), 500);
    EXPECT_EQ(db->peerLastAccess("u2"), std::nullopt);

    db->deleteUserBlobs("u1");
    EXPECT_EQ(db->statBlob("u1", hashOf('b')), std::nullopt);
    EXPECT_EQ(db->peerLastAccess("u1"), std::nullopt);
}

TEST_F(MetaDbTest, ReferenceCountingAndRevival)
{
    db->insertBlob("u1", hashOf('a'), 10, 100);
    db->insertBlob("u1", hashOf('a'), 10, 200);
    auto r = raw();
    const std::string row = "SELECT size, created_at, last_access, refcount, state FROM blobs WHERE hash = '" + hashOf('a') + "';";
    // The second insert raises the count to 2 and moves last_access to 200, while created_at stays
    // at 100.
    EXPECT_EQ(r.rows(row), (std::vector<std::vector<std::string>>{{"10", "100", "200", "2", "present"}}));

    EXPECT_EQ(db->decrementRef("u1", hashOf('a')), 1);
    EXPECT_EQ(r.rows(row).at(0).at(3), "1");
    EXPECT_EQ(r.rows(row).at(0).at(4), "present");
    // decrementRef returns the references that remain. The step from 1 to 0 also changes the
    // state, which is what later makes the row collectable.
    EXPECT_EQ(db->decrementRef("u1", hashOf('a')), 0);
    EXPECT_EQ(r.rows(row), (std::vector<std::vector<std::string>>{{"10", "100", "200", "0", "pending_delete"}}));
    // The count stops at zero and a repeated release changes nothing. An unknown hash also answers
    // 0, so the return value does not tell a released blob from one that never existed.
    EXPECT_EQ(db->decrementRef("u1", hashOf('a')), 0);
    EXPECT_EQ(r.rows(row), (std::vector<std::vector<std::string>>{{"10", "100", "200", "0", "pending_delete"}}));
    EXPECT_EQ(db->decrementRef("u1", hashOf('z')), 0);

    // A new upload brings the row back with its first size and creation time.
    db->insertBlob("u1", hashOf('a'), 999, 300);
    // The size 999 of the new upload is ignored and the count restarts at 1, not on top of earlier
    // references.
    EXPECT_EQ(r.rows(row), (std::vector<std::vector<std::string>>{{"10", "100", "300", "1", "present"}}));
}

TEST_F(MetaDbTest, PeersLifecycle)
{
    EXPECT_EQ(db->peerQuota("p1"), std::nullopt);
    // The pairing times 100, 300 and 200 are deliberately out of insertion order, so the list
    // checks below can tell ordering by time from ordering by insertion.
    db->upsertPeer(Peer{"p1", "ed25519:old", "laptop", 100, 5000, false});
    db->upsertPeer(Peer{"p2", "ed25519:two", "phone", 300, 0, false});
    db->upsertPeer(Peer{"p3", "ed25519:three", "tablet", 200, 0, false});
    EXPECT_EQ(db->peerQuota("p1"), 5000);
    EXPECT_TRUE(db->isPairedIdentity("p1", "ed25519:old"));
    EXPECT_FALSE(db->isPairedIdentity("p1", "ed25519:two"));

    // A device that spoke TLS once is marked for good, until it pairs again.
    EXPECT_FALSE(db->peerUsesTls("p1"));
    db->notePeerTls("p1");
    // The second call shows that marking is repeatable; marking an unknown device further down
    // must not create one.
    db->notePeerTls("p1");
    EXPECT_TRUE(db->peerUsesTls("p1"));
    EXPECT_FALSE(db->peerUsesTls("p2"));
    db->notePeerTls("nobody");
    EXPECT_FALSE(db->peerUsesTls("nobody"));

    db->revokePeer("p1");
    EXPECT_FALSE(db->peerUsesTls("p1")) << "a revoked device is no device";
    EXPECT_EQ(db->peerQuota("p1"), std::nullopt);
    EXPECT_FALSE(db->isPairedIdentity("p1", "ed25519:old"));
    std::vector<std::string> ids;
    for (const Peer &p : db->listPeers())
        ids.push_back(p.userUuid);
    // Newest pairing first, with the revoked device left out: p2 at 300, then p3 at 200.
    EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p3"}));

    // Pairing again re-activates it with the new key, name and quota, keeping the first pairing time.
    db->upsertPeer(Peer{"p1", "ed25519:new", "laptop 2", 900, 7000, false});
    EXPECT_TRUE(db->isPairedIdentity("p1", "ed25519:new"));
    EXPECT_FALSE(db->isPairedIdentity("p1", "ed25519:old"));
    EXPECT_EQ(db->peerQuota("p1"), 7000);
    // Because p1 keeps its first time of 100 and not the 900 passed in, it sorts last; had the new
    // time been stored, it would be first.
    const auto peers = db->listPeers();
    ASSERT_EQ(peers.size(), 3u);
    EXPECT_EQ(peers[0].userUuid, "p2");
    EXPECT_EQ(peers[1].userUuid, "p3");
    const Peer &p1 = peers[2];
    EXPECT_EQ(p1.pubkey, "ed25519:new");
    EXPECT_EQ(p1.name, "laptop 2");
    EXPECT_EQ(p1.addedAt, 100);
    EXPECT_EQ(p1.quotaBytes, 7000);
    EXPECT_FALSE(p1.revoked);
    EXPECT_FALSE(p1.usesTls) << "paired again, it starts in plain HTTP";
    db->notePeerTls("p2");
    EXPECT_TRUE(db->listPeers()[0].usesTls);
}

// A later version may record operations and results this one does not know: its rows read as
// stored, count among the failures when they are not "ok", and no filter by operation takes them.
TEST_F(MetaDbTest, AuditRowsOfALaterVersionReadAsStored)
{
    db->appendAudit(AuditOp::remove, AuditResult::ok, std::string("u1"), 10, "");
    // Written with SQL directly because AuditOp and AuditResult have no value for these strings.
    ASSERT_EQ(sqlite3_exec(db->connection(),
                           "INSERT INTO audit_log (ts, op, user_uuid, hash, size, result, detail) "
                           "VALUES (11, 'MOVE', 'u1', NULL, 0, 'moved_elsewhere', 'to b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto all = db->listAudit();
    ASSERT_EQ(all.size(), 2u);
    // The list is newest first, so the row at 11 precedes the one at 10.
    EXPECT_EQ(all[0].op, "MOVE");
    EXPECT_EQ(all[0].result, "moved_elsewhere");
    EXPECT_EQ(all[0].detail, "to b");
    EXPECT_EQ(all[1].op, "DELETE");
    EXPECT_EQ(all[1].result, "ok");
    const auto failures = db->listAudit({.failuresOnly = true});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].op, "MOVE");
    // The enum value remove is stored as DELETE, and the filter has to use that same stored name.
    const auto deletions = db->listAudit({.ops = {AuditOp::remove}});
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].op, "DELETE");
}

TEST_F(MetaDbTest, AuditEntriesCarryTheirFields)
{
    // Without the last two arguments a row has no hash and a size of 0, as the second half of the
    // checks confirms.
    db->appendAudit(AuditOp::pair, AuditResult::ok, std::nullopt, 10, "phone");
    db->appendAudit(AuditOp::put, AuditResult::quotaExceeded, std::string("u1"), 11, "too big", hashOf('a'), 4096);
    const auto list = db->listAudit();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ts, 11);
    EXPECT_EQ(list[0].op, "PUT");
    EXPECT_EQ(list[0].userUuid, "u1");
    EXPECT_EQ(list[0].hash, hashOf('a'));
    EXPECT_EQ(list[0].size, 4096);
    EXPECT_EQ(list[0].result, "quota_exceeded");
    EXPECT_EQ(list[0].detail, "too big");
    EXPECT_EQ(list[1].op, "PAIR");
    EXPECT_EQ(list[1].userUuid, std::nullopt);
    EXPECT_EQ(list[1].hash, std::nullopt);
    EXPECT_EQ(list[1].size, 0);
    EXPECT_EQ(list[1].detail, "phone");
}

TEST_F(MetaDbTest, AuditKeepsTheNewest5000)
{
    auto r = raw();
    int appended = 0;
    // Each row's ts equals its running number, so the smallest and largest ts show exactly which
    // rows were kept. The counter is shared by the calls below, which each continue up to a new
    // total.
    const auto appendUpTo = [&](int total) {
        for (; appended < total; ++appended)
            db->appendAudit(AuditOp::get, AuditResult::ok, std::string("u1"), appended + 1, "");
    };
    // With 5000 rows kept, the oldest left is total - 4999: after 5001 appends that is 2, after
    // 7500 it is 2501. Called without a filter, listAudit returns just the newest 200 of them.
    const auto expectNewest = [&](int total) {
        EXPECT_EQ(r.integer("SELECT COUNT(*) FROM audit_log;"), 5000);
        EXPECT_EQ(r.integer("SELECT MIN(ts) FROM audit_log;"), total - 4999);
        EXPECT_EQ(r.integer("SELECT MAX(ts) FROM audit_log;"), total);
        const auto list = db->listAudit();
        ASSERT_EQ(list.size(), 200u);
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i].ts, total - std::int64_t(i));
    };

    // Exactly 5000 rows is the boundary: nothing may be evicted yet, so row 1 is still there.
    appendUpTo(5000);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM audit_log;"), 5000);
    EXPECT_EQ(r.integer("SELECT MIN(ts) FROM audit_log;"), 1);
    appendUpTo(5001);
    expectNewest(5001);
    appendUpTo(7500);
    expectNewest(7500);

    // Appends undone by a rolled-back transaction do not upset the count; rows already in the
    // table when the database opens are counted too.
    {
        MetaDb::Transaction tx(*db);
        appendUpTo(7600);
    }
    // The rollback removed rows 7501 to 7600 but not the test's own counter, which is set back so
    // that ts and row number agree again.
    appended = 7500;
    EXPECT_EQ(r.integer("SELECT MAX(ts) FROM audit_log;"), 7500);
    appendUpTo(7501);
    expectNewest(7501);
    reopen();
    auto again = raw();
    db->appendAudit(AuditOp::get, AuditResult::ok, std::string("u1"), 7502, "");
    EXPECT_EQ(again.integer("SELECT COUNT(*) FROM audit_log;"), 5000);
    // Append 7502 after reopening must evict one row, so the oldest moves from 2502 to 2503. A
    // count starting from zero at opening would have let the table grow to 5001.
    EXPECT_EQ(again.integer("SELECT MIN(ts) FROM audit_log;"), 2503);
}

TEST_F(MetaDbTest, TransactionCommitsAllOrNothing)
{
    {
        // Leaving the scope without commit() rolls back both writes, the blob and its audit row.
        MetaDb::Transaction tx(*db);
        db->insertBlob("u1", hashOf('a'), 10, 100);
        db->appendAudit(AuditOp::put, AuditResult::ok, std::string("u1"), 100, "");
    }
    EXPECT_FALSE(db->statBlob("u1", hashOf('a')).has_value());
    EXPECT_TRUE(db->listAudit().empty());
    {
        MetaDb::Transaction tx(*db);
        db->insertBlob("u1", hashOf('a'), 10, 100);
        db->appendAudit(AuditOp::put, AuditResult::ok, std::string("u1"), 100, "");
        tx.commit();
    }
    reopen();
    EXPECT_EQ(db->statBlob("u1", hashOf('a')), 10);
    EXPECT_EQ(db->listAudit().size(), 1u);
}

TEST_F(MetaDbTest, GroupedTransactionsCommitTogetherSoonOrBeforeAnyOtherWrite)
{
    using Commit = MetaDb::Transaction::Commit;
    db->insertBlob("u1", hashOf('a'), 10, 100);
    db->insertBlob("u1", hashOf('b'), 20, 100);
    // Mimics a read request: it updates the access time and logs it in one grouped transaction.
    // With commit false, the destructor undoes the two statements.
    const auto grouped = [&](char h, std::int64_t at, bool commit) {
        MetaDb::Transaction tx(*db, Commit::soon);
        db->touchBlob("u1", hashOf(h), at);
        db->appendAudit(AuditOp::get, AuditResult::ok, std::string("u1"), at, "", hashOf(h));
        if (commit)
            tx.commit();
    };
    const auto lastAccess = [&](char h) {
        return raw().integer("SELECT last_access FROM blobs WHERE hash='" + hashOf(h) + "'");
    };

    // Two grouped transactions share one open transaction; one left uncommitted takes only
    // its own statements back.
    grouped('a', 200, true);
    grouped('b', 300, true);
    grouped('a', 400, false);
    // Autocommit 0 means SQLite still has a transaction open, so the values read next are visible
    // but not yet committed.
    EXPECT_EQ(sqlite3_get_autocommit(db->connection()), 0);
    EXPECT_EQ(lastAccess('a'), 200);
    EXPECT_EQ(lastAccess('b'), 300);
    EXPECT_EQ(db->listAudit().size(), 2u);

    // The timer commits the group.
    EXPECT_TRUE(waitUntil([&] { return sqlite3_get_autocommit(db->connection()) != 0; }));

    // Any other write commits a waiting group first, before its own statement.
    grouped('a', 500, true);
    db->insertBlob("u1", hashOf('d'), 40, 500);
    // Autocommit is back on, so neither the earlier group nor this insert is left waiting in an
    // open transaction.
    EXPECT_NE(sqlite3_get_autocommit(db->connection()), 0);
    grouped('b', 600, true);
    {
        // A transaction of its own that rolls back does not take the group with it.
        MetaDb::Transaction tx(*db);
        db->insertBlob("u1", hashOf('c'), 30, 600);
    }
    EXPECT_NE(sqlite3_get_autocommit(db->connection()), 0);
    EXPECT_EQ(lastAccess('b'), 600);
    EXPECT_FALSE(db->statBlob("u1", hashOf('c')).has_value());

    // Closing commits a group that is still waiting.
    grouped('a', 700, true);
    reopen();
    EXPECT_EQ(lastAccess('a'), 700);
    EXPECT_EQ(lastAccess('b'), 600);
    // The rows are those at 200, 300, 500, 600 and 700; the one at 400 was taken back.
    EXPECT_EQ(db->listAudit().size(), 5u);
}

TEST_F(MetaDbTest, GarbageCollectionByReleaseAndByAge)
{
    // collectGarbage takes an age in days and no current time, so rows are placed relative to the
    // real clock. Ages of 31 and 29 days leave a full day on either side of the 30-day limit, so
    // the running time of the test does not matter.
    const std::int64_t now = nowSeconds();
    db->insertBlob("u1", hashOf('o'), 1, now - 400 * kDay);  // old but present
    db->insertBlob("u1", hashOf('p'), 1, now);
    db->decrementRef("u1", hashOf('p'));  // released
    db->insertBlob("u2", hashOf('s'), 1, now - 31 * kDay);  // stale, still referenced twice
    db->insertBlob("u2", hashOf('s'), 1, now - 31 * kDay);
    db->insertBlob("u2", hashOf('f'), 1, now - 29 * kDay);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A limit of 0 turns collection by age off: the released row goes, while the one unused for
    // 400 days stays.
    EXPECT_EQ(db->collectGarbage(0), (Pairs{{hashOf('p'), "u1"}}));
    EXPECT_EQ(db->statBlob("u1", hashOf('p')), std::nullopt);
    EXPECT_EQ(db->statBlob("u1", hashOf('o')), 1);

    // With a limit, age alone decides, so the stale blob goes despite its two references. The
    // result is sorted first because the test does not depend on the order of removal.
    Pairs removed = db->collectGarbage(30);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (Pairs{{hashOf('o'), "u1"}, {hashOf('s'), "u2"}}));
    EXPECT_EQ(db->statBlob("u2", hashOf('s')), std::nullopt);
    EXPECT_EQ(db->statBlob("u2", hashOf('f')), 1);
    EXPECT_TRUE(db->collectGarbage(30).empty());
}

TEST_F(MetaDbTest, WrongTypedColumnsAreErrors)
{
    auto r = raw();
    // SQLite column types are only preferences: text that is not a number stays text in an INTEGER
    // column, and a byte value stays one in a TEXT column. Reading such a value must throw instead
    // of yielding a converted 0 or a cut string.
    r.exec("INSERT INTO blobs (user_uuid, hash, size, created_at, last_access) VALUES ('u1', 'h', 'ten', 1, 1);");
    EXPECT_THROW(db->statBlob("u1", "h"), SqliteError);
    r.exec("INSERT INTO peers (user_uuid, pubkey, name, added_at) VALUES ('p1', 'k', X'00ff', 1);");
    EXPECT_THROW(db->listPeers(), SqliteError);
    r.exec("INSERT INTO audit_log (ts, op, result, hash) VALUES (1, 'GET', 'ok', X'01');");
    EXPECT_THROW(db->listAudit(), SqliteError);
    // The connection stays usable after such an error.
    db->insertBlob("u1", hashOf('a'), 5, 1);
    EXPECT_EQ(db->statBlob("u1", hashOf('a')), 5);
}

TEST_F(MetaDbTest, ClosedDatabaseRefusesWork)
{
    // The object outlives its connection, and a call on it must end in an exception rather than
    // use the closed handle.
    await(db->close());
    EXPECT_FALSE(db->isOpen());
    EXPECT_THROW(db->statBlob("u1", hashOf('a')), SqliteError);
}

}  // namespace

// Refused pairing attempts (anyone can make them) have a share of their own in the audit log:
// a flood of them never pushes the other rows out.
TEST_F(MetaDbTest, RefusedPairingsDoNotEvictOtherAuditRows)
{
    auto r = raw();
    // This fills the log to its limit of 5000 with times 1000 to 5999, so one more row counted in
    // the same share must evict one.
    for (int i = 0; i < 5000; ++i)
        db->appendAudit(AuditOp::get, AuditResult::ok, std::string("u1"), 1000 + i, "");
    for (int i = 0; i < 6000; ++i)
        db->appendAudit(AuditOp::pair, AuditResult::badCode, std::string("guess"), 10000 + i, "");
    db->appendAudit(AuditOp::pair, AuditResult::ok, std::string("phone"), 20000, "Phone");
    // The PAIR/ok row took the place of the oldest GET row; the refused ones keep their newest 500.
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM audit_log WHERE op = 'GET';"), 4999);
    EXPECT_EQ(r.integer("SELECT MIN(ts) FROM audit_log WHERE op = 'GET';"), 1001);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM audit_log WHERE result = 'bad_code';"), 500);
    EXPECT_EQ(r.integer("SELECT MIN(ts) FROM audit_log WHERE result = 'bad_code';"), 15500);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM audit_log WHERE op = 'PAIR' AND result = 'ok';"), 1);
    EXPECT_EQ(db->listAudit().front().detail, "Phone");
}
