#pragma once
// The pairing and revocation endpoints: a new device enrols with a code shown by the node, and a
// paired device withdraws itself.

#include "transport/HvnServer.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nookbox {

class MetaDb;
class PairingManager;

class PairingEndpoints {
public:
    // Registers the handlers on the server; the three objects must outlive this one.
    PairingEndpoints(HvnServer &server, MetaDb &db, PairingManager &pairing);

    // Called after a device paired or revoked itself.
    void setPeersChangedHandler(std::function<void()> handler) { _onPeersChanged = std::move(handler); }
    // A device paired with a code: the code it used, its id and the name it gave.
    using PairedHandler = std::function<void(const std::string &code, const std::string &nodeId, const std::string &name)>;
    void setPairedHandler(PairedHandler handler) { _onPaired = std::move(handler); }
    // Called when too many wrong codes shut out the first source of a code window.
    void setShutOutHandler(std::function<void()> handler) { _onShutOut = std::move(handler); }

    // "ed25519:" and the canonical padded standard Base64 of a 32-byte key, at most 64 characters.
    static bool _validEd25519PublicKey(std::string_view text);

    // The members of a pairing request's body, each checked.
    struct PairBody {
        std::string code;
        std::string peerPubkey;
        std::string nodeId;
        std::string name;  // "" when absent or null
    };
    // Why a body was refused: not a JSON object of known members only (invalidJson), or a
    // member that fails its check (invalidPairing).
    enum class PairBodyError { invalidJson, invalidPairing };
    static std::variant<PairBody, PairBodyError> _readPairBody(std::string_view body);

private:
    QCoro::Task<void> _handlePair(HvnRequest &request);
    QCoro::Task<void> _handleRevoke(HvnRequest &request);

    void _noteRefusal(const std::string &user, const std::string &source);
    void _audit(AuditOp op, AuditResult result, const std::string &userId,
                const std::string &detail = "");

    MetaDb &_db;
    PairingManager &_pairing;
    std::function<void()> _onPeersChanged;
    PairedHandler _onPaired;
    std::function<void()> _onShutOut;
};

}  // namespace nookbox
