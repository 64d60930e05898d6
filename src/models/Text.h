#pragma once
// Small text rules shared by the HTTP layer, the endpoints and the relay: ASCII case, blanks and
// plain decimal numbers. (Signed integers with an optional sign: parseInteger in models/Env.h.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nookbox {

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline char asciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string asciiLower(std::string s);
std::string asciiUpper(std::string s);
// ASCII case-insensitive comparison (header names, tokens).
bool iequals(std::string_view a, std::string_view b);
// The first byte of a character in UTF-8 (not a continuation byte).
inline bool isUtf8Lead(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}
// The number of characters (code points) of valid UTF-8 text.
std::size_t utf8Length(std::string_view utf8);
// Characters that a terminal or a text view acts on instead of showing them: the C0 and C1
// controls and DEL (U+009B alone starts a terminal command), and the bidirectional marks,
// embeddings, overrides and isolates, which reorder the text that follows.
bool isControlOrBidi(char32_t c);
// The text with each such character written visibly as \uXXXX, and each byte that is not part of
// valid UTF-8 as \xNN; everything else as it was. Inside a JSON document's text (where the C0
// controls are escaped already and every byte is UTF-8) the result is still the same document.
std::string escapeControls(std::string_view utf8);
// Without leading and trailing spaces, tabs, CRs and LFs.
std::string_view trimBlanks(std::string_view s);
// One or more decimal digits and nothing else (no sign, no blanks), within int64; nullopt
// otherwise.
std::optional<std::int64_t> parseUnsigned(std::string_view text);

}  // namespace nookbox
