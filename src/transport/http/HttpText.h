#pragma once
// The text rules of HTTP/1.1 that the server, the endpoints and the signature check share:
// request targets split into path and query, percent decoding, tokens and header values, and
// (from models/Text.h) ASCII case-insensitive comparison.

#include "models/Text.h"

#include <string>
#include <string_view>

namespace nookbox::http {

using nookbox::iequals;

// The path and query of a request target as they appear in it (nothing decoded). An
// absolute-form target ("http://host/p?q") gives its path part; the query excludes the "?".
struct TargetParts {
    std::string_view path;
    std::string_view query;
};
TargetParts splitTarget(std::string_view target);

// Percent-decodes text; an escape that is not "%" followed by two hex digits stays as it is.
// formEncoding: "+" also stands for a space (query strings).
std::string percentDecode(std::string_view text, bool formEncoding = false);

// A character a token may hold (tchar of RFC 9110): header names and methods are tokens.
bool isTokenChar(unsigned char c);

// The blanks around a header value: spaces and tabs (optional whitespace), nothing else.
inline bool isHeaderBlank(char c) { return c == ' ' || c == '\t'; }

// Texts a response may carry in its head. A valid name is a non-empty run of visible
// characters other than ":"; a valid value holds no line break and no NUL, so no handler text
// can split a response.
bool isValidHeaderName(std::string_view name);
bool isValidHeaderValue(std::string_view value);

}  // namespace nookbox::http
