#include "crypto/Base64Stream.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NOOKBOX_BASE64_AVX2 1
#endif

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

#if NOOKBOX_BASE64_AVX2
// 24 bytes to 32 characters and 32 characters to 24 bytes per step, with AVX2 where the processor
// has it (bodies of tens of MiB pass through here on their way to and from the relay). Each
// 32-bit lane holds one group: its 3 bytes are spread over 4 bytes of 6 bits by shifts and
// multiplies, then mapped to characters with a table of offsets per range; decoding is the
// inverse, with the character checks made by two nibble tables whose bits meet only for
// characters outside the alphabet.
bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

__attribute__((target("avx2"))) inline __m256i encodeStep(__m256i in)
{
    // Lane 0 holds its 12 bytes at 4..15, lane 1 at 0..11: each group of 3 bytes a, b, c becomes
    // b, a, c, b, so that the 16-bit halves are a:b and b:c.
    in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11,
                                                 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(t1, t3);
    // 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/': the offset to add, chosen by range.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

// Encodes whole steps of 24 bytes; returns how many bytes it took (a multiple of 24, leaving at
// least 4 so that every load stays inside the input).
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char *in, std::size_t n, char *out)
{
    std::size_t i = 0;
    if (n < 32)
        return 0;
    // The first load skips 4 bytes before the input; later ones start 4 bytes back.
    __m256i v = _mm256_maskload_epi32(reinterpret_cast<const int *>(in - 4),
                                      _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
    for (;;) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encodeStep(v));
        out += 32;
        i += 24;
        if (i + 28 > n)
            break;
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i - 4));
    }
    return i;
}

// Decodes whole steps of 32 characters; returns how many it took, or SIZE_MAX when one of them is
// outside the alphabet.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const char *in, std::size_t n, unsigned char *out)
{
    const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                           0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                             -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                          9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask2F);
        const __m256i loNibbles = _mm256_and_si256(s, mask2F);
        const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
        const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
        if (!_mm256_testz_si256(lo, hi))
            return SIZE_MAX;
        const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, mask2F), hiNibbles));
        s = _mm256_add_epi8(s, roll);
        // Four 6-bit values to a 24-bit group per lane, then the groups' bytes packed together.
        const __m256i pairs = _mm256_maddubs_epi16(s, _mm256_set1_epi32(0x01400140));
        __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        groups = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(groups));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 16), _mm256_extracti128_si256(groups, 1));
        out += 24;
    }
    return i;
}
#endif

}  // namespace

void base64EncodeInto(const unsigned char *in, std::size_t n, char *out)
{
    std::size_t i = 0;
#if NOOKBOX_BASE64_AVX2
    if (haveAvx2()) {
        i = encodeAvx2(in, n, out);
        out += i / 3 * 4;
    }
#endif
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        std::memcpy(out, &kPairs[std::size_t(2 * (v >> 12))], 2);
        std::memcpy(out + 2, &kPairs[std::size_t(2 * (v & 0xFFF))], 2);
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest == 0)
        return;
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
}

bool base64DecodeGroups(const char *in, std::size_t n, unsigned char *out)
{
    std::uint32_t bad = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    std::size_t i = 0;
#if NOOKBOX_BASE64_AVX2
    if (haveAvx2()) {
        i = decodeAvx2(in, n, out);
        if (i == SIZE_MAX)
            return false;
        out += i / 4 * 3;
    }
#endif
    for (; i + 4 <= n; i += 4) {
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
