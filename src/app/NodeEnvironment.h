#pragma once
// What a node takes from its process environment, read once by the host and handed to every
// node it assembles: garbage collection and reachability.

#include "net/HvnRelayEnvConfig.h"

#include <cstdint>
#include <optional>

namespace nookbox {

inline constexpr const char *kEnvDiskReserveBytes = "HVN_DISK_RESERVE_BYTES";

struct NodeEnvironment {
    // HVN_GC_TTL_DAYS: age limit of blobs nobody reads or writes; 0 (unset, not a number): none.
    std::int64_t gcTtlDays = 0;
    // HVN_GC_ON_START=1: one pass when the node starts listening.
    bool gcOnStart = false;
    // HVN_GC_INTERVAL_HOURS: hours between passes (default 24); 0 or less: none.
    std::int64_t gcIntervalHours = 24;
    // HVN_DISK_RESERVE_BYTES: the room every upload leaves free on the storage folder's file
    // system; absent (unset, not a number): the larger of 256 MiB and 1 % of its size.
    std::optional<std::int64_t> diskReserveBytes;
    // HVN_RELAY_URL and the rest; absent without a relay address.
    std::optional<HvnRelayEnvConfig> relay;

    static NodeEnvironment fromProcess();
};

}  // namespace nookbox
