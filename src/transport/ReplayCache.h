#pragma once
// The answers the node gave to signed requests that change something (PUT, DELETE, POST), kept
// by signature for as long as the signature is inside its time window. A request signed exactly
// like one already answered is either the device retrying after a lost answer or someone
// replaying what they overheard on the network: both get the first answer again, and nothing is
// done a second time. Bounded: at most kMaxEntries answers of at most kMaxAnswerBytes each (a
// few MB); the oldest go first.

#include "models/Records.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace nookbox {

class ReplayCache : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxAnswerBytes = 512;

    struct Answer {
        int status = 0;
        std::string contentType;
        std::string body;
    };
    enum class State {
        claimed,   // first seen: the caller does the request, then remember() or forget()
        pending,   // an earlier one is still being done: wait for settled(), then claim again
        answered,  // done before: give answer() again
    };

    explicit ReplayCache(QObject *parent = nullptr);

    // The key of a signed request: its signer and its signature.
    static std::string keyOf(const SignatureHeaders &headers);

    // Looks the key up and, when it is new, claims it until expiresAt (seconds since the epoch,
    // after which the signature is refused anyway). now drops what has expired.
    State claim(const std::string &key, std::int64_t expiresAt, std::int64_t now);
    // The answer of an answered key.
    const Answer *answer(const std::string &key) const;
    // The claimed request was answered so. An answer too large to keep is forgotten instead.
    void remember(const std::string &key, Answer answer);
    // The claimed request did not get an answer worth repeating (it failed): a repeat is done
    // again.
    void forget(const std::string &key);

    std::size_t size() const { return _entries.size(); }

Q_SIGNALS:
    // A claimed key was answered or forgotten.
    void settled();

private:
    struct Entry {
        std::int64_t expiresAt = 0;
        std::optional<Answer> answer;  // absent while pending
    };
    void _dropOld(std::int64_t now);

    std::unordered_map<std::string, Entry> _entries;
    // Keys in the order they were claimed; a key forgotten meanwhile is skipped.
    std::deque<std::string> _order;
};

}  // namespace nookbox
