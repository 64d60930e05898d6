/*
 * Issues pairing codes, trades a valid one for a stored peer, and counts wrong guesses. pair()
 * itself ignores those counts, so its caller asks isSourceRefused() and reports failures through
 * noteFailedAttempt(). Issuing a code resets them.
 */
#include "pairing/PairingManager.h"

#include "crypto/Crypto.h"
#include "storage/MetaDb.h"

#include <cstring>

namespace nookbox {

namespace {
// Uniform integer in [0, bound) from the secure generator (rejection sampling, no modulo bias).
std::uint32_t uniformBelow(std::uint32_t bound)
{
    // bound must not be zero. For 900000 the limit is 4294800000, an exact multiple; draws from
    // there up are repeated.
    const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
    for (;;) {
        const QByteArray r = crypto::randomBytes(4);
        std::uint32_t v = 0;
        std::memcpy(&v, r.constData(), 4);
        if (v < limit)
            return v % bound;
    }
}
}  // namespace

PairingManager::PairingManager(MetaDb &db, std::string storagePubkey)
    : _db(db)
    , _storagePubkey(std::move(storagePubkey))
{
}

PairCode PairingManager::issueCode()
{
    const std::string code = std::to_string(100000 + uniformBelow(900000));
    const std::int64_t expiresAt = _now() + kCodeLifetimeSeconds;
    _pending[code] = expiresAt;
    _failedSinceIssue = 0;
    _failedBySource.clear();
    _refusedRow.reset();
    _refusalSources.clear();
    _refusals = 0;
    _shutOut = 0;
    return PairCode{code, expiresAt};
}

PairResult PairingManager::pair(const std::string &code, const std::string &name, const std::string &userId,
                                const std::string &pubkey)
{
    const auto it = _pending.find(code);
    const std::int64_t now = _now();
    // The expiry second still counts: a code issued at 1000 works at 1300, not at 1301.
    if (it == _pending.end() || it->second < now)
        return PairBadCode{};
    // Spent before the write, so the code stays used even if that throws.
    _pending.erase(it);
    _db.upsertPeer(Peer{userId, pubkey, name, now, 0, false});
    return PairOk{_storagePubkey};
}

bool PairingManager::noteFailedAttempt(const std::string &source)
{
    // Equality counts a source once, at its tenth failure; an eleventh adds nothing.
    const bool shutOut = ++_failedBySource[source] == kMaxFailedPerSource;
    if (shutOut)
        ++_shutOut;
    if (++_failedSinceIssue >= kMaxFailedAttempts)
        _pending.clear();
    return shutOut && _shutOut == 1;
}

PairingManager::Refusals PairingManager::noteRefusal(const std::string &source)
{
    _refusalSources.insert(source);
    // Includes a source shut out by this attempt only if noteFailedAttempt() ran first.
    return Refusals{++_refusals, int(_refusalSources.size()), _shutOut};
}

bool PairingManager::isSourceRefused(const std::string &source) const
{
    const auto it = _failedBySource.find(source);
    return it != _failedBySource.end() && it->second >= kMaxFailedPerSource;
}

}  // namespace nookbox
