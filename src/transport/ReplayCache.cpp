#include "transport/ReplayCache.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Log.h"
#include "storage/MetaDb.h"

namespace nookbox {

namespace {

// What has left the window is removed from the database this often.
constexpr int kPruneIntervalMs = 60'000;

}  // namespace

ReplayCache::ReplayCache(MetaDb &db, QObject *parent)
    : QObject(parent)
    , _db(db)
{
    _pruneTimer.setInterval(kPruneIntervalMs);
    connect(&_pruneTimer, &QTimer::timeout, this, &ReplayCache::_prune);
    _pruneTimer.start();
}

std::string ReplayCache::keyOf(const SignatureHeaders &headers)
{
    // A digest keeps every key small whatever the headers' lengths.
    const std::string text = headers.nodeId + '\n' + headers.pubkey + '\n' + headers.signature;
    return crypto::Sha256::hex(QByteArrayView(text.data(), qsizetype(text.size())));
}

bool ReplayCache::claim(const std::string &key)
{
    return _inProgress.insert(key).second;
}

void ReplayCache::release(const std::string &key)
{
    _inProgress.erase(key);
}

ReplayCache::Lookup ReplayCache::look(const std::string &userId, const std::string &signature, std::int64_t now)
{
    Lookup out;
    if (const auto answer = _db.findAnswer(userId, signature, now)) {
        // The retry of a request whose answer was lost finds the resource as the answer left it.
        if (_db.lastChange(userId, answer->resource, now) == answer->afterChange) {
            out.verdict = Verdict::repeatAnswered;
            out.status = answer->status;
            out.contentType = answer->contentType;
            out.body = answer->body;
        } else {
            out.verdict = Verdict::repeatConflict;
        }
        return out;
    }
    auto count = _counts.find(userId);
    if (count == _counts.end())
        count = _counts.emplace(userId, _db.countAnswers(userId, now)).first;
    if (count->second >= kMaxAnswersPerDevice)
        out.verdict = Verdict::deviceOverBound;
    return out;
}

void ReplayCache::remember(const std::string &userId, const std::string &signature, std::int64_t expiresAt,
                           const std::string &resource, int status, const std::string &contentType,
                           const std::string &body)
{
    if (body.size() > kMaxAnswerBytes || contentType.size() > kMaxAnswerBytes)
        return;
    try {
        _db.recordAnswer(userId, signature, expiresAt, MetaDb::StoredAnswer{status, contentType, body, resource, {}},
                         status >= 200 && status < 300);
        if (const auto it = _counts.find(userId); it != _counts.end())
            ++it->second;
    } catch (const std::exception &e) {
        // Not remembered: a repeat of it is done again (a full disk, a database opened again).
        qCWarning(logHttp, "cannot remember the answer of a signed request: %s", e.what());
    }
}

void ReplayCache::_prune()
{
    try {
        _db.pruneAnswers(nowSeconds());
        _counts.clear();  // counted again on the next request of each device
    } catch (const std::exception &e) {
        qCWarning(logHttp, "cannot forget old answers of signed requests: %s", e.what());
    }
}

}  // namespace nookbox
