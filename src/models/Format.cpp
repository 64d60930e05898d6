/*
 * Turns numbers and keys into short display text. The size and count functions pick a unit or noun
 * from the number and then append it, with sizes sharing one rounding helper. Nothing is stored
 * between calls; only the time text depends on outside state, the local time zone.
 */
#include "models/Format.h"

#include "models/Text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace nookbox {

namespace {
// value with exactly `decimals` decimals, an exact half rounded up.
std::string fixed(double value, int decimals)
{
    const double scale = decimals == 1 ? 10.0 : 100.0;
    // Rounds before printing, because printf may send an exact half to the even digit: 1280 bytes
    // is 1.25 KB, 12.5 + 0.5 floors to 13, and the text is "1.3 KB".
    const double rounded = std::floor(value * scale + 0.5) / scale;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, rounded);
    return buf;
}
}  // namespace

std::string formatBytes(std::int64_t n)
{
    if (n < 1024)
        return std::to_string(n) + " B";
    if (n < 1048576)
        return fixed(double(n) / 1024.0, 1) + " KB";
    // The unit is chosen before rounding, so 1073741823 bytes reads "1024.0 MB" and not "1.00 GB".
    if (n < 1073741824)
        return fixed(double(n) / 1048576.0, 1) + " MB";
    return fixed(double(n) / 1073741824.0, 2) + " GB";
}

std::string formatTimestamp(std::int64_t unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    // Fails when the year does not fit the tm field; the plain number is shown then.
    if (!::localtime_r(&t, &local))
        return std::to_string(unixSeconds);
    char buf[64];
    // tm_mon counts from 0 and tm_year from 1900; the year is widened before the addition so that
    // it cannot overflow an int.
    std::snprintf(buf, sizeof buf, "%02d.%02d.%lld %02d:%02d", local.tm_mday, local.tm_mon + 1,
                  static_cast<long long>(local.tm_year) + 1900, local.tm_hour, local.tm_min);
    return buf;
}

std::string peerFingerprint(std::string_view keyText)
{
    const auto first = keyText.find(':');
    if (first == std::string_view::npos)
        return std::string(keyText);
    std::string_view piece = keyText.substr(first + 1);
    // Only the part up to the next colon is used, or the whole rest when there is none.
    piece = piece.substr(0, piece.find(':'));
    // Counted in characters, not bytes (Base64 is ASCII; anything else is cut on a character).
    std::size_t chars = 0, cut = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (isUtf8Lead(piece[i])) {
            // The start of the twelfth character is the cut: "ed25519:ABCDEFGHIJKLMN" becomes
            // "ABCDEFGHIJK…".
            if (chars == 11) {
                cut = i;
                break;
            }
            ++chars;
        }
    }
    // No twelfth character was found, so the piece is returned whole and without an ellipsis.
    if (cut == 0)
        return std::string(piece);
    return std::string(piece.substr(0, cut)) + "\u2026";
}

std::string countText(std::int64_t n, std::string_view one, std::string_view few, std::string_view many)
{
    // Negation is done unsigned, since negating INT64_MIN as a signed value would overflow.
    const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const std::uint64_t last = magnitude % 10;
    const std::uint64_t lastTwo = magnitude % 100;
    // The last digit decides, except for 11 to 14: 21 takes one and 22 takes few, but 11 and 112
    // (last two digits 12) take many.
    std::string_view noun = many;
    if (last == 1 && lastTwo != 11)
        noun = one;
    else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        noun = few;
    return std::to_string(n) + " " + std::string(noun);
}

std::string fileCountText(std::int64_t n)
{
    return countText(n, "файл", "файла", "файлов");
}

}  // namespace nookbox
