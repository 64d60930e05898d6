#pragma once
// The rules for the identifiers every part checks: a device's (or node's) id and an Ed25519
// public key written as text. One definition each, used by the request verifier, the pairing
// endpoint, the relay agent and the discovery registration alike.

#include <cstddef>
#include <string_view>

namespace nookbox {

// At most this many characters in a node id.
inline constexpr std::size_t kMaxNodeIdLength = 256;
// Public keys as text: this prefix, then the canonical padded base64 of the 32 key bytes.
inline constexpr std::string_view kPublicKeyPrefix = "ed25519:";

// 1 to 256 characters of A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool isValidNodeId(std::string_view id);

}  // namespace nookbox
