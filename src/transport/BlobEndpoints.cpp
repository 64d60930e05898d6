#include "transport/BlobEndpoints.h"

#include "models/Log.h"
#include "models/Records.h"
#include "models/Text.h"

#include "storage/BlobLedger.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "storage/StorageSpace.h"
#include "transport/JsonReply.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

constexpr const char *kOctetStream = "application/octet-stream";

}  // namespace

BlobEndpoints::BlobEndpoints(HvnServer &server, MetaDb &db, BlobStore &blobStore)
    : _db(db)
    , _blobStore(blobStore)
    , _ledger(db, blobStore)
{
    // The handlers capture this, so the object must stay in place for as long as the server can
    // dispatch to them.
    server.setRouteHandler(HvnRoute::putBlob, [this](HvnRequest &r) { return _handlePut(r); });
    server.setRouteHandler(HvnRoute::getBlob, [this](HvnRequest &r) { return _handleGetBlob(r); });
    server.setRouteHandler(HvnRoute::deleteBlob, [this](HvnRequest &r) { return _handleDelete(r); });
    server.setRouteHandler(HvnRoute::stat, [this](HvnRequest &r) { return _handleStat(r); });
    server.setRouteHandler(HvnRoute::usage, [this](HvnRequest &r) { return _handleUsage(r); });
}

void BlobEndpoints::_audit(AuditOp op, AuditResult result, const std::string &userId,
                           const std::optional<std::string> &hash, std::int64_t size, const std::string &detail)
{
    _db.appendAudit(op, result, userId, nowSeconds(), detail, hash, size);
}

QCoro::Task<void> BlobEndpoints::_handlePut(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    http::HttpRequest &http = exchange.request();
    const std::string &user = request.userId;
    const std::string &hash = request.hash;
    BlobLedger::Admission admission;
    try {
        admission = _ledger.admit(user, hash, http.bodyLength());
    } catch (const InvalidAddressError &e) {
        replyError(exchange, 400, "bad_request", e.detail());
        co_return;
    }
    switch (admission.kind) {
    case BlobLedger::Admission::Kind::alreadyStored: {
        // The body is neither hashed again nor kept; the new reference is on disk before the answer.
        QCoro::Task<void> flushed = _db.durable();
        co_await std::move(flushed);
        replyJson(exchange, 200, ordered_json{{"ok", true}, {"size", admission.size}});
        co_return;
    }
    case BlobLedger::Admission::Kind::quotaExceeded:
        replyError(exchange, 413, "quota_exceeded", BlobLedger::kQuotaDetail);
        co_return;
    case BlobLedger::Admission::Kind::store:
        break;
    }

    ReceivedBody body;
    body.size = http.bodyLength();
    body.sha256Hex = http.bodySha256();
    if (auto spooled = http.takeBodyFile()) {
        // A body that will be kept is flushed here, off the event loop, where a failure of the
        // flushes that ran while it arrived is also reported; the store need not flush it again.
        if (body.sha256Hex == hash) {
            co_await spooled->syncOffLoop();
            body.alreadyFlushed = true;
        }
        body.spoolPath = spooled->release();  // the store owns the file from here on
    } else
        body.bytes = http.body();

    std::int64_t size = 0;
    try {
        std::string pubkey = request.signer ? request.signer->pubkey : std::string();
        auto stored = _ledger.put(user, std::move(pubkey), hash, std::move(body), std::move(admission.reservation));
        size = co_await std::move(stored);
    } catch (const IntegrityError &e) {
        replyError(exchange, 422, "integrity", std::string("sha256(body)!=hash: ") + e.what());
        co_return;
    } catch (const DeviceDisconnectedError &e) {
        qCInfo(logHttp, "%s: nothing of it is kept", e.what());
        replyError(exchange, 401, "unauthorized", std::string(toString(AuthResult::notPaired)));
        co_return;
    }
    // The file and its folder were flushed before the row was written; the answer waits for the
    // row to be on disk too.
    QCoro::Task<void> flushed = _db.durable();
    co_await std::move(flushed);
    replyJson(exchange, 200, ordered_json{{"ok", true}, {"size", size}});
}

// Turns a Range header into inclusive first and last offsets, or nullopt, which the caller answers
// with 416. For a length of 1000, "bytes=900-2000" and "bytes=900-" both give 900 to 999. Only a
// single range is taken; a list with commas yields nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> BlobEndpoints::_parseByteRange(std::string_view value,
                                                                                    std::int64_t length)
{
    constexpr std::string_view prefix = "bytes=";
    if (value.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view spec = trimBlanks(value.substr(prefix.size()));
    if (spec.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const std::string_view startText = spec.substr(0, dash);
    const std::string_view endText = spec.substr(dash + 1);

    std::int64_t start = 0;
    std::int64_t end = 0;
    if (!startText.empty()) {
        const auto s = parseUnsigned(startText);
        if (!s)
            return std::nullopt;
        start = *s;
        if (endText.empty()) {
            end = length - 1;
        } else {
            const auto e = parseUnsigned(endText);
            if (!e)
                return std::nullopt;
            end = *e;
        }
    } else {
        // Suffix form: the number counts bytes from the end. On 1000 bytes, "-200" starts at 800,
        // and "-5000" starts at 0 and selects the whole blob.
        const auto k = parseUnsigned(endText);
        if (!k || *k < 1)
            return std::nullopt;
        end = length - 1;
        start = *k < length ? length - *k : 0;
    }
    // An empty blob has no valid range, since even start 0 is not below length 0. Past this test,
    // the clamp below cannot push the end under the start.
    if (start >= length || end < start)
        return std::nullopt;
    return std::make_pair(start, std::min(end, length - 1));
}

QCoro::Task<void> BlobEndpoints::_handleGetBlob(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const std::string &user = request.userId;
    const std::string &hash = request.hash;
    std::unique_ptr<QFile> file;
    try {
        file = _blobStore.openBlobFile(user, hash);
    } catch (const InvalidAddressError &) {
        replyError(exchange, 404, "not_found", "bad address");
        co_return;
    }
    if (!file) {
        replyError(exchange, 404, "not_found", "blob");
        co_return;
    }
    const std::int64_t length = file->size();
    // The access time and the audit row go to the database together, in the group commit of the
    // reads of the next few milliseconds: one commit per read would cap the rate of reads. On a
    // full disk (or while the database is opened again after a failed flush) the read is served
    // without them. A file is served only while its row says the blob is there: the file of an
    // acknowledged delete may still be on disk (it goes after the answer, and a power cut can
    // bring back a removal that was not flushed), and an upload's file is in place shortly before
    // its row.
    const auto record = [&](AuditResult result, std::int64_t size) {
        try {
            MetaDb::Transaction tx(_db, MetaDb::Transaction::Commit::soon);
            if (!_db.touchBlob(user, hash, nowSeconds()))
                return false;
            _audit(AuditOp::get, result, user, hash, size);
            tx.commit();
            return true;
        } catch (const StorageFullError &) {
        } catch (const DatabaseFlushError &) {
        }
        return _db.hasPresentBlob(user, hash);
    };

    const auto rangeHeader = exchange.request().header("range");
    if (rangeHeader && !rangeHeader->empty()) {
        const auto range = _parseByteRange(*rangeHeader, length);
        if (!range) {
            const std::string contentRange = "bytes */" + std::to_string(length);
            if (!record(AuditResult::range, 0)) {
                replyError(exchange, 404, "not_found", "blob");
                co_return;
            }
            exchange.reply(416, kOctetStream, {}, {{"accept-ranges", "bytes"}, {"content-range", contentRange}});
            co_return;
        }
        const auto [start, end] = *range;
        const std::string contentRange =
            "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(length);
        if (!record(AuditResult::ok, end - start + 1)) {
            replyError(exchange, 404, "not_found", "blob");
            co_return;
        }
        exchange.sendFile(206, kOctetStream, std::move(file), start, end - start + 1,
                          {{"accept-ranges", "bytes"}, {"content-range", contentRange}});
        co_return;
    }
    if (!record(AuditResult::ok, length)) {
        replyError(exchange, 404, "not_found", "blob");
        co_return;
    }
    exchange.sendFile(200, kOctetStream, std::move(file), 0, length, {{"accept-ranges", "bytes"}});
}

QCoro::Task<void> BlobEndpoints::_handleStat(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    std::optional<std::int64_t> size;
    try {
        if (_blobStore.exists(request.userId, request.hash))
            size = _db.presentBlobSize(request.userId, request.hash);
    } catch (const InvalidAddressError &) {
        replyError(exchange, 404, "not_found", "bad address");
        co_return;
    }
    if (!size) {
        replyError(exchange, 404, "not_found", "blob");
        co_return;
    }
    replyJson(exchange, 200, ordered_json{{"exists", true}, {"size", *size}});
}

QCoro::Task<void> BlobEndpoints::_handleDelete(HvnRequest &request)
{
    const std::string &user = request.userId;
    const std::string &hash = request.hash;
    // The reference and the audit row are one commit, before the file goes. A deletion is how
    // space comes back, so on a full disk it may give up the reserve to be recorded.
    const auto record = [&] {
        MetaDb::Transaction tx(_db);
        const std::int64_t left = _db.decrementRef(user, hash);
        _audit(AuditOp::remove, AuditResult::ok, user, hash);
        tx.commit();
        return left;
    };
    const std::int64_t left = _space ? _space->withRoom(record) : record();
    // The row is on disk before the answer, and the file goes after it: until the row's collection
    // a file without a present row is not served. An upload of the same blob acknowledged while
    // the flush ran keeps its file.
    QCoro::Task<void> flushed = _db.durable();
    co_await std::move(flushed);
    replyJson(*request.exchange, 200, ordered_json{{"ok", true}});
    if (left < 1 && !_db.hasPresentBlob(user, hash)) {
        try {
            _blobStore.deleteBlob(user, hash);
        } catch (const InvalidAddressError &) {
        }
    }
}

QCoro::Task<void> BlobEndpoints::_handleUsage(HvnRequest &request)
{
    const auto [bytes, files] = _db.userUsage(request.userId);
    const Usage usage{bytes, files, _ledger.quotaBytes(request.userId)};
    replyJsonText(*request.exchange, 200, usage.toJson());
    co_return;
}

}  // namespace nookbox
