#pragma once
// The JSON a device scans (QR code) or pastes to pair: code, node identity and how to reach it.

#include "pairing/HvnRelayReach.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nookbox {

class PairingPayload {
public:
    static std::string encode(const std::string &code, std::int64_t expiresAt, const std::string &fingerprint,
                              const std::vector<std::string> &lanAddresses, bool mdns, int port,
                              const std::optional<HvnRelayReach> &relay, const std::string &storagePubkey);
};

}  // namespace nookbox
