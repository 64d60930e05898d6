// The usage figures and last-access times the database keeps beside its rows, against the sums
// over the rows that define them, through random sequences of every kind of write; and a
// database of an earlier version, whose figures are counted in steps while writes go on.
#include "StorageTestUtil.h"

#include "storage/MetaDb.h"

#include <QTemporaryDir>

#include "support/TestExecutor.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>

using namespace nookbox;
using namespace nookbox::test;

namespace {

using Figures = std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>>;  // bytes, files, last access

const std::vector<std::string> kUsers = {"u0", "u1", "u2", "u3"};

// Every device's figures as the sums over the rows give them.
std::map<std::string, Figures> scanned(MetaDb &db)
{
    RawDb raw(db);
    std::map<std::string, Figures> out;
    for (const std::string &u : kUsers) {
        const auto usage = raw.rows("SELECT COALESCE(SUM(size),0), COUNT(*) FROM blobs WHERE user_uuid = '" + u +
                                    "' AND refcount > 0 AND state = 'present';");
        const auto last = raw.rows("SELECT MAX(last_access) FROM blobs WHERE user_uuid = '" + u + "';");
        std::optional<std::int64_t> la;
        if (last.at(0).at(0) != "NULL")
            la = std::stoll(last.at(0).at(0));
        out[u] = Figures{std::stoll(usage.at(0).at(0)), std::stoll(usage.at(0).at(1)), la};
    }
    return out;
}

// The same as the database answers them.
std::map<std::string, Figures> answered(MetaDb &db)
{
    std::map<std::string, Figures> out;
    for (const std::string &u : kUsers) {
        const auto [bytes, files] = db.userUsage(u);
        out[u] = Figures{bytes, files, db.peerLastAccess(u)};
    }
    return out;
}

std::pair<std::int64_t, std::int64_t> scannedTotal(MetaDb &db)
{
    RawDb raw(db);
    const auto row = raw.rows("SELECT COALESCE(SUM(size),0), COUNT(*) FROM blobs WHERE refcount > 0 AND state = 'present';");
    return {std::stoll(row.at(0).at(0)), std::stoll(row.at(0).at(1))};
}

// Drops what this version adds, leaving the file an earlier version would have written.
void makeEarlierVersion(MetaDb &db)
{
    RawDb raw(db);
    raw.exec("DROP TRIGGER blobs_figures_insert; DROP TRIGGER blobs_figures_delete; DROP TRIGGER blobs_figures_usage;"
             "DROP TRIGGER blobs_figures_access; DROP TABLE blob_usage; DROP TABLE blob_access;"
             "DROP TABLE blob_figures_rebuild;");
}

class Workload {
public:
    explicit Workload(unsigned seed) : _rng(seed) {}

    // One random write; returns what it did, for the failure message.
    std::string step(MetaDb &db)
    {
        const std::string user = kUsers[pick(kUsers.size())];
        const std::string hash = std::string(63, '0') + char('a' + pick(6));
        // Times go mostly forward, sometimes back (a clock set back).
        _now += std::int64_t(pick(5)) - 1;
        switch (pick(9)) {
        case 0:
        case 1:
        case 2:
            db.insertBlob(user, hash, std::int64_t(1 + pick(1000)), _now);
            return "insert " + user;
        case 3:
            db.touchBlob(user, hash, _now - std::int64_t(pick(3)));
            return "touch " + user;
        case 4:
        case 5:
            db.decrementRef(user, hash);
            return "decrement " + user;
        case 6: {
            // A collection pass in small steps, with an age cutoff or without.
            const std::int64_t ttl = pick(2);
            const std::int64_t cutoff = _now - std::int64_t(pick(20));
            const std::int64_t last = db.lastBlobRowid();
            std::int64_t after = 0;
            for (;;) {
                const auto s = db.collectGarbageStep(ttl, cutoff, after, last, 3, 2);
                after = s.nextRowid;
                if (s.done)
                    break;
            }
            return "collect";
        }
        case 7: {
            if (pick(4) == 0) {
                db.deleteUserBlobs(user);
                return "wipe " + user;
            }
            // A write whose transaction is rolled back leaves the figures as they were.
            MetaDb::Transaction tx(db);
            db.insertBlob(user, hash, 77, _now);
            db.decrementRef(kUsers[0], hash);
            return "rolled back";
        }
        default:
            db.markBlobPendingDelete(user, hash);
            return "release " + user;
        }
    }

private:
    unsigned pick(std::size_t n) { return unsigned(std::uniform_int_distribution<std::size_t>(0, n - 1)(_rng)); }
    std::mt19937 _rng;
    std::int64_t _now = 1'000'000;
};

}  // namespace

TEST(MetaDbFigures, KeptFiguresEqualTheSumsThroughRandomWrites)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        QTemporaryDir dir;
        auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
        EXPECT_FALSE(db->figuresPending());
        Workload work(seed);
        for (int i = 0; i < 400; ++i) {
            const std::string what = work.step(*db);
            ASSERT_EQ(answered(*db), scanned(*db)) << "after step " << i << ": " << what;
            ASSERT_EQ(db->globalUsage(), scannedTotal(*db)) << "after step " << i << ": " << what;
            if (i % 97 == 96) {  // what is on disk is what the next start reads
                await(db->close());
                db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
            }
        }
        await(db->close());
    }
}

// A folder of an earlier version: its figures are counted after opening, a few rows per step,
// while writes of every kind go on between the steps; at the end they are exact, also across a
// stop in the middle of the count.
TEST(MetaDbFigures, AnEarlierVersionsDatabaseIsCountedInStepsBetweenWrites)
{
    struct Case {
        unsigned seed;
        int rowsBefore;      // writes made by the "earlier version"
        bool stopHalfway;    // close and reopen in the middle of the count
    };
    const Case cases[] = {{11, 0, false}, {12, 60, false}, {13, 200, true}, {14, 200, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        QTemporaryDir dir;
        Workload work(c.seed);
        {
            auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
            for (int i = 0; i < c.rowsBefore; ++i)
                work.step(*db);
            makeEarlierVersion(*db);
            await(db->close());
        }
        auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
        const bool hadRows = RawDb(*db).integer("SELECT COUNT(*) FROM blobs;") > 0;
        EXPECT_EQ(db->figuresPending(), hadRows);
        int steps = 0;
        bool stopped = false;
        while (db->figuresPending()) {
            ASSERT_LT(++steps, 1000);
            work.step(*db);
            // Meanwhile the answers are the sums themselves.
            ASSERT_EQ(answered(*db), scanned(*db));
            db->rebuildFiguresStep(3);
            if (c.stopHalfway && !stopped && steps == 10) {
                stopped = true;
                await(db->close());
                db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
                EXPECT_TRUE(db->figuresPending()) << "the count goes on where it stopped";
            }
        }
        // The kept tables themselves, not the fallback, now hold the sums.
        for (int i = 0; i < 60; ++i) {
            const std::string what = work.step(*db);
            ASSERT_EQ(answered(*db), scanned(*db)) << "after " << what;
            ASSERT_EQ(db->globalUsage(), scannedTotal(*db));
        }
        await(db->close());
    }
}
