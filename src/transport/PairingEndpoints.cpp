#include "transport/PairingEndpoints.h"

#include "models/Identifiers.h"
#include "models/Text.h"

#include "models/Log.h"

#include "crypto/Crypto.h"
#include "pairing/PairingManager.h"
#include "storage/MetaDb.h"
#include "transport/JsonReply.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxKeyText = 64;
constexpr qsizetype kMaxName = 128;  // UTF-16 code units
constexpr const char *kInvalidJson = "invalid json";
constexpr const char *kInvalidPairing = "invalid pairing request";
constexpr const char *kBadCodeDetail = "invalid or expired code";

bool validCode(const ordered_json &v)
{
    if (!v.is_string())
        return false;
    const auto &s = v.get_ref<const std::string &>();
    return s.size() == 6 && std::all_of(s.begin(), s.end(), isAsciiDigit);
}

bool validNodeId(const ordered_json &v)
{
    return v.is_string() && isValidNodeId(v.get_ref<const std::string &>());
}

// The text is valid UTF-8 here (the JSON parser checked it); the length is judged on UTF-16 code
// units, as the devices count them. A name is shown in the window, the history and at terminals:
// no control (C0, DEL, C1) and no bidirectional control, which would make it look like another
// (all of them are single code units).
bool validName(const std::string &name)
{
    const QString text = QString::fromStdString(name);
    if (text.size() > kMaxName)
        return false;
    return std::none_of(text.begin(), text.end(), [](QChar c) { return isControlOrBidi(c.unicode()); });
}

}  // namespace

PairingEndpoints::PairingEndpoints(HvnServer &server, MetaDb &db, PairingManager &pairing)
    : _db(db)
    , _pairing(pairing)
{
    server.setRouteHandler(HvnRoute::pair, [this](HvnRequest &r) { return _handlePair(r); });
    server.setRouteHandler(HvnRoute::revoke, [this](HvnRequest &r) { return _handleRevoke(r); });
}

bool PairingEndpoints::_validEd25519PublicKey(std::string_view text)
{
    // The length check first: a long text is refused without decoding it.
    return text.size() <= kMaxKeyText && crypto::decodePublicKeyText(text).has_value();
}

void PairingEndpoints::_audit(AuditOp op, AuditResult result, const std::string &userId,
                              const std::string &detail)
{
    _db.appendAudit(op, result, userId, nowSeconds(), detail);
}

std::variant<PairingEndpoints::PairBody, PairingEndpoints::PairBodyError>
PairingEndpoints::_readPairBody(std::string_view body)
{
    // The parser rejects text that is not UTF-8.
    const ordered_json doc = ordered_json::parse(body.begin(), body.end(), nullptr, false);
    static constexpr std::string_view kKeys[] = {"code", "peer_pubkey", "node_id", "name"};
    if (doc.is_discarded() || !doc.is_object())
        return PairBodyError::invalidJson;
    for (const auto &item : doc.items()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), item.key()) == std::end(kKeys))
            return PairBodyError::invalidJson;
    }

    const auto field = [&](const char *key) { return doc.contains(key) ? doc.at(key) : ordered_json(); };
    const ordered_json code = field("code");
    const ordered_json pubkey = field("peer_pubkey");
    const ordered_json nodeId = field("node_id");
    ordered_json name = field("name");
    if (name.is_null())
        name = "";

    const bool valid = validCode(code) && pubkey.is_string()
                       && _validEd25519PublicKey(pubkey.get_ref<const std::string &>()) && validNodeId(nodeId)
                       && name.is_string() && validName(name.get_ref<const std::string &>());
    if (!valid)
        return PairBodyError::invalidPairing;
    return PairBody{code.get<std::string>(), pubkey.get<std::string>(), nodeId.get<std::string>(),
                    name.get<std::string>()};
}

QCoro::Task<void> PairingEndpoints::_handlePair(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    // The server has read the body within the default limit (413 beyond it).
    const QByteArray &bodyBytes = exchange.request().body();
    const auto read = _readPairBody(std::string_view(bodyBytes.constData(), std::size_t(bodyBytes.size())));
    if (const auto *error = std::get_if<PairBodyError>(&read)) {
        replyError(exchange, 400, "bad_request", *error == PairBodyError::invalidJson ? kInvalidJson : kInvalidPairing);
        co_return;
    }
    const PairBody &body = std::get<PairBody>(read);

    const std::string &user = body.nodeId;
    // A source that has used up its attempts in this code window is not even checked: its
    // next guess could otherwise still be right.
    const std::string &source = exchange.request().peerAddress();
    if (_pairing.isSourceRefused(source)) {
        _noteRefusal(user, source);
        replyError(exchange, 403, "bad_code", kBadCodeDetail);
        co_return;
    }
    const PairResult result = _pairing.pair(body.code, body.name, user, body.peerPubkey);
    if (const auto *ok = std::get_if<PairOk>(&result)) {
        _audit(AuditOp::pair, AuditResult::ok, user, body.name);
        QCoro::Task<void> flushed = _db.durable();
        co_await std::move(flushed);
        if (body.name.empty())
            qCInfo(logPairing, "paired device %s", user.c_str());
        else
            qCInfo(logPairing, "paired device %s (%s)", user.c_str(), body.name.c_str());
        replyJson(exchange, 200, ordered_json{{"storage_pubkey", ok->storagePubkey}});
        if (_onPaired)
            _onPaired(body.code, user, body.name);
        if (_onPeersChanged)
            _onPeersChanged();
        co_return;
    }
    // Guessing is bounded: per source address, and for all sources together. Relayed attempts
    // name no device's address: they count as one source of their own (HvnServer::kRelaySource),
    // apart from the programs on this computer.
    const bool shutOut = _pairing.noteFailedAttempt(source);
    _noteRefusal(user, source);
    replyError(exchange, 403, "bad_code", kBadCodeDetail);
    if (shutOut && _onShutOut)
        _onShutOut();
}

void PairingEndpoints::_noteRefusal(const std::string &user, const std::string &source)
{
    // Every refused attempt of a code window is counted on one row, so that a flood of wrong
    // codes, from one source or from many, cannot push the rows of real requests off the
    // history's pages. One wrong code reads as it always did; more say how many and from where.
    const PairingManager::Refusals refusals = _pairing.noteRefusal(source);
    const std::int64_t now = nowSeconds();
    std::string detail;
    if (refusals.attempts > 1) {
        detail = std::to_string(refusals.attempts) + " refused attempts from " + std::to_string(refusals.sources)
            + (refusals.sources == 1 ? " source" : " sources");
        if (refusals.shutOut > 0)
            detail += ", " + std::to_string(refusals.shutOut) + " shut out after too many wrong codes";
    }
    const auto row = _pairing.refusedRow();
    if (!row || !_db.repeatAudit(*row, now, detail))
        _pairing.setRefusedRow(_db.appendAudit(AuditOp::pair, AuditResult::badCode, user, now, detail));
}

QCoro::Task<void> PairingEndpoints::_handleRevoke(HvnRequest &request)
{
    // The route has authenticated the signer; the body is covered by the signature and ignored.
    const std::string user = request.signer->nodeId;
    {
        MetaDb::Transaction tx(_db);
        _db.revokePeer(user);
        _audit(AuditOp::revoke, AuditResult::ok, user, "self");
        qCInfo(logPairing).noquote() << "device" << QString::fromStdString(user) << "revoked itself";
        tx.commit();
    }
    QCoro::Task<void> flushed = _db.durable();
    co_await std::move(flushed);
    replyJson(*request.exchange, 200, ordered_json{{"ok", true}, {"revoked", user}});
    if (_onPeersChanged)
        _onPeersChanged();
    co_return;
}

}  // namespace nookbox
