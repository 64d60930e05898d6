#pragma once
// Integer settings read from the process environment.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nookbox {

// An optional "+" or "-" followed by one or more decimal digits, nothing else (no blanks, no
// fraction, no base prefix), within the range of a signed 64-bit integer; nullopt otherwise.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The variable read with parseInteger; nullopt when it is unset or not such an integer.
std::optional<std::int64_t> envInteger(const char *name);

// The same with a default for a missing or malformed value.
std::int64_t envInteger(const char *name, std::int64_t fallback);

}  // namespace nookbox
