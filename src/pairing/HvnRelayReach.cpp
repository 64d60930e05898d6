/*
 * Serialises the three strings as one JSON object; ordered_json keeps the keys in insertion order.
 */
#include "pairing/HvnRelayReach.h"

#include <nlohmann/json.hpp>

namespace nookbox {

std::string HvnRelayReach::toJson() const
{
    nlohmann::ordered_json j;
    j["discovery_url"] = discoveryUrl;
    j["storage_node_id"] = storageNodeId;
    j["relay_url"] = relayUrl;
    return j.dump();
}

}  // namespace nookbox
