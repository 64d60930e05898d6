#include "transport/HvnServer.h"

#include "models/Env.h"
#include "storage/MetaDb.h"
#include "transport/FileEndpoints.h"
#include "transport/http/HttpText.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QScopeGuard>

#include <QCoroSignal>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

// What the head policy decided, for the handler.
enum RequestTag { kTagSigned = 0, kTagHealth = 1, kTagPair = 2 };

constexpr const char *kStackNote = "(no stack trace available)";

ordered_json errorBody(std::string_view code, std::string_view detail)
{
    return ordered_json{{"error", code}, {"detail", detail}};
}

ordered_json unauthorizedBody(AuthResult result)
{
    return errorBody("unauthorized", toString(result));
}

const ordered_json &payloadTooLargeBody()
{
    static const ordered_json body = errorBody("payload_too_large", "request body exceeds limit");
    return body;
}

const ordered_json &internalErrorBody()
{
    static const ordered_json body = errorBody("internal", "internal server error");
    return body;
}

http::Response jsonResponse(int status, const ordered_json &body)
{
    return http::Response{status, HvnServer::kJsonContentType, body.dump()};
}

// The first value of a query parameter, form-decoded.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        if (http::percentDecode(key, true) == name)
            return eq == std::string_view::npos ? std::string() : http::percentDecode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

bool isBlobHash(std::string_view hash)
{
    if (hash.size() != 64)
        return false;
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

// The path's percent-decoded segments: the leading "/" gives none, "//" and a trailing "/" give
// empty ones. Views into the path when it has no escapes, so the common case allocates nothing.
// Only the first few segments are kept; no route has more than four.
struct HvnServer::PathSegments {
    static constexpr std::size_t kKept = 6;

    explicit PathSegments(std::string_view path)
    {
        if (path.empty())
            return;
        if (path.front() == '/')
            path.remove_prefix(1);
        if (path.find('%') != std::string_view::npos) {
            // Decoding never lengthens a segment: reserving the whole path keeps the views valid.
            decoded.reserve(path.size());
            escaped = true;
        }
        std::size_t start = 0;
        while (true) {
            const auto slash = path.find('/', start);
            const std::string_view raw =
                path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            if (count < kKept)
                segments[count] = escaped ? decode(raw) : raw;
            ++count;
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
    }

    std::size_t size() const { return count; }
    std::string_view operator[](std::size_t i) const { return i < kKept ? segments[i] : std::string_view(); }

private:
    std::string_view decode(std::string_view raw)
    {
        const std::size_t offset = decoded.size();
        decoded += http::percentDecode(raw);
        return std::string_view(decoded).substr(offset);
    }

    std::array<std::string_view, kKept> segments{};
    std::size_t count = 0;
    bool escaped = false;
    std::string decoded;
};

HvnServer::HvnServer(StorageConfig config, MetaDb *db, std::unique_ptr<SignatureVerifier> verifier, QObject *parent)
    : QObject(parent)
    , _config(std::move(config))
    , _db(db)
    , _verifier(std::move(verifier))
    , _healthBody(ordered_json{{"status", "ok"}, {"version", _config.version}}.dump())
{
    if (!_verifier)
        throw HvnError("the server needs a signature verifier");
}

HvnServer::~HvnServer()
{
    if (_httpServer) {
        _httpServer->close();
        delete _httpServer;
        _httpServer = nullptr;
    }
}

QString HvnServer::spoolFolder() const
{
    return QDir(QString::fromStdString(_config.storagePath)).filePath(QStringLiteral(".tmp"));
}

void HvnServer::replyJson(http::Exchange &exchange, int status, const ordered_json &body)
{
    exchange.reply(status, kJsonContentType, body.dump());
}

void HvnServer::replyError(http::Exchange &exchange, int status, std::string_view code, std::string_view detail)
{
    replyJson(exchange, status, ordered_json{{"error", code}, {"detail", detail}});
}

void HvnServer::setRouteHandler(HvnRoute route, RouteHandler handler)
{
    _handlers[std::size_t(route)] = std::move(handler);
}

int HvnServer::connectionCount() const
{
    return _httpServer ? _httpServer->connectionCount() : 0;
}

bool HvnServer::isListening() const
{
    return _httpServer && _httpServer->isListening();
}

int HvnServer::port() const
{
    return isListening() ? int(_httpServer->serverPort()) : _config.port;
}

QCoro::Task<void> HvnServer::start()
{
    if (isListening())
        co_return;
    if (_config.storagePath.empty())
        throw HvnError("cannot start the server: no storage folder is set");
    if (_config.port < 0 || _config.port > 65535)
        throw HvnError("cannot start the server: invalid port " + std::to_string(_config.port));
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(_config.bindHost)))
        throw HvnError("cannot start the server: invalid bind address \"" + _config.bindHost + "\"");

    // Upload bodies are spooled here; only this user may look inside.
    const QString spool = spoolFolder();
    if (!QDir().mkpath(spool))
        throw HvnError("cannot create the upload folder " + spool.toStdString());
    if (::chmod(QFile::encodeName(spool).constData(), 0700) != 0)
        throw HvnError("cannot restrict the upload folder " + spool.toStdString() + ": " + std::strerror(errno));

    http::ServerOptions options = _httpOptions;
    options.spoolFolder = spool;
    // The connection cap stays below the descriptors this process may open, with room for the
    // database, spool files, downloads and the rest.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto room = static_cast<std::int64_t>(files.rlim_cur) - 256;
        options.maxConnections = int(std::max<std::int64_t>(16, std::min<std::int64_t>(options.maxConnections, room / 2)));
    }
    options.payloadTooLarge = jsonResponse(413, payloadTooLargeBody());
    options.internalError = jsonResponse(500, internalErrorBody());
    auto *server = new http::HttpServer(
        std::move(options), [this](http::HttpRequest &head) { return _headPolicy(head); },
        [this](const std::shared_ptr<http::Exchange> &exchange) { _onRequest(exchange); }, this);
    server->setEventLog([this](http::HttpServer::Event event, const std::string &text) { _onHttpEvent(event, text); });
    if (!server->listen(address, quint16(_config.port))) {
        const std::string reason = server->errorString().toStdString();
        delete server;
        throw HvnError("cannot listen on " + _config.bindHost + ":" + std::to_string(_config.port) + ": " + reason);
    }
    _httpServer = server;
    co_return;
}

QCoro::Task<void> HvnServer::stop()
{
    if (_httpServer) {
        _httpServer->close();
        // Deferred: stop may be called from a handler running inside one of its connections.
        _httpServer->deleteLater();
        _httpServer = nullptr;
    }
    co_return;
}

void HvnServer::_onHttpEvent(http::HttpServer::Event event, const std::string &text)
{
    if (event == http::HttpServer::Event::acceptError) {
        const std::string line = "server error: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
        _logUnhandled(text);
    }
}

void HvnServer::_logUnhandled(const std::string &text)
{
    // One write, so the event's lines stay together.
    const std::string entry = "unhandled: " + text + "\n" + kStackNote + "\n";
    std::fwrite(entry.data(), 1, entry.size(), stderr);
}

// ---- per request ----

std::int64_t HvnServer::_bodyLimit(std::string_view method, const PathSegments &segments)
{
    if (method == "PUT" && segments.size() == 4 && (segments[1] == "blob" || segments[1] == "file"))
        return kUploadBodyLimit;
    return kDefaultBodyLimit;
}

bool HvnServer::_match(const PathSegments &segments, std::initializer_list<std::string_view> pattern)
{
    if (segments.size() != pattern.size())
        return false;
    std::size_t i = 0;
    for (std::string_view p : pattern) {
        if (segments[i++] != p)
            return false;
    }
    return true;
}

http::BodyDecision HvnServer::_headPolicy(http::HttpRequest &head)
{
    const PathSegments segments(head.path());
    const std::string_view method = head.method();
    if (method == "GET" && _match(segments, {"hvn", "health"})) {
        head.tag = kTagHealth;
        return http::BodyDecision::discard();
    }
    if (method == "POST" && _match(segments, {"hvn", "pair"}) && _handlers[std::size_t(HvnRoute::pair)]) {
        head.tag = kTagPair;
        return http::BodyDecision::read(kDefaultBodyLimit);
    }
    head.tag = kTagSigned;
    const std::int64_t limit = _bodyLimit(method, segments);
    // The body is limited before it is authenticated, so a declared length over the limit is
    // refused first, exactly as reading the body would refuse it.
    if (const auto length = head.contentLength(); length && *length > std::uint64_t(limit))
        return http::BodyDecision::respond(jsonResponse(413, payloadTooLargeBody()));
    // What can be refused without the body is refused before it is read.
    const std::optional<SignatureHeaders> headers = _extractHeaders(head);
    const AuthResult pre = _verifier->precheck(headers);
    if (pre != AuthResult::ok)
        return http::BodyDecision::respond(jsonResponse(401, unauthorizedBody(pre)));
    // Only a paired device gets to make the node write an upload to disk. A large body under
    // any other key is still read and hashed, so that the answer stays the one its signature
    // earns ("badSignature" or "notPaired"), but it is stored nowhere.
    if (limit > _httpOptions.memoryBodyLimit && !(_db && _db->isPairedIdentity(headers->nodeId, headers->pubkey)))
        return http::BodyDecision::hashOnly(limit);
    // A body that may go to the spool counts against its device while the request lives.
    const auto length = head.contentLength();
    if (limit > _httpOptions.memoryBodyLimit && (!length || *length > std::uint64_t(_httpOptions.memoryBodyLimit))) {
        int &spooling = _spoolingByDevice[headers->nodeId];
        if (spooling >= kMaxSpoolingPerDevice)
            return http::BodyDecision::respond(jsonResponse(
                429, errorBody("too_many_uploads", "at most " + std::to_string(kMaxSpoolingPerDevice)
                                                       + " uploads of one device at once")));
        ++spooling;
        head.hold = std::shared_ptr<void>(nullptr, [self = QPointer<HvnServer>(this), id = headers->nodeId](void *) {
            if (!self)
                return;
            const auto it = self->_spoolingByDevice.find(id);
            if (it != self->_spoolingByDevice.end() && --it->second <= 0)
                self->_spoolingByDevice.erase(it);
        });
    }
    return http::BodyDecision::read(limit);
}

void HvnServer::_onRequest(const std::shared_ptr<http::Exchange> &exchange)
{
    // Health is answered right here: no coroutine, no allocation.
    if (exchange->request().tag == kTagHealth) {
        exchange->reply(200, kJsonContentType, _healthBody);
        return;
    }
    _handle(exchange);  // runs up to its first suspension; the task finishes on its own
}

QCoro::Task<void> HvnServer::_handle(std::shared_ptr<http::Exchange> exchange)
{
    ++_handlersInFlight;
    const auto finished = qScopeGuard([this] {
        if (--_handlersInFlight == 0)
            Q_EMIT handlersDrained();
    });
    HvnRequest request{exchange, std::nullopt, {}, {}, {}};
    std::string failure;
    try {
        co_await _route(request);
        if (exchange->alive() && !exchange->headersSent())
            failure = "request handler sent no response";
    } catch (const std::exception &e) {
        failure = e.what();
        if (failure.empty())
            failure = "unknown error";
    } catch (...) {
        failure = "unknown exception";
    }
    if (!failure.empty()) {
        _logUnhandled(failure);
        _safeJson(*exchange, 500, internalErrorBody());
    }
}

// The route order; the first rule that applies decides. Methods compare case-sensitively.
//   1. GET hvn/health: no body, no signature (answered in _onRequest).
//   2. POST hvn/pair: no signature, when the pairing handler is registered.
//   -  Everything else: body read within its limit, then the signature checked (else 401).
//   3. GET hvn/usage: the "user_id" query parameter must be the signer (else 403).
//   4. POST hvn/revoke.
//   5. any method on hvn/files|file/{user}/{token}: {user} must be the signer (else 403).
//   6. any method on hvn/blob/{user}/{hash}: {user} the signer, {hash} lower-case hex (else 403).
//   7. GET hvn/stat/{user}/{hash}: as 6.
//   8. Anything else, and a method or handler that a matched rule does not serve: 404.
QCoro::Task<void> HvnServer::_route(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const http::HttpRequest &http = exchange.request();
    const std::string_view method = http.method();

    // Rule 1 (health) never gets here. Rule 2: pairing, when its handler is registered.
    if (http.tag == kTagPair) {
        co_await _handlers[std::size_t(HvnRoute::pair)](request);
        co_return;
    }

    // Everything else is signed; the body has been read within its limit and hashed.
    request.signer = _extractHeaders(http);
    AuthResult auth = co_await _authenticate(http, request.signer);
    // A body kept nowhere came from a key that was not paired when it began (paired while it
    // arrived, the upload is simply not there to store).
    if (auth == AuthResult::ok && http.bodyFile() && http.bodyFile()->isHashOnly())
        auth = AuthResult::notPaired;
    if (auth != AuthResult::ok) {
        _json(exchange, 401, unauthorizedBody(auth));
        co_return;
    }

    const PathSegments segments(http.path());
    // Rule 3: usage.
    if (method == "GET" && _match(segments, {"hvn", "usage"})) {
        const std::optional<std::string> userId = queryParameter(http.query(), "user_id");
        if (!_ownsUser(userId, request.signer)) {
            _forbidden(exchange);
            co_return;
        }
        request.userId = *userId;
        co_await _dispatch(HvnRoute::usage, request);
        co_return;
    }
    // Rule 4: revoke.
    if (method == "POST" && _match(segments, {"hvn", "revoke"})) {
        co_await _dispatch(HvnRoute::revoke, request);
        co_return;
    }
    if (segments.size() == 4 && segments[0] == "hvn") {
        const std::string_view kind = segments[1];
        // Rule 5: shared files. Ownership comes before the method.
        if (kind == "files" || kind == "file") {
            if (!_ownsUser(segments[2], request.signer)) {
                _forbidden(exchange);
                co_return;
            }
            request.userId = segments[2];
            request.fileToken = segments[3];
            // The token must decode into a relative path before the method is looked at.
            if (!FileEndpoints::_decodeFilePath(request.fileToken)) {
                _json(exchange, 400, errorBody("bad_request", "invalid file path"));
                co_return;
            }
            std::optional<HvnRoute> route;
            if (kind == "files" && method == "GET")
                route = HvnRoute::listFiles;
            else if (kind == "file" && method == "GET")
                route = HvnRoute::getSharedFile;
            else if (kind == "file" && method == "PUT")
                route = HvnRoute::putSharedFile;
            else if (kind == "file" && method == "DELETE")
                route = HvnRoute::deleteSharedFile;
            if (route)
                co_await _dispatch(*route, request);
            else
                _notFound(exchange);
            co_return;
        }
        // Rule 6: blobs. Ownership comes before the method.
        if (kind == "blob") {
            if (!_ownsBlob(segments[2], segments[3], request.signer)) {
                _forbidden(exchange);
                co_return;
            }
            request.userId = segments[2];
            request.hash = segments[3];
            std::optional<HvnRoute> route;
            if (method == "PUT")
                route = HvnRoute::putBlob;
            else if (method == "GET")
                route = HvnRoute::getBlob;
            else if (method == "DELETE")
                route = HvnRoute::deleteBlob;
            if (route)
                co_await _dispatch(*route, request);
            else
                _notFound(exchange);
            co_return;
        }
        // Rule 7: stat.
        if (kind == "stat" && method == "GET") {
            if (!_ownsBlob(segments[2], segments[3], request.signer)) {
                _forbidden(exchange);
                co_return;
            }
            request.userId = segments[2];
            request.hash = segments[3];
            co_await _dispatch(HvnRoute::stat, request);
            co_return;
        }
    }
    // Rule 8.
    _notFound(exchange);
}

QCoro::Task<void> HvnServer::_dispatch(HvnRoute route, HvnRequest &request)
{
    const RouteHandler &handler = _handlers[std::size_t(route)];
    if (!handler) {
        _notFound(*request.exchange);
        co_return;
    }
    co_await handler(request);
}

// ---- replies ----

void HvnServer::_json(http::Exchange &exchange, int status, const ordered_json &body)
{
    exchange.reply(status, kJsonContentType, body.dump());
}

void HvnServer::_safeJson(http::Exchange &exchange, int status, const ordered_json &body) noexcept
{
    try {
        _json(exchange, status, body);
    } catch (...) {
        // Typically the handler had begun its reply: the connection cannot carry this one.
        try {
            exchange.abort();
        } catch (...) {
        }
    }
}

QCoro::Task<bool> HvnServer::waitForHandlers(std::chrono::milliseconds bound)
{
    QPointer<HvnServer> self(this);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (self && _handlersInFlight > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return false;
        co_await qCoro(this, &HvnServer::handlersDrained, left);
    }
    co_return true;
}

void HvnServer::_notFound(http::Exchange &exchange)
{
    static const ordered_json body = errorBody("not_found", "no route");
    _json(exchange, 404, body);
}

void HvnServer::_forbidden(http::Exchange &exchange)
{
    static const ordered_json body = errorBody("forbidden", "resource owner mismatch");
    _json(exchange, 403, body);
}

// ---- signature and access checks ----

std::optional<SignatureHeaders> HvnServer::_extractHeaders(const http::HttpRequest &request)
{
    const auto nodeId = request.header("X-HVN-Node-Id");
    const auto pubkey = request.header("X-HVN-Pubkey");
    const auto timestamp = request.header("X-HVN-Timestamp");
    const auto signature = request.header("X-HVN-Signature");
    if (!nodeId || !pubkey || !timestamp || !signature)
        return std::nullopt;
    // An optional sign and digits (leading zeros allowed); anything else is no timestamp.
    const auto ts = parseInteger(*timestamp);
    if (!ts)
        return std::nullopt;
    return SignatureHeaders{std::string(*nodeId), std::string(*pubkey), *ts, std::string(*signature)};
}

QCoro::Task<AuthResult> HvnServer::_authenticate(const http::HttpRequest &request,
                                                 const std::optional<SignatureHeaders> &headers)
{
    return _verifier->verifyOffLoop(
        request.bodySha256(), headers,
        [this](const std::string &nodeId, const std::string &pubkey) {
            if (!_db)
                throw HvnError("no metadata database");
            return _db->isPairedIdentity(nodeId, pubkey);
        },
        std::string(request.method()), std::string(request.target()));
}

bool HvnServer::_ownsUser(std::optional<std::string_view> userId, const std::optional<SignatureHeaders> &headers)
{
    return userId && headers && *userId == headers->nodeId && SignatureVerifier::isValidNodeId(*userId);
}

bool HvnServer::_ownsBlob(std::string_view userId, std::string_view hash, const std::optional<SignatureHeaders> &headers)
{
    return _ownsUser(userId, headers) && isBlobHash(hash);
}

}  // namespace nookbox
