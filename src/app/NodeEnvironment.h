#pragma once
// What a node takes from its process environment, read once by the host and handed to every
// node it assembles: garbage collection and reachability.

#include "net/HvnRelayEnvConfig.h"

#include <cstdint>
#include <optional>

namespace nookbox {

struct NodeEnvironment {
    // HVN_GC_TTL_DAYS: age limit of blobs nobody reads or writes; 0 (unset, not a number): none.
    std::int64_t gcTtlDays = 0;
    // HVN_GC_ON_START=1: one pass when the node starts listening.
    bool gcOnStart = false;
    // HVN_GC_INTERVAL_HOURS: hours between passes (default 24); 0 or less: none.
    std::int64_t gcIntervalHours = 24;
    // HVN_RELAY_URL and the rest; absent without a relay address.
    std::optional<HvnRelayEnvConfig> relay;

    static NodeEnvironment fromProcess();
};

}  // namespace nookbox
