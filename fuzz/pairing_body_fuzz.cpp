// The body of a pairing request, as the pair endpoint reads it before any code is checked.
//
// Properties: an accepted body has a six-digit code, an Ed25519 key in its canonical text form,
// a valid node id and a name of at most 128 UTF-16 code units without control characters or
// bidirectional controls; the accepted members written back as JSON (as the audit log and
// replies do with them) read back the same.

#include "FuzzCheck.h"

#include "crypto/Crypto.h"
#include "models/Identifiers.h"
#include "transport/PairingEndpoints.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <variant>

using nookbox::PairingEndpoints;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto read = PairingEndpoints::_readPairBody(std::string_view(reinterpret_cast<const char *>(data), size));
    const auto *body = std::get_if<PairingEndpoints::PairBody>(&read);
    if (!body)
        return 0;

    FUZZ_CHECK(body->code.size() == 6);
    FUZZ_CHECK(std::all_of(body->code.begin(), body->code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const auto key = nookbox::crypto::decodePublicKeyText(body->peerPubkey);
    FUZZ_CHECK(key && key->size() == 32);
    FUZZ_CHECK(body->peerPubkey == "ed25519:" + nookbox::crypto::base64Encode(*key));
    FUZZ_CHECK(nookbox::isValidNodeId(body->nodeId));
    const QString name = QString::fromStdString(body->name);
    FUZZ_CHECK(name.size() <= 128);
    FUZZ_CHECK(name.toStdString() == body->name);
    // No C0 or C1 control, no DEL, no bidirectional mark, embedding, override or isolate.
    FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x061C || u == 0x200E || u == 0x200F
               || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    }));

    const std::string again = nlohmann::ordered_json{{"code", body->code},
                                                     {"peer_pubkey", body->peerPubkey},
                                                     {"node_id", body->nodeId},
                                                     {"name", body->name}}
                                  .dump();
    const auto reread = PairingEndpoints::_readPairBody(again);
    const auto *same = std::get_if<PairingEndpoints::PairBody>(&reread);
    FUZZ_CHECK(same);
    FUZZ_CHECK(same->code == body->code && same->peerPubkey == body->peerPubkey && same->nodeId == body->nodeId
               && same->name == body->name);
    return 0;
}
