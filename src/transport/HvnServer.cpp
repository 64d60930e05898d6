#include "transport/HvnServer.h"

#include "models/Env.h"
#include "models/Log.h"
#include "platform/FileIo.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "storage/NodeFolder.h"
#include "storage/StorageSpace.h"
#include "transport/HvnRoutes.h"
#include "transport/JsonReply.h"
#include "transport/PathToken.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QScopeGuard>

#include <QCoroTimer>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace nookbox {

using nlohmann::ordered_json;
using namespace routing;

namespace {

constexpr const char *kStackNote = "(no stack trace available)";

http::Response unauthorizedResponse(AuthResult result)
{
    return errorResponse(401, "unauthorized", toString(result));
}

http::Response payloadTooLargeResponse()
{
    return errorResponse(413, "payload_too_large", "request body exceeds limit");
}

// The 507 of a handler that ran out of space; a closed connection when it had begun its reply.
void replyInsufficientStorage(http::Exchange &exchange) noexcept
{
    try {
        replyError(exchange, 507, HvnServer::kInsufficientStorage, HvnServer::kDiskFullDetail);
    } catch (...) {
        try {
            exchange.abort();
        } catch (...) {
        }
    }
}

// The 500 of a handler that failed or, when it had begun its reply, a closed connection: the
// connection cannot carry this one.
void replyInternalError(http::Exchange &exchange) noexcept
{
    try {
        replyError(exchange, 500, "internal", "internal server error");
    } catch (...) {
        try {
            exchange.abort();
        } catch (...) {
        }
    }
}

}  // namespace

// What the head policy decided about a request: how it is answered, the table's rows for it and
// what the path's placeholders captured. The captures are views into the segments kept here (or
// into the request's own path), so this is made in place and never moved. A request whose body
// may be spooled holds one of its device's upload slots, given back when the request is done
// and its handler (which holds this too) has finished.
struct HvnServer::Head final : http::HeadDecision {
    enum class Kind {
        health,          // answered by the server itself
        open,            // a route without a guard whose handler is registered: no signature
        needsSignature,  // everything else
    };

    explicit Head(std::string_view path)
        : segments(path)
    {
    }
    ~Head() override
    {
        if (releaseSlot)
            releaseSlot();
    }
    Head(const Head &) = delete;
    Head &operator=(const Head &) = delete;

    Kind kind = Kind::needsSignature;
    PathSegments segments;
    RouteMatch match;
    std::function<void()> releaseSlot;
};

HvnServer::HvnServer(StorageConfig config, MetaDb &db, Executor &executor, std::unique_ptr<SignatureVerifier> verifier,
                     QObject *parent)
    : QObject(parent)
    , _config(std::move(config))
    , _db(db)
    , _executor(executor)
    , _checks(executor)
    , _verifier(std::move(verifier))
    , _healthBody(ordered_json{{"status", "ok"}, {"version", _config.version}}.dump())
    , _healthHead(std::make_shared<Head>(std::string_view()))
{
    if (!_verifier)
        throw HvnError("the server needs a signature verifier");
    _healthHead->kind = Head::Kind::health;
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
    return NodeFolder(QString::fromStdString(_config.storagePath)).spool();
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

int HvnServer::openLocalConnection()
{
    return isListening() ? _httpServer->openLocalConnection(kRelaySource) : -1;
}

int HvnServer::port() const
{
    return isListening() ? int(_httpServer->serverPort()) : _config.port;
}

void HvnServer::start()
{
    if (isListening())
        return;
    if (_config.storagePath.empty())
        throw HvnError("cannot start the server: no storage folder is set");
    if (_config.port < 0 || _config.port > 65535)
        throw HvnError("cannot start the server: invalid port " + std::to_string(_config.port));
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(_config.bindHost)))
        throw HvnError("cannot start the server: invalid bind address \"" + _config.bindHost + "\"");

    // Upload bodies are spooled here; only this user may look inside.
    const QString spool = spoolFolder();
    if (!QDir().mkpath(spool)) {
        const FailureKind kind = failureKindOfErrno(errno);
        throw HvnError(kind == FailureKind::other ? FailureKind::folderNotWritable : kind,
                       "cannot create the upload folder " + spool.toStdString());
    }
    if (::chmod(QFile::encodeName(spool).constData(), 0700) != 0)
        throw HvnError(failureKindOfErrno(errno),
                       "cannot restrict the upload folder " + spool.toStdString() + ": " + fileio::errnoText(errno));

    http::ServerOptions options = _httpOptions;
    options.spoolFolder = spool;
    options.executor = &_executor;
    // The connection cap stays below the descriptors this process may open, with room for the
    // database, spool files, downloads and the rest.
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const auto room = static_cast<std::int64_t>(files.rlim_cur) - 256;
        options.maxConnections = int(std::max<std::int64_t>(16, std::min<std::int64_t>(options.maxConnections, room / 2)));
    }
    options.payloadTooLarge = payloadTooLargeResponse();
    options.internalError = errorResponse(500, "internal", "internal server error");
    options.insufficientStorage = errorResponse(507, kInsufficientStorage, kDiskFullDetail);
    auto *server = new http::HttpServer(
        std::move(options), [this](http::HttpRequest &head) { return _headPolicy(head); },
        [this](const std::shared_ptr<http::Exchange> &exchange) { _onRequest(exchange); }, this);
    server->setEventLog([this](http::HttpServer::Event event, const std::string &text) { _onHttpEvent(event, text); });
    if (!server->listen(address, quint16(_config.port))) {
        const std::string reason = server->errorString().toStdString();
        const int err = server->errorCode();
        delete server;
        const FailureKind kind = err == EADDRINUSE ? FailureKind::portInUse
                                 : err == EACCES   ? FailureKind::portNotAllowed
                                                   : FailureKind::other;
        throw HvnError(kind, "cannot listen on " + _config.bindHost + ":" + std::to_string(_config.port) + ": " + reason);
    }
    _httpServer = server;
}

void HvnServer::stop()
{
    if (_httpServer) {
        _httpServer->close();
        // Deferred: stop may be called from a handler running inside one of its connections.
        _httpServer->deleteLater();
        _httpServer = nullptr;
    }
}

void HvnServer::_onHttpEvent(http::HttpServer::Event event, const std::string &text)
{
    if (event == http::HttpServer::Event::acceptError) {
        qCWarning(logHttp, "server error: %s", text.c_str());
    } else if (event == http::HttpServer::Event::storageFull) {
        _storageFull(text);
    } else {
        _logUnhandled(text);
    }
}

void HvnServer::_logUnhandled(const std::string &text)
{
    // One message, so the event's lines stay together.
    qCWarning(logHttp, "unhandled: %s\n%s", text.c_str(), kStackNote);
}

void HvnServer::_storageFull(const std::string &text)
{
    const bool released = _space && _space->releaseReserveFile();
    qCWarning(logHttp, "insufficient storage: %s%s", text.c_str(),
              released ? " (the reserve file was released)" : "");
}

std::optional<http::BodyDecision> HvnServer::_refuseForgedAddress(const http::HttpRequest &head,
                                                                  const std::optional<SignatureHeaders> &signer,
                                                                  std::string_view hash) const
{
    // Whether the key is paired is the concern of the checks around this one.
    const AuthResult early = _verifier->verify(
        hash, signer, [](const std::string &, const std::string &) { return true; }, head.method(), head.target());
    if (early == AuthResult::ok)
        return std::nullopt;
    return http::BodyDecision::respond(unauthorizedResponse(early));
}

std::optional<http::BodyDecision> HvnServer::_refuseForSpace(const http::HttpRequest &head,
                                                             const SignatureHeaders &signer, const RouteMatch &match)
{
    const auto length = head.contentLength();
    if (!_space || !length || _space->hasRoomFor(std::int64_t(*length)))
        return std::nullopt;
    // Only a paired device learns that the disk is full and leaves a row in the history; any
    // other key goes on to the answer its signature earns.
    if (!_db.isPairedIdentity(signer.nodeId, signer.pubkey))
        return std::nullopt;
    // Only a refusal whose signature was checked leaves a row in the history: a shared file's
    // signature covers a body that has not arrived, so anyone who knows a device's id and key
    // (both travel in clear) could otherwise fill the device's history with refusals. A blob's
    // signature can be checked now, with its address as the digest: a forged one is refused as
    // such, and leaves no row.
    if (match.body().earlySignature) {
        if (auto forged = _refuseForgedAddress(head, signer, match.captures.hash))
            return forged;
        try {
            // Like a refusal for quota: the declared length, the reply's detail.
            _db.appendAudit(AuditOp::put, AuditResult::insufficientStorage, signer.nodeId, nowSeconds(), kDiskFullDetail,
                            std::optional<std::string>(match.captures.hash), std::int64_t(*length));
        } catch (const StorageFullError &) {
            // The history has no room either; the line below says it all.
        } catch (const std::exception &e) {
            qCWarning(logStorage, "cannot record a refused upload: %s", e.what());
        }
    }
    const StorageSpace::Figures now = _space->figures().value_or(StorageSpace::Figures{});
    qCInfo(logHttp, "insufficient storage: an upload of %llu bytes refused with %lld bytes free (%lld kept free)",
           static_cast<unsigned long long>(*length), static_cast<long long>(now.freeBytes),
           static_cast<long long>(_space->uploadReserve(now)));
    return http::BodyDecision::respond(errorResponse(507, kInsufficientStorage, kDiskFullDetail));
}

// ---- per request ----

http::BodyDecision HvnServer::_headPolicy(http::HttpRequest &head)
{
    const std::string_view method = head.method();
    // The usual spelling of the health check is decided without an allocation.
    if (method == "GET" && head.path() == "/hvn/health") {
        head.decision = _healthHead;
        return http::BodyDecision::discard(kMinUnverifiedBodyRate);
    }
    const auto decision = std::make_shared<Head>(head.path());
    const PathSegments &segments = decision->segments;
    if (method == "GET" && segments.size() == 2 && segments[0] == "hvn" && segments[1] == "health") {
        head.decision = _healthHead;
        return http::BodyDecision::discard(kMinUnverifiedBodyRate);
    }
    head.decision = decision;
    decision->match = findRoute(method, segments);
    const RouteMatch &match = decision->match;
    if (match.route && match.route->guard == Guard::none && _handlers[std::size_t(match.route->route)]) {
        decision->kind = Head::Kind::open;
        return http::BodyDecision::read(match.bodyLimit(), kMinUnverifiedBodyRate);
    }
    const std::int64_t limit = match.bodyLimit();
    // The body is limited before it is authenticated, so a declared length over the limit is
    // refused first, exactly as reading the body would refuse it.
    if (const auto length = head.contentLength(); length && *length > std::uint64_t(limit))
        return http::BodyDecision::respond(payloadTooLargeResponse());
    // What can be refused without the body is refused before it is read.
    const std::optional<SignatureHeaders> headers = _extractHeaders(head);
    const AuthResult pre = _verifier->precheck(headers);
    if (pre != AuthResult::ok)
        return http::BodyDecision::respond(unauthorizedResponse(pre));
    const BodyPolicy body = match.body();
    // An upload the disk has no room for is refused before a byte of it is written.
    if (body.needsRoom) {
        if (auto refused = _refuseForSpace(head, *headers, match))
            return std::move(*refused);
    }
    // Whether this server keeps such a body in memory or may spool it.
    const bool spools = body.spools && limit > _httpOptions.memoryBodyLimit;
    // Only a paired device gets to make the node write an upload to disk. A large body under
    // any other key is still read and hashed, so that the answer stays the one its signature
    // earns ("badSignature" or "notPaired"), but it is stored nowhere.
    if (spools && !_db.isPairedIdentity(headers->nodeId, headers->pubkey))
        return http::BodyDecision::hashOnly(limit, kMinUnverifiedBodyRate);
    // A body that may go to the spool counts against its device while the request lives.
    const auto length = head.contentLength();
    if (spools && (!length || *length > std::uint64_t(_httpOptions.memoryBodyLimit))) {
        // A blob's address is the SHA-256 of its body, so its signature can be checked now, with
        // the address as the digest. A signature that fails that way can never be followed by a
        // stored blob (it is forged, or the body is not the blob addressed): refused before a
        // byte is spooled. Node id and key travel in clear; the signature is what a stranger
        // cannot make. Smaller bodies, kept in memory, are read and answered as their digest
        // earns (422 for a body that is not the blob addressed).
        if (body.earlySignature) {
            if (auto forged = _refuseForgedAddress(head, headers, match.captures.hash))
                return std::move(*forged);
        }
        // Counted per device and source address, so that whoever trickles a body under a
        // device's name from elsewhere does not hold that device's own slots.
        const std::string slot = headers->nodeId + '\n' + head.peerAddress();
        int &spooling = _spoolingByDevice[slot];
        if (spooling >= kMaxSpoolingPerDevice)
            return http::BodyDecision::respond(errorResponse(
                429, "too_many_uploads",
                "at most " + std::to_string(kMaxSpoolingPerDevice) + " uploads of one device at once"));
        ++spooling;
        decision->releaseSlot = [self = QPointer<HvnServer>(this), id = slot] {
            if (!self)
                return;
            const auto it = self->_spoolingByDevice.find(id);
            if (it != self->_spoolingByDevice.end() && --it->second <= 0)
                self->_spoolingByDevice.erase(it);
        };
        if (!body.rateFloor)
            return http::BodyDecision::read(limit);  // its signature vouches for it already
    }
    return http::BodyDecision::read(limit, kMinUnverifiedBodyRate);
}

void HvnServer::_onRequest(const std::shared_ptr<http::Exchange> &exchange)
{
    // Health is answered right here: no coroutine, no allocation.
    if (static_cast<const Head &>(*exchange->request().decision).kind == Head::Kind::health) {
        replyJsonText(*exchange, 200, _healthBody);
        return;
    }
    _handle(exchange);  // runs up to its first suspension; the task finishes on its own
}

QCoro::Task<void> HvnServer::_handle(std::shared_ptr<http::Exchange> exchange)
{
    const WorkGate::Ticket inFlight = _handlerGate.enter();
    HvnRequest request{exchange, std::nullopt, {}, {}, {}};
    std::string failure;
    std::string noSpace;
    try {
        co_await _route(request);
        if (exchange->alive() && !exchange->headersSent())
            failure = "request handler sent no response";
    } catch (const StorageFullError &e) {
        noSpace = e.what();
    } catch (const std::exception &e) {
        failure = e.what();
        if (failure.empty())
            failure = "unknown error";
    } catch (...) {
        failure = "unknown exception";
    }
    if (!noSpace.empty()) {
        _storageFull(noSpace);
        replyInsufficientStorage(*exchange);
    }
    if (!failure.empty()) {
        _logUnhandled(failure);
        replyInternalError(*exchange);
    }
}

// The order in which a request meets the server (methods compare case-sensitively):
//   1. GET hvn/health: no body, no signature (answered in _onRequest).
//   2. A route without a guard (pairing), when its handler is registered: no signature.
//   -  Everything else: body read within its route's limit (else 413), then the signature
//      checked (else 401).
//   3. A path no row of the table matches, or a method-scoped route's path with another method:
//      404.
//   4. The route's guard (403), then a {token} that does not decode (400); for a path-scoped
//      route, whatever the method.
//   5. A method the path does not serve, or a route without a handler: 404.
QCoro::Task<void> HvnServer::_route(HvnRequest &request)
{
    http::Exchange &exchange = *request.exchange;
    const http::HttpRequest &http = exchange.request();

    // Kept while the request is handled: the request itself lets go of it once answered.
    const std::shared_ptr<const Head> head = std::static_pointer_cast<const Head>(http.decision);

    // Rule 1 (health) never gets here. Rule 2: a route without a guard, when its handler was
    // registered as the head arrived.
    if (head->kind == Head::Kind::open) {
        co_await _handlers[std::size_t(head->match.route->route)](request);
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
        replyError(exchange, 401, "unauthorized", toString(auth));
        co_return;
    }
    if (_onSigned)
        _onSigned(request.signer->nodeId);
    const std::string_view method = http.method();
    if (method == "PUT" || method == "DELETE" || method == "POST")
        co_await _answerOnce(request, *head);
    else
        co_await _routeSigned(request, *head);
}

// A request that changes something is done once per signature (see ReplayCache.h): an exact
// repeat gets the first answer while the resource is as that answer left it, and 409 once it has
// changed since. A repeat that arrives while the first is still being done waits for it.
QCoro::Task<void> HvnServer::_answerOnce(HvnRequest &request, const Head &head)
{
    http::Exchange &exchange = *request.exchange;
    const SignatureHeaders &signer = *request.signer;
    const std::string key = ReplayCache::keyOf(signer);
    QPointer<HvnServer> self(this);
    // An exact repeat while the first is still being done (rare: a retry sent before the first
    // answer) looks again every few milliseconds. A timed wait for the settled signal could be
    // delivered queued after its time-out had already ended the wait.
    while (!_replays.claim(key)) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!self || !exchange.alive())
            co_return;  // nobody left to answer
    }
    const auto release = qScopeGuard([&] {
        if (self)
            _replays.release(key);
    });
    const ReplayCache::Lookup seen = _replays.look(signer.nodeId, signer.signature, _verifier->now());
    switch (seen.verdict) {
    case ReplayCache::Verdict::repeatAnswered:
        exchange.reply(seen.status, seen.contentType, seen.body);
        co_return;
    case ReplayCache::Verdict::repeatConflict:
        replyError(exchange, 409, "conflict", "repeated request");
        co_return;
    case ReplayCache::Verdict::deviceOverBound:
        replyError(exchange, 429, "too_many_requests", "too many changes within the signature time window");
        co_return;
    case ReplayCache::Verdict::fresh:
        break;
    }
    // Remembered as the answer is written. A failure of the node's own (5xx) is no answer to
    // repeat: a retry is done again.
    const std::int64_t expiresAt = signer.timestamp + _verifier->clockSkew();
    exchange.keepReply([this, self, nodeId = signer.nodeId, signature = signer.signature, expiresAt,
                        resource = std::string(exchange.request().path())](const http::Exchange::KeptReply &kept) {
        if (self && kept.status < 500)
            _replays.remember(nodeId, signature, expiresAt, resource, kept.status, kept.contentType, kept.body);
    });
    co_await _routeSigned(request, head);
}

QCoro::Task<void> HvnServer::_routeSigned(HvnRequest &request, const Head &head)
{
    http::Exchange &exchange = *request.exchange;
    const http::HttpRequest &http = exchange.request();

    // Rule 3.
    const RouteMatch &match = head.match;
    const RouteSpec *guarded = match.route;
    if (!guarded && match.path && match.path->scope == GuardScope::path)
        guarded = match.path;
    // A signed request on a route without a guard: its handler was not registered when the head
    // arrived, so it is no route.
    if (!guarded || guarded->guard == Guard::none) {
        _notFound(exchange);
        co_return;
    }

    // Rule 4.
    const Captures &captures = match.captures;
    switch (guarded->guard) {
    case Guard::none:
    case Guard::signer:
        break;
    case Guard::queryOwner: {
        const std::optional<std::string> userId = queryParameter(http.query(), "user_id");
        if (!_ownsUser(userId, request.signer)) {
            _forbidden(exchange);
            co_return;
        }
        request.userId = *userId;
        break;
    }
    case Guard::pathOwner:
        if (!_ownsUser(captures.user, request.signer)) {
            _forbidden(exchange);
            co_return;
        }
        request.userId = captures.user;
        break;
    case Guard::blobOwner:
        if (!_ownsBlob(captures.user, captures.hash, request.signer)) {
            _forbidden(exchange);
            co_return;
        }
        request.userId = captures.user;
        request.hash = captures.hash;
        break;
    }
    if (captures.token) {
        std::optional<std::string> path = pathtoken::decode(*captures.token);
        if (!path) {
            replyError(exchange, 400, "bad_request", "invalid file path");
            co_return;
        }
        request.filePath = std::move(*path);
    }

    // Rule 5.
    if (!match.route) {
        _notFound(exchange);
        co_return;
    }
    co_await _dispatch(match.route->route, request);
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

QCoro::Task<bool> HvnServer::waitForHandlers(std::chrono::milliseconds bound)
{
    auto drained = _handlerGate.wait(bound);
    co_return co_await std::move(drained);
}

void HvnServer::_notFound(http::Exchange &exchange)
{
    replyError(exchange, 404, "not_found", "no route");
}

void HvnServer::_forbidden(http::Exchange &exchange)
{
    replyError(exchange, 403, "forbidden", "resource owner mismatch");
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
    return _verifier->verifyOffLoop(_executor, _checks, 
        request.bodySha256(), headers,
        [this](const std::string &nodeId, const std::string &pubkey) {
            return _db.isPairedIdentity(nodeId, pubkey);
        },
        std::string(request.method()), std::string(request.target()));
}

bool HvnServer::_ownsUser(std::optional<std::string_view> userId, const std::optional<SignatureHeaders> &headers)
{
    return userId && headers && *userId == headers->nodeId && SignatureVerifier::isValidNodeId(*userId);
}

bool HvnServer::_ownsBlob(std::string_view userId, std::string_view hash, const std::optional<SignatureHeaders> &headers)
{
    return _ownsUser(userId, headers) && BlobStore::isValidHash(hash);
}

}  // namespace nookbox
