/*
 * Turns environment variables into trimmed relay and discovery settings; only a missing relay URL
 * stops the load, so other fields may be empty and callers check completeness before use.
 */
#include "net/HvnRelayEnvConfig.h"

#include <cstdlib>

namespace nookbox {

namespace {
std::string trimmedEnv(const char *name)
{
    const char *v = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable becomes empty,
    // just like a blank one.
    std::string s = v ? v : "";
    // Environment values: every C whitespace character counts, form feed and vertical tab too.
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    // For " ab " b is 1 and e is 3, giving "ab"; an all-blank value leaves b equal to e, giving an
    // empty string.
    return s.substr(b, e - b);
}
}  // namespace

std::optional<HvnRelayEnvConfig> HvnRelayEnvConfig::fromPlatform()
{
    HvnRelayEnvConfig c;
    c.relayUrl = trimmedEnv("HVN_RELAY_URL");
    if (c.relayUrl.empty())
        return std::nullopt;
    c.discoveryUrl = trimmedEnv("HVN_DISCOVERY_URL");
    c.storageNodeId = trimmedEnv("HVN_STORAGE_NODE_ID");
    c.discoveryNodeToken = trimmedEnv("HVN_DISCOVERY_NODE_TOKEN");
    return c;
}

std::optional<HvnRelayReach> HvnRelayEnvConfig::relayReach() const
{
    // Checks only the relay URL and node id, so the returned discoveryUrl can be empty.
    if (!isRelayComplete())
        return std::nullopt;
    return HvnRelayReach{discoveryUrl, storageNodeId, relayUrl};
}

}  // namespace nookbox
