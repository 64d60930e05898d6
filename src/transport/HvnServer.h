#pragma once
// The node's HTTP API: listens on one TCP port, reads each request within its route's body
// limit, authenticates it, dispatches it by method and path to an endpoint handler and turns
// every failure into a JSON error reply.
//
// Endpoint handlers plug in with setRouteHandler. A route without a handler answers 404
// "no route" — after authentication and after its ownership check, so the order in which
// clients see 401, 403 and 404 does not depend on which handlers exist.

#include "models/Config.h"
#include "models/Errors.h"
#include "models/Records.h"
#include "transport/HvnRoutes.h"
#include "transport/JsonReply.h"
#include "transport/ReplayCache.h"
#include "platform/Executor.h"
#include "platform/WorkGate.h"
#include "transport/SignatureVerifier.h"
#include "transport/http/HttpServer.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nookbox {

class MetaDb;
class StorageSpace;

// What a route handler gets: the exchange (request with its complete body, and the responder)
// and what the route already established.
struct HvnRequest {
    std::shared_ptr<http::Exchange> exchange;
    // The verified signature headers; absent only on the pairing route.
    std::optional<SignatureHeaders> signer;
    // The signer's own user id as the path (or the usage route's "user_id") named it.
    std::string userId;
    // The blob hash segment (blob and stat routes): 64 lower-case hex digits.
    std::string hash;
    // The shared-file routes' path, decoded from its token: '/'-separated and normalised, ""
    // for the device's own folder.
    std::string filePath;

    const http::HttpRequest &http() const { return exchange->request(); }
};

class HvnServer : public QObject {
    Q_OBJECT
public:
    // Answers through request.exchange; an exception becomes a 500 (or a closed connection when
    // the handler had already begun its reply).
    using RouteHandler = std::function<QCoro::Task<void>(HvnRequest &request)>;

    static constexpr std::int64_t kDefaultBodyLimit = kSmallBodyLimit;
    static constexpr std::int64_t kUploadBodyLimit = nookbox::kUploadBodyLimit;
    // Uploads of one device that may be written to the spool at once; more are refused (429)
    // until one is done, so that one key cannot fill the disk through every connection.
    static constexpr int kMaxSpoolingPerDevice = 4;
    // The floor of every body read before its signature is known good (http::BodyDecision::
    // minRate; bytes per second): the pairing body, which has none, and each body whose digest,
    // and so its signature, is known only at its end. Such a trickle under a device's name is
    // told from the device only by its pace, and a stranger's holds a connection slot. Only a
    // blob upload is vouched for before its body (its address is its digest) and has no floor.
    static constexpr std::int64_t kMinUnverifiedBodyRate = 16 * 1024;
    static constexpr const char *kJsonContentType = nookbox::kJsonContentType;

    // The executor takes the work off the event loop (bodies, signature checks) and must outlive
    // the server and the requests it hands out.
    HvnServer(StorageConfig config, MetaDb &db, Executor &executor, std::unique_ptr<SignatureVerifier> verifier,
              QObject *parent = nullptr);
    ~HvnServer() override;

    // Creates the spool folder (mode 0700; invariant 8 of NodeFolder.h) and binds config.bindHost and
    // config.port (0: any free port). Throws HvnError when the address cannot be bound.
    // Calling it while listening does nothing.
    void start();
    // Stops listening and drops every open connection. Handlers still running go on; their replies
    // are not delivered. Does nothing when not listening.
    void stop();
    // Request handlers that have begun and not yet finished, suspended ones included (waiting
    // for a signature check, a flush, a rename). They use the database and the storage folder
    // when they resume, so whoever closes those waits for them first.
    int handlersInFlight() const { return _handlerGate.inside(); }
    // Completes when no handler is in flight, or once the bound has passed; true in the first
    // case.
    QCoro::Task<bool> waitForHandlers(std::chrono::milliseconds bound);
    // fn runs on the loop once no handler is in flight: at once when none is.
    void whenHandlersDone(std::function<void()> fn) { _handlerGate.whenEmpty(std::move(fn)); }
    // The bound port while listening, otherwise the configured one.
    int port() const;
    bool isListening() const;

    const StorageConfig &config() const { return _config; }
    // The storage folder's spool, where the blob store takes spooled bodies from (a rename).
    QString spoolFolder() const;
    // Options of the HTTP layer used from the next start (time-outs, connection cap). The spool
    // folder and the 413/500 replies are always set by the server itself.
    http::ServerOptions &httpOptions() { return _httpOptions; }
    int connectionCount() const;
    // A connection to this server made inside the process, for requests that reach the node
    // another way (through the relay): the caller's end of a local socket pair whose other end
    // the server serves as a client of the address kRelaySource, every check and limit of a
    // direct request included, with connection slots and pairing attempts of its own apart from
    // every address on the network and on this computer; the caller closes it. -1 when the
    // server is not listening.
    int openLocalConnection();
    // The relay's requests carry no address of the device that sent them: they all come from
    // this source.
    static constexpr const char *kRelaySource = "relay";

    void setRouteHandler(HvnRoute route, RouteHandler handler);
    // Told the device of every request whose signature checked out, before it is handled.
    void setSignedRequestHandler(std::function<void(const std::string &nodeId)> handler)
    {
        _onSigned = std::move(handler);
    }
    // The room uploads must leave on the storage folder's file system: an upload whose declared
    // length would leave less is refused (507) before a byte of it is written. Without one,
    // uploads are not checked ahead. Must outlive the server.
    void setStorageSpace(StorageSpace *space) { _space = space; }

    static constexpr const char *kInsufficientStorage = "insufficient_storage";
    static constexpr const char *kDiskFullDetail = "disk full";

private:
    // What the head policy decided about a request (HvnServer.cpp).
    struct Head;

    http::BodyDecision _headPolicy(http::HttpRequest &request);
    void _onRequest(const std::shared_ptr<http::Exchange> &exchange);
    void _onHttpEvent(http::HttpServer::Event event, const std::string &text);
    QCoro::Task<void> _handle(std::shared_ptr<http::Exchange> exchange);
    QCoro::Task<void> _route(HvnRequest &request);
    QCoro::Task<void> _answerOnce(HvnRequest &request, const Head &head);
    QCoro::Task<void> _routeSigned(HvnRequest &request, const Head &head);
    QCoro::Task<void> _dispatch(HvnRoute route, HvnRequest &request);

    void _notFound(http::Exchange &exchange);
    void _logUnhandled(const std::string &text);
    // A request failed for lack of space: one log line, and the reserve file is given up so that
    // the database can record what must be recorded (deletions above all).
    void _storageFull(const std::string &text);
    // The answer to an upload of a paired device that the disk has no room for (507, with its
    // audit row), or nothing when there is room.
    std::optional<http::BodyDecision> _refuseForSpace(const http::HttpRequest &head, const SignatureHeaders &signer,
                                                      const routing::RouteMatch &match);
    // The early signature check of a body whose address is its digest: a 401 when the signature
    // does not hold for the address, nothing when it does.
    std::optional<http::BodyDecision> _refuseForgedAddress(const http::HttpRequest &head,
                                                           const std::optional<SignatureHeaders> &signer,
                                                           std::string_view hash) const;

    // Signature and access checks.
    static std::optional<SignatureHeaders> _extractHeaders(const http::HttpRequest &request);
    QCoro::Task<AuthResult> _authenticate(const http::HttpRequest &request,
                                          const std::optional<SignatureHeaders> &headers);
    static bool _ownsUser(std::optional<std::string_view> userId, const std::optional<SignatureHeaders> &headers);
    static bool _ownsBlob(std::string_view userId, std::string_view hash,
                          const std::optional<SignatureHeaders> &headers);
    void _forbidden(http::Exchange &exchange);

    StorageConfig _config;
    MetaDb &_db;
    StorageSpace *_space = nullptr;
    Executor &_executor;
    // Signature checks, one at a time: see Executor::Strand.
    Executor::Strand _checks;
    std::unique_ptr<SignatureVerifier> _verifier;
    http::ServerOptions _httpOptions;
    http::HttpServer *_httpServer = nullptr;  // present between start and stop
    // Pairing is the one unauthenticated handler: until registered (by the pairing endpoints,
    // as `_handlePair`), POST hvn/pair is treated like any other unknown route.
    std::array<RouteHandler, kHvnRouteCount> _handlers;
    std::function<void(const std::string &nodeId)> _onSigned;
    std::string _healthBody;
    // The decision of every health check, made once.
    std::shared_ptr<Head> _healthHead;
    // Every request handler holds a ticket while it runs (the gate is never closed: a stopped
    // server takes no requests anyway, and a started one takes them again).
    WorkGate _handlerGate;
    std::unordered_map<std::string, int> _spoolingByDevice;
    ReplayCache _replays{_db};
};

}  // namespace nookbox
