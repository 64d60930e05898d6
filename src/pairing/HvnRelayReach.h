#pragma once
// How a device reaches the node through the relay, as published in the pairing payload.

#include <string>

namespace nookbox {

struct HvnRelayReach {
    std::string discoveryUrl;
    std::string storageNodeId;
    std::string relayUrl;
    // {"discovery_url":...,"storage_node_id":...,"relay_url":...}
    std::string toJson() const;
};

}  // namespace nookbox
