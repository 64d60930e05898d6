/*
 * Builds the pairing JSON from the inside out: the nested reach object first, then the outer
 * document that takes it over.
 */
#include "pairing/PairingPayload.h"

#include <nlohmann/json.hpp>

namespace nookbox {

std::string PairingPayload::encode(const std::string &code, std::int64_t expiresAt, const std::string &fingerprint,
                                   const std::vector<std::string> &lanAddresses, bool mdns, int port,
                                   const std::optional<HvnRelayReach> &relay, const std::string &storagePubkey)
{
    nlohmann::ordered_json reach;
    // Created as an array up front, so that an empty address list gives [] and not a missing key.
    reach["lan"] = nlohmann::ordered_json::array();
    for (const auto &a : lanAddresses)
        reach["lan"].push_back(a);
    reach["port"] = port;
    reach["mdns"] = mdns;
    // toJson() returns text; parsing it nests an object where assigning it would give a quoted
    // string. Without a relay the key is left out.
    if (relay)
        reach["relay"] = nlohmann::ordered_json::parse(relay->toJson());
    nlohmann::ordered_json j;
    j["v"] = 1;
    j["kind"] = "qor_hvn_pair";
    j["intent"] = "node";
    j["code"] = code;
    j["storage_pubkey"] = storagePubkey;
    j["fingerprint"] = fingerprint;
    j["expires_at"] = expiresAt;
    j["reach"] = std::move(reach);
    return j.dump();
}

}  // namespace nookbox
