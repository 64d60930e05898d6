/*
 * Checks the hashing, signing, encryption and Base64 code against published vectors, round trips
 * and deliberately damaged input, then pins the exact text of a few record and error types. Binary
 * values are written as hex, going through unhex on the way in and hexOf on the way out, so a
 * mismatch prints readable text. The tests share no mutable state and need no particular order.
 * Random bytes appear only where the expected result is computed from them or is a refusal.
 */
#include "crypto/Base64Stream.h"
#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "models/Records.h"

#include <gtest/gtest.h>

using namespace nookbox;
using namespace nookbox::crypto;

namespace {
// QByteArray::fromHex skips characters that are not hex digits, so a typo in a vector gives
// shorter data instead of an error here.
QByteArray unhex(const char *h)
{
    return QByteArray::fromHex(QByteArray(h));
}
std::string hexOf(const QByteArray &b)
{
    return toHex(b);
}
}  // namespace

struct Rfc8032Vector {
    // The 32-byte seed that fromSeed takes, not the longer private scalar and prefix that Ed25519
    // expands from it.
    const char *secret;
    const char *pub;
    const char *message;
    const char *signature;
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
static const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors)
{
    for (const auto &v : kRfc8032) {
        SCOPED_TRACE(v.secret);
        const auto kp = Ed25519KeyPair::fromSeed(unhex(v.secret));
        EXPECT_EQ(hexOf(kp.publicKey()), v.pub);
        const QByteArray msg = unhex(v.message);
        const QByteArray sig = kp.sign(msg);
        // Ed25519 signing is deterministic, which is why the signature can be compared byte for
        // byte with the published one.
        EXPECT_EQ(hexOf(sig), v.signature);
        EXPECT_TRUE(ed25519Verify(unhex(v.pub), msg, unhex(v.signature)));
        // Any change of message, signature or key is refused.
        QByteArray badSig = unhex(v.signature);
        // Flips the lowest bit of one byte in the first half of the signature. The XOR yields an
        // int, hence the cast back to char.
        badSig[10] = static_cast<char>(badSig[10] ^ 1);
        EXPECT_FALSE(ed25519Verify(unhex(v.pub), msg, badSig));
        EXPECT_FALSE(ed25519Verify(unhex(v.pub), msg + "x", unhex(v.signature)));
        // One byte short of the 64 a signature has: the length alone must lead to a refusal, not
        // to a read past the end.
        EXPECT_FALSE(ed25519Verify(unhex(v.pub), msg, unhex(v.signature).left(63)));
    }
}

TEST(Sha256, KnownDigestsAndStreaming)
{
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Streaming in uneven pieces gives the one-shot digest.
    QByteArray big(1'000'003, '\0');
    // The largest value, 1,000,002 * 31 + 7 = 31,000,069, fits an int; the cast keeps its low
    // byte. The bytes start 7, 38, 69, so misplaced or dropped pieces change the digest.
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + 7);
    Sha256 h;
    for (qsizetype off = 0; off < big.size();) {
        // Offsets 0, 1, 3, 7 give pieces of 1, 2, 4, 8 bytes, so pieces start off SHA-256's
        // 64-byte block boundaries. The 1 + keeps a piece from being empty, which would loop
        // forever, and std::min trims the last one to what is left.
        const qsizetype n = std::min<qsizetype>(big.size() - off, 1 + (off % 65537));
        h.update(big.constData() + off, static_cast<std::size_t>(n));
        off += n;
    }
    EXPECT_EQ(h.finishHex(), Sha256::hex(big));
}

TEST(AesGcm, RoundTripAndTamper)
{
    const QByteArray key = randomBytes(32);
    const QByteArray nonce = randomBytes(12);
    const QByteArray plain = "attack at dawn";
    const auto sealed = aesgcm::encrypt(key, nonce, plain);
    // GCM does not pad: 14 bytes in, 14 bytes out, with the 16-byte tag kept apart from the
    // ciphertext.
    EXPECT_EQ(sealed.ciphertext.size(), plain.size());
    EXPECT_EQ(sealed.tag.size(), 16);
    EXPECT_EQ(aesgcm::decrypt(key, nonce, sealed.ciphertext, sealed.tag), plain);

    // Damages a copy, so that the wrong-key check below still gets the intact ciphertext and fails
    // for the key alone.
    QByteArray ct = sealed.ciphertext;
    ct[0] = static_cast<char>(ct[0] ^ 1);
    EXPECT_THROW(aesgcm::decrypt(key, nonce, ct, sealed.tag), CryptoError);
    EXPECT_THROW(aesgcm::decrypt(randomBytes(32), nonce, sealed.ciphertext, sealed.tag), CryptoError);
    // 16 bytes would be a proper AES-128 key, but encrypt must refuse it rather than quietly
    // switch to the smaller key size.
    EXPECT_THROW(aesgcm::encrypt(key.left(16), nonce, plain), CryptoError);
}

TEST(AesGcm, NistVectorWithEmptyAad)
{
    // NIST GCM test case 14 (AES-256, zero key, zero IV, one zero block).
    const QByteArray key(32, '\0');
    const QByteArray nonce(12, '\0');
    const auto sealed = aesgcm::encrypt(key, nonce, QByteArray(16, '\0'));
    EXPECT_EQ(hexOf(sealed.ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    // encrypt has no parameter for associated data, and the published tag is for none, so mixing
    // anything extra into the tag would show here.
    EXPECT_EQ(hexOf(sealed.tag), "d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Base64, StrictCanonicalForms)
{
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    // The bits of fb ff split into 62, 63 and 60, which are '-', '_' and '8'; the URL-safe form
    // leaves out the padding.
    EXPECT_EQ(base64UrlEncode(unhex("fbff")), "-_8");

    struct Case {
        const char *text;
        bool ok;
    };
    // "Zg==" and "Zh==" differ only in four unused bits and would both give "f" in a lenient
    // decoder. Refusing the second leaves one accepted text per byte string.
    const Case standard[] = {
        {"Zg==", true}, {"Zm8=", true}, {"Zm9v", true}, {"", true},
        {"Zg", false},      // padding missing
        {"Zh==", false},    // non-zero trailing bits: not canonical
        {"Zm8", false},     // padding missing
        {"Zg=", false},     // wrong length
        {"Z-8=", false},    // URL-safe alphabet
        {"Zm 9v", false},   // blank
        {"Zm9v\n", false},  // line break
        {"====", false},
    };
    for (const auto &c : standard) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64DecodeStrict(c.text).has_value(), c.ok);
    }
    EXPECT_EQ(*base64UrlDecodeStrict("-_8"), unhex("fbff"));
    EXPECT_FALSE(base64UrlDecodeStrict("-_8=").has_value());
    EXPECT_FALSE(base64UrlDecodeStrict("+/8").has_value());

    const QByteArray key = randomBytes(32);
    EXPECT_EQ(*base64DecodeStrict(base64Encode(key)), key);
    // 32 bytes make ten full groups and two bytes over: 11 groups of 4 characters, the last ending
    // in one '='.
    EXPECT_EQ(base64Encode(key).size(), 44u);
}

// The piecewise encoder and decoder take whole 24-byte / 32-character steps at a time where the
// processor allows and groups one by one for the rest: every length and alignment around the step
// sizes must give Qt's text, and a character outside the alphabet anywhere must be caught.
TEST(Base64, PiecewiseMatchesWholeTextAtEveryLengthAndCatchesEveryBadCharacter)
{
    const QByteArray random = randomBytes(700);
    for (int n = 0; n <= 200; ++n) {
        for (int offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " offset=" << offset);
            // Shifting the start by 0 to 3 bytes varies the alignment. The furthest read ends at
            // byte 203, well inside the 700.
            const auto *in = reinterpret_cast<const unsigned char *>(random.constData()) + offset;
            const QByteArray bytes(reinterpret_cast<const char *>(in), n);
            const QByteArray expected = bytes.toBase64();
            // One spare byte behind the text serves as a guard; '#' is outside the Base64
            // alphabet, so an overrun by text or padding changes it.
            QByteArray out(expected.size() + 1, '#');
            base64EncodeInto(in, std::size_t(n), out.data());
            EXPECT_EQ(out.left(expected.size()), expected);
            EXPECT_EQ(out.back(), '#');  // nothing written past the text

            // base64DecodeGroups gets no padded group: for n = 200 that is 66 groups, 264 of the
            // 268 characters, giving 198 bytes. Below n = 3 it gets zero groups and must succeed
            // without writing.
            const qsizetype whole = n / 3;  // groups without padding
            QByteArray decoded(whole * 3 + 1, '#');
            ASSERT_TRUE(base64DecodeGroups(expected.constData(), std::size_t(whole * 4),
                                           reinterpret_cast<unsigned char *>(decoded.data())));
            EXPECT_EQ(decoded.left(whole * 3), bytes.left(whole * 3));
            EXPECT_EQ(decoded.back(), '#');
        }
    }

    // 96 characters are three 32-character steps, so the loop below puts the bad character at each
    // position of a step.
    const QByteArray text = QByteArray(randomBytes(72)).toBase64();  // 96 characters, no padding
    ASSERT_EQ(text.size(), 96);
    unsigned char out[72];
    for (int c = 0; c < 256; ++c) {
        // '=' counts as invalid here, since this function takes only unpadded groups. Values from
        // 128 up are included to catch a table lookup with a negative char.
        const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        for (int pos = 0; pos < text.size(); ++pos) {
            QByteArray bad = text;
            bad[pos] = char(c);
            if (base64DecodeGroups(bad.constData(), std::size_t(bad.size()), out) != valid)
                ADD_FAILURE() << "character " << c << " at " << pos << " taken as " << (valid ? "invalid" : "valid");
        }
    }
}

TEST(Records, TextForms)
{
    EXPECT_EQ(Usage{}.toJson(), R"({"used_bytes":0,"used_files":0,"quota_bytes":0})");
    // Three different numbers, so that swapped fields show; the initializer order is bytes, files,
    // quota.
    EXPECT_EQ((Usage{5, 2, 100}).toJson(), R"({"used_bytes":5,"used_files":2,"quota_bytes":100})");
    const std::string a(64, 'a'), b(64, 'b');
    EXPECT_EQ(std::string(IntegrityError(a, b).what()), "IntegrityError(expected=" + a + ", actual=" + b + ")");
    EXPECT_STREQ(InvalidAddressError("bad hash").what(), "InvalidAddressError(bad hash)");
    EXPECT_EQ(toString(AuthResult::badTimestamp), "badTimestamp");
    EXPECT_EQ(toString(AuthResult::notPaired), "notPaired");
}
