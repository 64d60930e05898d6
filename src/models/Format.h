#pragma once
// Short texts for stored numbers and keys, as the screens and the control CLI show them.

#include <cstdint>
#include <string>
#include <string_view>

namespace nookbox {

// "0 B", "1.5 KB", "1024.0 MB", "2.50 GB": powers of 1024, one decimal (two for GB), an exact
// half rounded up; no unit above GB.
std::string formatBytes(std::int64_t bytes);
// "dd.MM.yyyy HH:mm" in the local time zone.
std::string formatTimestamp(std::int64_t unixSeconds);
// The first 11 characters of the text after the first ":" of a key text, then "…" (a key
// without a colon stays as it is).
std::string peerFingerprint(std::string_view keyText);

}  // namespace nookbox
