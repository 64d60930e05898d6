// The shared text rules: plain decimal numbers, blanks, ASCII case.
#include "models/Text.h"

#include <gtest/gtest.h>

using namespace nookbox;

TEST(Text, ParseUnsignedTakesDigitsOnly)
{
    // Leading zeros stay decimal, so "0042" is 42 and not octal. One above INT64_MAX gives nullopt
    // instead of wrapping, and signs or blanks are refused, not skipped.
    const struct {
        const char *text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0}, {"0042", 42}, {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt}, {"-0", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseUnsigned(c.text), c.value) << '"' << c.text << '"';
}

TEST(Text, BlanksAndCase)
{
    EXPECT_EQ(trimBlanks(" \t bytes=0-1 \r\n"), "bytes=0-1");
    // A text of blanks alone becomes empty.
    EXPECT_EQ(trimBlanks(" \t\r\n"), "");
    EXPECT_TRUE(iequals("Content-Length", "content-length"));
    // A text that is a prefix of the other is not equal to it.
    EXPECT_FALSE(iequals("Content-Length", "Content-Lengt"));
    // These are the UTF-8 bytes of Ä and ä.
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));  // only ASCII folds
    EXPECT_EQ(asciiLower("X-HVN-Node-Id"), "x-hvn-node-id");
    EXPECT_EQ(asciiUpper("get"), "GET");
}

TEST(Text, Utf8LengthCountsCharactersNotBytes)
{
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Length("abc"), 3u);
    // Eight bytes, four characters.
    EXPECT_EQ(utf8Length("ключ"), 4u);       // two bytes each
    EXPECT_EQ(utf8Length("a\u20acb"), 3u);   // three bytes
    // The emoji counts once, plus the "!".
    EXPECT_EQ(utf8Length("\U0001F600!"), 2u);  // four bytes
}
