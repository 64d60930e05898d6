/*
 * Converts between bytes and padded base64 through tables built at compile time, writing straight
 * into buffers the caller has sized. Pieces of a text are encoded one by one, and padding appears
 * only after a piece whose length is not a multiple of 3. For decoding, base64CanonicalSize gives
 * the size from the last group, base64DecodeGroups takes the unpadded groups before it and
 * base64DecodeLastGroup takes the end.
 */
#include "crypto/Base64Stream.h"

#include <array>
#include <cstring>

namespace nookbox::crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int16_t, 256> makeDecodeTable()
{
    std::array<std::int16_t, 256> t{};
    for (auto &v : t)
        v = 0x100;  // outside the alphabet: sets a bit no valid 6-bit value has
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = std::int16_t(i);
    return t;
}
constexpr std::array<std::int16_t, 256> kDecode = makeDecodeTable();

// Two characters for each 12-bit value: half the lookups of one per 6 bits.
constexpr std::array<char, 8192> makePairTable()
{
    std::array<char, 8192> t{};
    for (int v = 0; v < 4096; ++v) {
        t[std::size_t(2 * v)] = kAlphabet[v >> 6];
        t[std::size_t(2 * v + 1)] = kAlphabet[v & 63];
    }
    return t;
}
constexpr std::array<char, 8192> kPairs = makePairTable();

// Each character's 6 bits already in place within the 24-bit group, one table per position; a
// character outside the alphabet sets bit 31.
constexpr std::array<std::uint32_t, 256> makeShifted(int shift)
{
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[std::size_t(c)] = kDecode[std::size_t(c)] > 63 ? 0x80000000u : std::uint32_t(kDecode[std::size_t(c)]) << shift;
    return t;
}
constexpr std::array<std::uint32_t, 256> kD0 = makeShifted(18);
constexpr std::array<std::uint32_t, 256> kD1 = makeShifted(12);
constexpr std::array<std::uint32_t, 256> kD2 = makeShifted(6);
constexpr std::array<std::uint32_t, 256> kD3 = makeShifted(0);

}  // namespace

void base64EncodeInto(const unsigned char *in, std::size_t n, char *out)
{
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        // The bytes of "Man" give v = 0x4D616E: the upper 12 bits, 0x4D6, select "TW" and the
        // lower 12, 0x16E, select "Fu".
        std::memcpy(out, &kPairs[std::size_t(2 * (v >> 12))], 2);
        std::memcpy(out + 2, &kPairs[std::size_t(2 * (v & 0xFFF))], 2);
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest == 0)
        return;
    // The second byte is read only when it exists. Missing bits stay zero, as
    // base64DecodeLastGroup demands: the single byte 0x4D becomes "TQ==".
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
}

bool base64DecodeGroups(const char *in, std::size_t n, unsigned char *out)
{
    // Errors gather here and are tested once after the loop. Output is written even for bad
    // characters, so on false the caller must discard it.
    std::uint32_t bad = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const std::uint32_t v = kD0[s[i]] | kD1[s[i + 1]] | kD2[s[i + 2]] | kD3[s[i + 3]];
        bad |= v;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
    }
    return (bad & 0x80000000u) == 0;
}

int base64DecodeLastGroup(const char *group, unsigned char *out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(group);
    const int pad = s[3] == '=' ? (s[2] == '=' ? 2 : 1) : 0;
    const std::uint32_t a = kDecode[s[0]], b = kDecode[s[1]];
    // Padding counts as zero bits, while "=" in any other place looks up 0x100 and is refused:
    // "AB=C" and "A===" both give -1.
    const std::uint32_t c = pad == 2 ? 0 : kDecode[s[2]];
    const std::uint32_t d = pad >= 1 ? 0 : kDecode[s[3]];
    if ((a | b | c | d) & 0x100)
        return -1;
    // Bits below the padding must be zero, or the text would not re-encode to itself.
    if ((pad == 2 && (b & 0x0F)) || (pad == 1 && (c & 0x03)))
        return -1;
    // "TWE=" has c = 4, whose low two bits are zero, and yields 2 bytes; "TWF=" has c = 5 and does
    // not get this far.
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<unsigned char>(v >> 16);
    if (pad < 2)
        out[1] = static_cast<unsigned char>(v >> 8);
    if (pad < 1)
        out[2] = static_cast<unsigned char>(v);
    return 3 - pad;
}

std::int64_t base64CanonicalSize(const char *text, std::size_t n)
{
    if (n % 4 != 0)
        return -1;
    if (n == 0)
        return 0;
    unsigned char scratch[3];
    // Only the last four characters are read, and only the byte count is kept.
    const int last = base64DecodeLastGroup(text + n - 4, scratch);
    if (last < 0)
        return -1;
    // For n = 8 with one "=", this is (2 - 1) * 3 + 2 = 5.
    return std::int64_t(n / 4 - 1) * 3 + last;
}

}  // namespace nookbox::crypto
