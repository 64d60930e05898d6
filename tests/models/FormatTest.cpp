// Display texts: sizes, local times, short keys.
#include "models/Format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace nookbox;

// The time zone cases change the environment of the whole process, so the test must put TZ back
// before it ends.
TEST(Format, Table)
{
    // The unit is chosen before rounding: 1048575 / 1024 = 1023.999 prints as 1024.0 KB, not 1.0
    // MB. A half rounds up, so 1280 / 1024 = 1.25 gives 1.3. GB is the largest unit.
    const struct {
        std::int64_t bytes;
        const char *text;
    } sizes[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},           {1280, "1.3 KB"},
        {1536, "1.5 KB"},     {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"}, {2684354560, "2.50 GB"}, {1099511627776, "1024.00 GB"}, {-5, "-5 B"},
    };
    for (const auto &c : sizes)
        EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;

    const char *oldTz = std::getenv("TZ");
    // A copy, because setenv may invalidate the text that getenv returned.
    const std::string saved = oldTz ? oldTz : "";
    for (const auto &[tz, epoch, later] : {std::tuple{"UTC", "01.01.1970 00:00", "14.11.2023 22:13"},
                                           std::tuple{"Europe/Moscow", "01.01.1970 03:00", "15.11.2023 01:13"}}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        EXPECT_EQ(formatTimestamp(0), epoch) << tz;
        // 22:13:20 UTC plus Moscow's three hours passes midnight, so the date changes too.
        EXPECT_EQ(formatTimestamp(1700000000), later) << tz;
    }
    // An unset TZ and an empty one are different states.
    if (oldTz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // The part after the first colon, up to a second one, is cut after 11 characters; a text
    // without a colon comes back whole.
    const struct {
        const char *key;
        const char *text;
    } keys[] = {
        {"ed25519:AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/AbCdE=", "AbCdEfGhIjK\u2026"},
        {"no-colon-here", "no-colon-here"},
        {"ed25519:", ""},
        {"ed25519:short", "short"},
        {"ed25519:exactly11ch", "exactly11ch"},
        {"a:middle-piece-long:c", "middle-piec\u2026"},
        {"a:mid:c", "mid"},
    };
    for (const auto &c : keys)
        EXPECT_EQ(peerFingerprint(c.key), c.text) << c.key;
}

TEST(Format, RussianPluralOfCounts)
{
    // The last digit picks the form, but 11 to 14 are exceptions, also in 111.
    const struct {
        std::int64_t n;
        const char *text;
    } cases[] = {
        {0, "0 файлов"},   {1, "1 файл"},     {2, "2 файла"},     {4, "4 файла"},     {5, "5 файлов"},
        {11, "11 файлов"}, {12, "12 файлов"}, {14, "14 файлов"},  {21, "21 файл"},    {22, "22 файла"},
        {101, "101 файл"}, {111, "111 файлов"}, {112, "112 файлов"}, {1000001, "1000001 файл"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileCountText(c.n), c.text) << c.n;
    EXPECT_EQ(countText(3, "устройство", "устройства", "устройств"), "3 устройства");
}
