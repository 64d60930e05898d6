// The path-token codec on its own: paths that come back unchanged from their token, and the
// lengths at which tokens and paths stop being accepted. (Tokens refused for what they hold are
// checked over HTTP in FileEndpointsTest, on every shared-file route.)

#include "transport/PathToken.h"

#include <gtest/gtest.h>

#include <string>

using namespace nookbox;

namespace {

std::string repeat(const std::string &part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

TEST(PathToken, PathsComeBackFromTheirTokens)
{
    const std::string paths[] = {
        "",                                      // "-"
        "a", "ab", "abc",                        // tokens of 2, 3 and 4 characters: padding completed
        "docs/a b+c%20&?.txt",
        "\xef\xbb\xbf" "bom.txt",                // a leading byte-order mark is part of the name
        "\xc3\xbc/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80",  // 2-, 3- and 4-byte UTF-8
        std::string(255, 'n'),                   // the longest component
    };
    for (const std::string &path : paths) {
        SCOPED_TRACE(path.substr(0, 40));
        const std::string token = pathtoken::encode(path);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(pathtoken::decode(token), path);
    }
    EXPECT_EQ(pathtoken::encode(""), "-");
}

TEST(PathToken, LimitsOnTheTokenAndOnThePath)
{
    // 500 two-byte characters in five components and four slashes: 1004 bytes.
    const std::string wide = repeat(repeat("\xc3\xa9", 100) + "/", 4) + repeat("\xc3\xa9", 100);
    const struct {
        const char *name;
        std::string path;
        bool accepted;
    } cases[] = {
        {"1024 characters", repeat("ab/", 341) + "c", true},
        {"1025 characters", repeat("ab/", 341) + "cd", false},
        {"1050 bytes: a token of 1400 characters", wide + "/" + std::string(45, 'x'), true},
        {"1051 bytes: a token of 1402 characters", wide + "/" + std::string(46, 'x'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathtoken::decode(pathtoken::encode(c.path)).has_value(), c.accepted);
    }
}

}  // namespace
