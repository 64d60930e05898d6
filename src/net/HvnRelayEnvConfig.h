#pragma once
// Relay and discovery settings, read from the process environment each time they are needed.

#include "pairing/HvnRelayReach.h"

#include <optional>
#include <string>

namespace nookbox {

struct HvnRelayEnvConfig {
    std::string relayUrl;
    std::string discoveryUrl;
    std::string storageNodeId;
    std::string discoveryNodeToken;

    // Nothing when HVN_RELAY_URL is unset or blank.
    static std::optional<HvnRelayEnvConfig> fromPlatform();

    bool isRelayComplete() const { return !relayUrl.empty() && !storageNodeId.empty(); }
    bool isDiscoveryComplete() const
    {
        return isRelayComplete() && !discoveryUrl.empty() && !discoveryNodeToken.empty();
    }
    std::optional<HvnRelayReach> relayReach() const;
};

}  // namespace nookbox
