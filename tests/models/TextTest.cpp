// The shared text rules: plain decimal numbers, blanks, ASCII case.
#include "models/Text.h"

#include <gtest/gtest.h>

using namespace nookbox;

// A leading zero does not mean octal: "0042" is 42. INT64_MAX is the largest value accepted, and
// one more gives nullopt instead of wrapping. Signs, blanks and exponents are refused rather than
// skipped, even in "-0".
TEST(Text, ParseUnsignedTakesDigitsOnly)
{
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
    // Carriage return and line feed count as blanks along with space and tab; text made only of
    // them becomes empty.
    EXPECT_EQ(trimBlanks(" \t bytes=0-1 \r\n"), "bytes=0-1");
    EXPECT_EQ(trimBlanks(" \t\r\n"), "");
    EXPECT_TRUE(iequals("Content-Length", "content-length"));
    // A text that matches only as far as the shorter one goes is not equal.
    EXPECT_FALSE(iequals("Content-Length", "Content-Lengt"));
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));  // only ASCII folds
    EXPECT_EQ(asciiLower("X-HVN-Node-Id"), "x-hvn-node-id");
    EXPECT_EQ(asciiUpper("get"), "GET");
}

TEST(Text, Utf8LengthCountsCharactersNotBytes)
{
    EXPECT_EQ(utf8Length(""), 0u);
    EXPECT_EQ(utf8Length("abc"), 3u);
    EXPECT_EQ(utf8Length("ключ"), 4u);       // two bytes each
    EXPECT_EQ(utf8Length("a\u20acb"), 3u);   // three bytes
    EXPECT_EQ(utf8Length("\U0001F600!"), 2u);  // four bytes
}

TEST(Text, EscapeControlsShowsWhatATerminalWouldActOn)
{
    // The explicit length 8 keeps the NUL inside the second text, which would otherwise end there.
    // Literals are split after some hex escapes because a following "a" or "2" would be read as
    // another hex digit. Among the invalid bytes are an overlong form (c0 80), a surrogate (ed a0
    // 80) and a sequence cut short (e2 80); each of their bytes is escaped singly, and the letters
    // between them survive.
    const struct {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text and other scripts", "Zo\xc3\xa9 \xd7\x98\xd7\x9c \xf0\x9f\x93\xb1", "Zo\xc3\xa9 \xd7\x98\xd7\x9c \xf0\x9f\x93\xb1"},
        {"C0 and DEL", std::string("a\x1b[1m\x00\n\x7f", 8), "a\\u001b[1m\\u0000\\u000a\\u007f"},
        {"C1 at both ends of its block", "\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
        {"just outside C1", "\xc2\xa0~", "\xc2\xa0~"},
        {"bidi marks, embeddings, overrides, isolates", "\xd8\x9c\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
         "\\u061c\\u200f\\u202a\\u202e\\u2066\\u2069"},
        {"joiner and neighbours are kept", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},
        {"bytes that are not UTF-8", "\xff" "a\xc0\x80" "b\xed\xa0\x80" "c\xe2\x80", "\\xffa\\xc0\\x80b\\xed\\xa0\\x80c\\xe2\\x80"},
        {"a lone C1 byte", "x\x9b" "2J", "x\\x9b2J"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeControls(c.text), c.shown) << c.what;
}
