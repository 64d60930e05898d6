/*
 * Answers list, download, upload and delete requests on a device's shared folder. The constructor
 * hands the server one coroutine per route; each takes the user id and decoded path from the
 * request, asks the `SharedFolder` for the access and turns its `Access` outcome into a reply.
 * Outcomes the folder reports become 400 or 404 here, while exceptions are left to the server,
 * which answers 507 for a full disk and 500 otherwise.
 */
#include "transport/FileEndpoints.h"

#include "transport/JsonReply.h"
#include "transport/PathToken.h"

#include <QDateTime>
#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

constexpr const char *kOctetStream = "application/octet-stream";

void invalidPath(http::Exchange &exchange)
{
    replyError(exchange, 400, "bad_request", "invalid file path");
}

// Milliseconds are kept and the zone is always UTC: 0 gives "1970-01-01T00:00:00.000Z".
std::string isoUtc(std::int64_t msSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

// The handlers capture `this`, so none may be dispatched once this object is gone.
FileEndpoints::FileEndpoints(HvnServer &server, SharedFolder &folder)
    : _folder(folder)
{
    server.setRouteHandler(HvnRoute::listFiles, [this](HvnRequest &r) { return _handleListFiles(r); });
    server.setRouteHandler(HvnRoute::getSharedFile, [this](HvnRequest &r) { return _handleGetSharedFile(r); });
    server.setRouteHandler(HvnRoute::putSharedFile, [this](HvnRequest &r) { return _handlePutSharedFile(r); });
    server.setRouteHandler(HvnRoute::deleteSharedFile, [this](HvnRequest &r) { return _handleDeleteSharedFile(r); });
}

FileEndpoints::~FileEndpoints() = default;

QCoro::Task<void> FileEndpoints::_handleListFiles(HvnRequest &request)
{
    const std::string &path = request.filePath;
    const SharedFolder::Listing listing = _folder.list(request.userId, path);
    // Unlike a download, a listing has no 404: a missing folder gets the same 400 as a refused
    // path.
    if (listing.access != SharedFolder::Access::ok) {
        invalidPath(*request.exchange);
        co_return;
    }
    ordered_json list = ordered_json::array();
    for (const SharedFolder::Entry &e : listing.entries) {
        // The token encodes the entry's whole path, ready to be sent back as is: "a.txt" in "docs"
        // encodes "docs/a.txt", while at the root it encodes "a.txt" with no leading slash.
        list.push_back(ordered_json{{"name", e.name},
                                    {"path_token", pathtoken::encode(path.empty() ? e.name : path + "/" + e.name)},
                                    {"is_directory", e.isDirectory},
                                    {"size", e.size},
                                    {"modified_at", isoUtc(e.modifiedMs)}});
    }
    replyJson(*request.exchange, 200, ordered_json{{"path_token", pathtoken::encode(path)}, {"entries", std::move(list)}});
}

QCoro::Task<void> FileEndpoints::_handleGetSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const std::string &path = request.filePath;
    SharedFolder::OpenFile opened = co_await _folder.open(request.userId, path);
    if (opened.access == SharedFolder::Access::missing) {
        replyError(exchange, 404, "not_found", "file");
        co_return;
    }
    if (opened.access != SharedFolder::Access::ok) {
        invalidPath(exchange);
        co_return;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(opened.fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        throw HvnError("cannot open \"" + path + "\" in the shared folder: " + file->errorString().toStdString());
    // With `AutoCloseHandle` the `QFile` closes the descriptor once open has succeeded. Letting go
    // only now avoids a double close, and leaves `opened.fd` as the owner if the open fails.
    opened.fd.release();
    // "docs/a.txt" gives "a.txt"; without a slash, `rfind` returns `npos`, which plus 1 wraps to 0
    // and keeps the whole name.
    const std::string name = path.substr(path.rfind('/') + 1);
    std::string shownName;
    // A quote would end the quoted filename early, so a"b.txt is offered as ab.txt.
    std::remove_copy(name.begin(), name.end(), std::back_inserter(shownName), '"');
    const std::string disposition = "attachment; filename=\"" + shownName + "\"";
    exchange.sendFile(200, kOctetStream, std::move(file), 0, opened.size, {{"content-disposition", disposition}});
}

QCoro::Task<void> FileEndpoints::_handlePutSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    http::HttpRequest &http = exchange.request();
    const std::string &path = request.filePath;
    SharedFolder::Upload upload = co_await _folder.beginUpload(request.userId, path);
    if (upload.access() != SharedFolder::Access::ok) {
        invalidPath(exchange);
        co_return;
    }
    const std::int64_t size = http.bodyLength();
    if (auto spooled = http.takeBodyFile()) {
        // A large body is already on disk below the storage folder: flush it off the event loop
        // and move it into place instead of copying it.
        co_await spooled->syncOffLoop();
        upload.stageFile(spooled->path());
        // Only after staging succeeded: if `stageFile` throws, `spooled` still holds the file.
        spooled->release();
    } else {
        auto staged = upload.stageBytes(http.body());
        co_await staged;
    }
    // Success is reported only after the commit; if it throws, no reply has begun and the server
    // can still send its error.
    co_await upload.commit();
    replyJson(exchange, 200, ordered_json{{"ok", true}, {"size", size}});
}

QCoro::Task<void> FileEndpoints::_handleDeleteSharedFile(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const std::string &path = request.filePath;
    // Deleting what is not there is fine.
    if (co_await _folder.remove(request.userId, path) == SharedFolder::Access::refused) {
        // Only a refused path fails; a missing file falls through to the 200, so a repeated delete
        // succeeds too.
        invalidPath(exchange);
        co_return;
    }
    replyJson(exchange, 200, ordered_json{{"ok", true}});
}

}  // namespace nookbox
