// The one definition of a node id and of a public key written as text.
#include "crypto/Crypto.h"
#include "models/Identifiers.h"

#include <gtest/gtest.h>

#include <string>

using namespace nookbox;

TEST(Identifiers, NodeIds)
{
    // 256 bytes is the longest id. The NUL case needs its explicit length of 5: built from the
    // plain literal, the string would end at "nul", which has only permitted characters.
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"phone-1", true},
        {"A.b_c:d-9", true},
        {std::string(256, 'x'), true},
        {std::string(257, 'x'), false},
        {"", false},
        {"with space", false},
        {"slash/no", false},
        {"ünï", false},
        {std::string("nul\0x", 5), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidNodeId(c.id), c.valid) << c.id;
}

TEST(Identifiers, PublicKeyText)
{
    const std::string canonical = "ed25519:" + crypto::base64Encode(QByteArray(32, '\x07'));
    EXPECT_EQ(crypto::decodePublicKeyText(canonical), QByteArray(32, '\x07'));
    // Each text breaks one rule. 31 bytes encode to 44 characters just as 32 do (with "==" for
    // "="), so the text's length cannot reveal the wrong size; the decoded bytes must be counted.
    const std::string rejected[] = {
        "ed25519:" + crypto::base64Encode(QByteArray(31, '\x07')),  // wrong length
        "ED25519:" + crypto::base64Encode(QByteArray(32, '\x07')),  // prefix is case-sensitive
        crypto::base64Encode(QByteArray(32, '\x07')),               // no prefix
        canonical.substr(0, canonical.size() - 1),                  // padding missing
        canonical + "\n",                                           // trailing byte
        "ed25519:",
    };
    // The prefix alone, with no key after it, is refused as well.
    for (const std::string &text : rejected)
        EXPECT_FALSE(crypto::decodePublicKeyText(text).has_value()) << text;
}
