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
// A count with its noun in the Russian plural form the number takes: "1 файл", "2 файла",
// "5 файлов", "11 файлов", "21 файл" (one, few, many are the noun's three forms, UTF-8).
std::string countText(std::int64_t n, std::string_view one, std::string_view few, std::string_view many);
// countText for stored files: "1 файл", "3 файла", "7 файлов".
std::string fileCountText(std::int64_t n);

}  // namespace nookbox
