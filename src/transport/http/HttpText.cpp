/*
 * Cuts up and checks the text of HTTP messages, keeping no state between calls. splitTarget
 * returns views into the caller's string, which must outlive them, while percentDecode builds a
 * new one. Splitting works on the undecoded target, so an escaped "?" (%3F) stays in the path.
 */
#include "transport/http/HttpText.h"

#include <cstring>

namespace nookbox::http {

namespace {

int hexValue(char c)
{
    if (isAsciiDigit(c))
        return c - '0';
    const char lower = asciiLowerChar(c);
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

}  // namespace

TargetParts splitTarget(std::string_view target)
{
    std::string_view rest = target;
    if (!rest.empty() && rest.front() != '/') {
        // Absolute form: skip "scheme://authority".
        const auto scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            const auto slash = rest.find_first_of("/?#", scheme + 3);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
    }
    // Cut before looking for "?", so "/a#b?c" has no query.
    const auto fragment = rest.find('#');
    if (fragment != std::string_view::npos)
        rest = rest.substr(0, fragment);
    const auto q = rest.find('?');
    if (q == std::string_view::npos)
        return {rest, {}};
    return {rest.substr(0, q), rest.substr(q + 1)};
}

std::string percentDecode(std::string_view text, bool formEncoding)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A"; output is never rescanned, so "%2541" ends as
                // "%41".
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (formEncoding && c == '+') ? ' ' : c;
    }
    return out;
}

bool isTokenChar(unsigned char c)
{
    if (isAsciiDigit(char(c)))
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    // strchr also matches the terminating NUL, hence the zero test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isValidHeaderName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (c <= ' ' || c == ':' || c == 127)
            return false;
    }
    return true;
}

bool isValidHeaderValue(std::string_view value)
{
    // The explicit length 3 keeps the NUL in the set.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace nookbox::http
