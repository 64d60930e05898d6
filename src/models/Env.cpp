/*
 * Turns environment text into 64-bit integers, strictly. Parsing strips the sign, checks the
 * digits, converts them as an unsigned magnitude and then applies the sign within range. The two
 * environment readers build on it, the second replacing an empty result with its default.
 */
#include "models/Env.h"

#include <charconv>
#include <cstdlib>

namespace nookbox {

std::optional<std::int64_t> parseInteger(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars alone would accept a leading "-" but not "+", and stop silently at junk.
    if (text.empty())
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Unsigned, because the magnitude of INT64_MIN, 9223372036854775808, is one more than
    // INT64_MAX and would not fit a signed value.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // After the digit check this catches numbers too large even for 64 unsigned bits.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1)
            return std::nullopt;
        // INT64_MIN is returned directly, since its magnitude cannot be negated as a signed value;
        // "-5" takes the other branch and gives -5.
        return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> envInteger(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // A variable set to empty text counts as malformed and gives nullopt, like an unset one.
    return parseInteger(value);
}

std::int64_t envInteger(const char *name, std::int64_t fallback)
{
    return envInteger(name).value_or(fallback);
}

}  // namespace nookbox
