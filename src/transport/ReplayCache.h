#pragma once
// The memory of signed requests that change something (PUT, DELETE, POST), per device, for as
// long as their signatures are inside the time window. A request signed exactly like one already
// answered is a device retrying after a lost answer, a device that sent the same request twice
// within one second of its clock (signatures carry whole seconds), or someone replaying what they
// overheard. It is answered with the first answer only while the resource it named is as that
// answer left it (the retry); once anything changed the resource since, it is refused with 409
// "repeated request" and nothing is done: a captured request can neither undo a later change nor
// be taken for done when it was not. The answers are kept in the database (they survive a
// restart or a port change); an exact repeat that arrives while the first is still being done
// waits for it (in memory).
//
// Bounded per device, so that one device's traffic never pushes another's out: a device with
// kMaxAnswersPerDevice answers inside the window is slowed (429) until older ones leave it,
// never forgotten.

#include "models/Records.h"

#include <QObject>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace nookbox {

class MetaDb;

class ReplayCache : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t kMaxAnswersPerDevice = 100'000;
    // Answers larger than this are not kept (those of the routes that change something are a
    // few dozen bytes); a repeat of such a request is done again.
    static constexpr std::size_t kMaxAnswerBytes = 512;

    explicit ReplayCache(MetaDb &db, QObject *parent = nullptr);

    // The key of a signed request in memory: its signer and its signature.
    static std::string keyOf(const SignatureHeaders &headers);

    // Whether a request with this key is being done right now; if not, the caller now is (until
    // release()).
    bool claim(const std::string &key);
    void release(const std::string &key);

    enum class Verdict { fresh, repeatAnswered, repeatConflict, deviceOverBound };
    struct Lookup {
        Verdict verdict = Verdict::fresh;
        int status = 0;
        std::string contentType;
        std::string body;
    };
    // What a request of this device, with this signature, on this resource is.
    Lookup look(const std::string &userId, const std::string &signature, std::int64_t now);
    // The request was answered so; changed: it changed the resource (a 2xx answer).
    void remember(const std::string &userId, const std::string &signature, std::int64_t expiresAt,
                  const std::string &resource, int status, const std::string &contentType, const std::string &body);

private:
    void _prune();

    MetaDb &_db;
    std::unordered_set<std::string> _inProgress;
    // Answers inside the window per device, counted once from the database and then kept.
    std::unordered_map<std::string, std::int64_t> _counts;
    QTimer _pruneTimer;
};

}  // namespace nookbox
