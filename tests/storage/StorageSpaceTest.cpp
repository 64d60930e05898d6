// The room uploads leave free, and the reserve file a full disk gives up.
#include "models/Errors.h"
#include "storage/StorageSpace.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nookbox;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

TEST(StorageSpace, UploadReserveIsTheLargerOf256MiBAndOnePercent)
{
    const struct {
        std::int64_t total;
        std::int64_t reserve;
    } cases[] = {
        {0, 256 * kMiB},
        {64 * kMiB, 256 * kMiB},        // a disk smaller than the reserve takes no upload at all
        {20 * kGiB, 256 * kMiB},        // 1 % is less
        {25 * kGiB, 256 * kMiB},        // 1 % is exactly 256 MiB
        {26 * kGiB, 26 * kGiB / 100},   // 1 % is more
        {4096 * kGiB, 4096 * kGiB / 100},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StorageSpace::defaultUploadReserve(c.total), c.reserve) << c.total;
}

TEST(StorageSpace, AnUploadMustLeaveTheReserveFree)
{
    QTemporaryDir dir;
    const auto figures = StorageSpace(dir.path()).figures();
    ASSERT_TRUE(figures);
    ASSERT_GT(figures->freeBytes, 4096);
    // The reserve set for a node (tests, small disks) replaces the default.
    const StorageSpace none(dir.path(), 0);
    EXPECT_TRUE(none.hasRoomFor(0));
    EXPECT_FALSE(none.hasRoomFor(figures->freeBytes + kGiB));
    const StorageSpace all(dir.path(), figures->freeBytes + kGiB);
    EXPECT_FALSE(all.hasRoomFor(0));
}

// A write that finds the disk full is done again once the reserve file is given up, and only then.
TEST(StorageSpace, WithRoomGivesUpTheReserveFileOnce)
{
    QTemporaryDir dir;
    StorageSpace space(dir.path());
    ASSERT_TRUE(space.keepReserveFile());
    EXPECT_EQ(QFileInfo(space.reserveFilePath()).size(), StorageSpace::kReserveFileSize);

    int calls = 0;
    EXPECT_EQ(space.withRoom([&] {
        if (++calls == 1)
            throw StorageFullError("disk full");
        return 7;
    }),
              7);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(QFileInfo::exists(space.reserveFilePath()));

    // Nothing left to give up: the failure reaches the caller after one try.
    calls = 0;
    EXPECT_THROW(space.withRoom([&] {
        ++calls;
        throw StorageFullError("disk full");
    }),
                 StorageFullError);
    EXPECT_EQ(calls, 1);

    // Made again when there is room, once.
    EXPECT_TRUE(space.keepReserveFile());
    EXPECT_TRUE(space.hasReserveFile());
}

}  // namespace
