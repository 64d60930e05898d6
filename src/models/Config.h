#pragma once
// The node's version, ports and request limits, its configuration record and its clock.

#include <cstdint>
#include <string>

namespace nookbox {

inline constexpr const char *kSoftwareVersion = "0.0.1";
inline constexpr const char *kDefaultBindHost = "0.0.0.0";
inline constexpr int kDefaultPort = 7345;
// The ports the node may be moved to: unprivileged ones.
inline constexpr int kMinPort = 1024;
inline constexpr int kMaxPort = 65535;
// The range as messages give it: "1024-65535".
std::string portRangeText();
// How far a signed request's timestamp may be from the node's clock, either way.
inline constexpr std::int64_t kClockSkewSeconds = 300;
// Request bodies: 64 KiB for every request, 512 MiB for uploads of blobs and shared files.
inline constexpr std::int64_t kSmallBodyLimit = 64 * 1024;
inline constexpr std::int64_t kUploadBodyLimit = 512ll * 1024 * 1024;

// Current wall-clock time in whole Unix seconds (milliseconds / 1000, truncated).
std::int64_t nowSeconds();

struct StorageConfig {
    std::string storagePath;
    int port = kDefaultPort;
    std::string bindHost = kDefaultBindHost;
    std::string version = kSoftwareVersion;
};

}  // namespace nookbox
