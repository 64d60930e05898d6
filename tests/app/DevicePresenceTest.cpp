// When devices were last heard from: every request counts at once in memory, the database is
// written at most once a minute per device, and what is left is written before the node closes.
#include "app/DevicePresence.h"
#include "storage/MetaDb.h"
#include "support/Await.h"
#include "support/TestExecutor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nookbox;
using nookbox::test::await;

namespace {

std::optional<std::int64_t> stored(MetaDb &db, const std::string &userId)
{
    for (const Peer &p : db.listPeers())
        if (p.userUuid == userId)
            return p.lastSeen;
    return std::nullopt;
}

}  // namespace

TEST(DevicePresence, WritesAtMostOnceAMinuteAndFlushesTheRest)
{
    QTemporaryDir dir;
    auto db = await(MetaDb::open(dir.path(), std::nullopt, nookbox::test::executor()));
    db->upsertPeer(Peer{"phone", "ed25519:key", "Phone", 1000, 0, false});
    std::int64_t now = 2000;
    DevicePresence presence(*db, [&] { return now; });
    EXPECT_EQ(presence.lastSeen("phone", stored(*db, "phone")), std::nullopt);

    const struct {
        std::int64_t at;
        std::int64_t inMemory;
        std::int64_t written;
    } steps[] = {
        {2000, 2000, 2000},  // the first request of a run is written at once
        {2030, 2030, 2000},  // within the minute: memory only
        {2059, 2059, 2000},
        {2060, 2060, 2060},  // a minute after the last write
        {2061, 2061, 2060},
    };
    for (const auto &s : steps) {
        now = s.at;
        presence.seen("phone");
        EXPECT_EQ(stored(*db, "phone"), s.written) << s.at;
        EXPECT_EQ(presence.lastSeen("phone", stored(*db, "phone")), s.inMemory) << s.at;
    }
    presence.flush();
    EXPECT_EQ(stored(*db, "phone"), 2061);

    // A stored time newer than this run's (a clock that went back) is kept.
    now = 1500;
    DevicePresence later(*db, [&] { return now; });
    later.seen("phone");
    EXPECT_EQ(stored(*db, "phone"), 2061);
    EXPECT_EQ(later.lastSeen("phone", stored(*db, "phone")), 2061);
    await(db->close());
}
