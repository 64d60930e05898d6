/*
 * Implements the ASCII and UTF-8 text rules without any use of the locale. Case changes and
 * comparisons touch only ASCII letters and leave other bytes as they are. Escaping decodes
 * strictly, one sequence at a time, and asks isControlOrBidi about each decoded character, while
 * bytes that do not decode are written out singly.
 */
#include "models/Text.h"

#include <charconv>
#include <utility>

namespace nookbox {

std::string asciiLower(std::string s)
{
    for (char &c : s)
        c = asciiLowerChar(c);
    return s;
}

std::string asciiUpper(std::string s)
{
    for (char &c : s) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b)
{
    // Equal lengths also keep b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLowerChar(a[i]) != asciiLowerChar(b[i]))
            return false;
    }
    return true;
}

std::size_t utf8Length(std::string_view utf8)
{
    std::size_t n = 0;
    // Counts lead bytes only: "é" is two bytes, C3 A9, and adds one. The text is not checked for
    // validity.
    for (char c : utf8)
        n += isUtf8Lead(c);
    return n;
}

bool isControlOrBidi(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F
           || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

// The code point of the UTF-8 sequence at the start of s and its length in bytes; length 0 when
// it is not valid UTF-8 (truncated, overlong, a surrogate, beyond U+10FFFF).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s)
{
    // Reads without a bounds check: s must hold at least one byte, and the length test below comes
    // before any further byte is read.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest code point that needs this length. C0 AF would decode to 0x2F, below 0x80, and
    // is refused as overlong.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return {0, 0};
    }
    if (s.size() < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
        c = (c << 6) | (byte(i) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {0, 0};
    return {c, length};
}

}  // namespace

std::string escapeControls(std::string_view utf8)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    while (!utf8.empty()) {
        const auto [c, length] = decodeUtf8(utf8);
        if (length == 0) {
            const auto b = static_cast<unsigned char>(utf8.front());
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            // Only one byte is skipped, so a valid character right after a broken lead byte is
            // still decoded.
            utf8.remove_prefix(1);
            continue;
        }
        if (isControlOrBidi(c)) {
            out += "\\u";
            // Four digits are enough, since the highest character isControlOrBidi accepts is
            // U+2069.
            for (int shift = 12; shift >= 0; shift -= 4)
                out += kHex[(c >> shift) & 0xF];
        } else {
            out.append(utf8.substr(0, length));
        }
        utf8.remove_prefix(length);
    }
    return out;
}

std::string_view trimBlanks(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<std::int64_t> parseUnsigned(std::string_view text)
{
    // from_chars would take a leading minus for a signed type; requiring a digit first refuses
    // "-5".
    if (text.empty() || !isAsciiDigit(text.front()))
        return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The error code catches values beyond int64, the end position catches trailing text as in
    // "12a".
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

}  // namespace nookbox
