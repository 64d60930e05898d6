/*
 * Tracks signed requests from claim to answer in a map, with a queue of keys in claim order that
 * decides what goes first. claim makes room before it looks a key up. Whoever is told claimed must
 * end with remember or forget, since others with that key get pending until then.
 */
#include "transport/ReplayCache.h"

#include "crypto/Crypto.h"

namespace nookbox {

ReplayCache::ReplayCache(QObject *parent)
    : QObject(parent)
{
}

std::string ReplayCache::keyOf(const SignatureHeaders &headers)
{
    // A digest keeps every key small whatever the headers' lengths.
    const std::string text = headers.nodeId + '\n' + headers.pubkey + '\n' + headers.signature;
    return crypto::Sha256::hex(QByteArrayView(text.data(), qsizetype(text.size())));
}

void ReplayCache::_dropOld(std::int64_t now)
{
    // Forgotten keys stay in the order until they reach its front; it too is bounded.
    while (!_order.empty()) {
        const auto it = _entries.find(_order.front());
        if (it != _entries.end()) {
            // Stops at a key still in time only if claim has room for one more: with 4096 entries
            // the front goes even unexpired, leaving 4095.
            if (_entries.size() < kMaxEntries && _order.size() < 2 * kMaxEntries && it->second.expiresAt >= now)
                break;
            _entries.erase(it);
        }
        _order.pop_front();
    }
}

ReplayCache::State ReplayCache::claim(const std::string &key, std::int64_t expiresAt, std::int64_t now)
{
    _dropOld(now);
    const auto it = _entries.find(key);
    if (it != _entries.end())
        return it->second.answer ? State::answered : State::pending;
    _entries.emplace(key, Entry{expiresAt, std::nullopt});
    _order.push_back(key);
    return State::claimed;
}

const ReplayCache::Answer *ReplayCache::answer(const std::string &key) const
{
    const auto it = _entries.find(key);
    // Points into the map, so it holds only until the entry is erased, which a later claim may do.
    return it != _entries.end() && it->second.answer ? &*it->second.answer : nullptr;
}

void ReplayCache::remember(const std::string &key, Answer answer)
{
    const auto it = _entries.find(key);
    if (it == _entries.end())
        return;  // dropped meanwhile to make room: nothing to repeat
    if (answer.body.size() + answer.contentType.size() > kMaxAnswerBytes)
        _entries.erase(it);
    else
        it->second.answer = std::move(answer);
    Q_EMIT settled();
}

void ReplayCache::forget(const std::string &key)
{
    _entries.erase(key);
    // The signal names no key, so a waiter learns how its own stands only by claiming again.
    Q_EMIT settled();
}

}  // namespace nookbox
