/*
 * Byte-wise text helpers that ignore the locale. Case mapping touches ASCII letters only, so the
 * bytes of other UTF-8 characters pass through unchanged.
 */
#include "models/Text.h"

#include <charconv>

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
    // Adds 1 for each byte that starts a character: the two bytes C3 A9 count as one.
    for (char c : utf8)
        n += isUtf8Lead(c);
    return n;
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
    // from_chars would accept a leading minus for a signed type, so "-5" is turned away here.
    if (text.empty() || !isAsciiDigit(text.front()))
        return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value beyond int64 sets ec, and "12a" stops before the end; both give nullopt.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

}  // namespace nookbox
