#include "services/ControlServer.h"

#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Log.h"
#include "platform/FileIo.h"
#include "platform/SystemCalls.h"
#include "services/StorageService.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

// The operations the audit log records, as `ctl audit --op` names them.
constexpr const char *kAuditOps[] = {"PUT", "GET", "DELETE", "PAIR", "REVOKE"};
// The log keeps about 5,500 rows; one answer carries at most this many.
constexpr std::int64_t kMaxAuditLimit = 10000;

ordered_json okReply(ordered_json result)
{
    return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

ordered_json errorReply(const std::string &message)
{
    return ordered_json{{"ok", false}, {"error", message}};
}

std::string folderError(const QString &dir, const char *what)
{
    return "control folder " + dir.toStdString() + " " + what;
}

// A non-empty text member, or HvnError naming it.
std::string requireText(const ordered_json &request, const char *key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        throw HvnError(std::string("missing or invalid \"") + key + "\"");
    return it->get<std::string>();
}

std::optional<bool> optionalBool(const ordered_json &request, const char *key)
{
    const auto it = request.find(key);
    if (it == request.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// A non-negative 64-bit member, or nullopt.
std::optional<std::int64_t> nonNegative(const ordered_json &request, const char *key)
{
    const auto it = request.find(key);
    if (it == request.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) ? std::optional(it->get<std::int64_t>())
                                                                     : std::nullopt;
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    return std::nullopt;
}

// Whether a server accepts connections on the socket; never waits (a full backlog counts as
// someone listening).
bool someoneListens(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr{};
    if (native.size() >= qsizetype(sizeof addr.sun_path))
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.constData(), std::size_t(native.size()));
    const int fd = sys::openStreamSocket(AF_UNIX);
    if (fd < 0)
        return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

}  // namespace

ControlServer::ControlServer(StorageService &service)
    : _service(service)
    , _connections(std::make_unique<QObject>())
{
    QObject::connect(&service, &StorageService::nodeAssembled, _connections.get(), [this](StorageApp *app) {
        try {
            listenFor(QString::fromStdString(app->config().storagePath));
        } catch (const std::exception &e) {
            qCWarning(logControl).noquote() << "control socket unavailable:" << e.what();
        }
    });
}

ControlServer::~ControlServer()
{
    stop();
}

QString ControlServer::socketDirectory(bool create)
{
    // Only folders the user alone can create: the per-user runtime folder, else a folder in
    // the user's own cache folder (never a shared one like /tmp, where another user could
    // take the name first).
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    QString dir;
    if (runtime.startsWith('/')) {
        dir = QFile::decodeName(runtime) + QStringLiteral("/nookbox");
    } else {
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
            throw HvnError("no folder for the control socket: XDG_RUNTIME_DIR is not set and there is no cache folder");
        const QString parent = cache + QStringLiteral("/nookbox");
        if (create && !QDir().mkpath(parent))
            throw HvnError(folderError(parent, "cannot be created"));
        dir = parent + QStringLiteral("/control");
    }
    const QByteArray native = QFile::encodeName(dir);
    if (create && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw HvnError(folderError(dir, "cannot be created: ") + fileio::errnoText(errno));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (!create && errno == ENOENT)
            return dir;  // no node has ever listened here
        throw HvnError(folderError(dir, "cannot be read: ") + fileio::errnoText(errno));
    }
    // Anyone who could write here could put their own socket in place of the node's.
    if (!S_ISDIR(st.st_mode))
        throw HvnError(folderError(dir, "is not a folder"));
    if (st.st_uid != ::getuid())
        throw HvnError(folderError(dir, "is not owned by this user"));
    if ((st.st_mode & 077) != 0)
        throw HvnError(folderError(dir, "is open to other users"));
    // A socket path has a length limit (107 bytes on Linux).
    constexpr int kSocketNameBytes = 42;  // "/ctl-" + 32 hex digits + ".sock"
    if (native.size() + kSocketNameBytes > int(sizeof(sockaddr_un::sun_path)) - 1)
        throw HvnError(folderError(dir, "is too long a path for a socket; set XDG_RUNTIME_DIR to a shorter private folder"));
    return dir;
}

QString ControlServer::socketPathFor(const QString &storageFolder, bool createDirectory)
{
    const QString canonical = QFileInfo(storageFolder).canonicalFilePath();
    const QString key = canonical.isEmpty() ? storageFolder : canonical;
    const std::string hash = crypto::Sha256::hex(key.toUtf8());
    return socketDirectory(createDirectory) + QStringLiteral("/ctl-") + QString::fromStdString(hash.substr(0, 32))
           + QStringLiteral(".sock");
}

void ControlServer::listenFor(const QString &storageFolder)
{
    const QString path = socketPathFor(storageFolder, true);
    if (_server && path == _socketPath)
        return;
    if (someoneListens(path))
        throw HvnError("another node answers on the control socket " + path.toStdString());
    // Nothing answers: a file left there is the socket of a node that is gone.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(16);
    if (!server->listen(path))
        throw HvnError("cannot listen on control socket " + path.toStdString() + ": "
                       + server->errorString().toStdString());
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this] { _onNewConnection(); });
    stop();
    _server = std::move(server);
    _socketPath = path;
    _storageFolder = storageFolder;
}

void ControlServer::stop()
{
    if (!_server)
        return;
    // Connections are children of the server and go with it; closing removes the socket file.
    _server->close();
    _server.reset();
    _socketPath.clear();
}

void ControlServer::_onNewConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        socket->setParent(_connections.get());
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { _onReadyRead(socket); });
        QTimer::singleShot(kIdleTimeoutMs, socket, [socket] {
            if (!socket->property("answered").toBool())
                socket->abort();
        });
        if (socket->bytesAvailable() > 0)
            _onReadyRead(socket);
    }
}

void ControlServer::_onReadyRead(QLocalSocket *socket)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();  // one request per connection
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray();
    buffer += socket->read(kMaxRequestBytes + 1 - buffer.size());
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0 && buffer.size() <= kMaxRequestBytes) {
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("answered", true);
    socket->setProperty("buffer", QVariant());
    if (end < 0) {
        const std::string reply = errorReply("request too large").dump() + "\n";
        socket->write(reply.data(), qint64(reply.size()));
        socket->disconnectFromServer();
        return;
    }
    _answer(QPointer<QLocalSocket>(socket), buffer.left(end));
    // The line may carry a passphrase (export-identity).
    crypto::wipe(buffer);
}

QCoro::Task<void> ControlServer::_answer(QPointer<QLocalSocket> socket, QByteArray line)
{
    auto read = readRequest(std::string_view(line.constData(), std::size_t(line.size())));
    crypto::wipe(line);
    auto *request = std::get_if<Request>(&read);
    const bool stopping = request && request->command == "stop";
    // Not a conditional expression: g++ 12 loses the reply of a co_await inside one.
    ordered_json reply;
    if (request)
        reply = co_await handle(std::move(*request));
    else
        reply = errorReply(std::get<std::string>(read));
    if (!socket)
        co_return;
    // Texts from the database are UTF-8 already; replacement only guards against a broken row.
    const std::string text = reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    socket->write(text.data(), qint64(text.size()));
    socket->flush();
    socket->disconnectFromServer();
    if (stopping && reply.value("ok", false) && _onStop)
        QTimer::singleShot(0, [stop = _onStop] { stop(); });
}

ControlServer::Request::~Request()
{
    crypto::wipe(passphrase);
}

std::variant<ControlServer::Request, std::string> ControlServer::readRequest(std::string_view line)
{
    ordered_json json = ordered_json::parse(line.begin(), line.end(), nullptr, false);
    // The parsed passphrase is scrubbed when the request has taken its copy.
    struct ScrubPassphrase {
        ordered_json &json;
        ~ScrubPassphrase()
        {
            if (!json.is_object())
                return;
            const auto it = json.find("passphrase");
            if (it != json.end() && it->is_string() && !it->get_ref<std::string &>().empty())
                OPENSSL_cleanse(it->get_ref<std::string &>().data(), it->get_ref<std::string &>().size());
        }
    } scrub{json};
    if (json.is_discarded() || !json.is_object())
        return std::string("malformed request");
    const auto command = json.find("command");
    if (command == json.end() || !command->is_string())
        return std::string("malformed request");
    Request r;
    r.command = command->get<std::string>();
    const std::string &c = r.command;
    try {
        if (c == "revoke") {
            r.userId = requireText(json, "user_id");
            const auto wipe = json.contains("wipe") ? optionalBool(json, "wipe") : std::optional(false);
            if (!wipe)
                throw HvnError("missing or invalid \"wipe\"");
            r.wipe = *wipe;
        } else if (c == "set-quota") {
            r.userId = requireText(json, "user_id");
            const auto quota = nonNegative(json, "bytes");
            if (!quota)
                throw HvnError("missing or invalid \"bytes\"");
            r.bytes = *quota;
        } else if (c == "listen") {
            const auto on = optionalBool(json, "on");
            if (!on)
                throw HvnError("missing or invalid \"on\"");
            r.on = *on;
        } else if (c == "set-port") {
            const auto port = nonNegative(json, "port");
            if (!port || *port > kMaxPort)
                throw HvnError("port out of range (" + portRangeText() + ")");
            r.port = int(*port);
        } else if (c == "set-storage") {
            const QString path = QString::fromStdString(requireText(json, "storage_path"));
            if (!QDir::isAbsolutePath(path))
                throw HvnError("the storage path must be absolute");
            r.storagePath = QDir::cleanPath(path);
        } else if (c == "export-identity") {
            const QString path = QString::fromStdString(requireText(json, "path"));
            if (!QDir::isAbsolutePath(path))
                throw HvnError("the backup path must be absolute");
            r.path = QDir::cleanPath(path);
            r.passphrase = QByteArray::fromStdString(requireText(json, "passphrase"));
        } else if (c == "usage") {
            const auto it = json.find("user_id");
            if (it != json.end() && !it->is_null())
                r.userId = requireText(json, "user_id");
        } else if (c == "audit") {
            if (const auto it = json.find("user_id"); it != json.end() && !it->is_null())
                r.audit.userId = requireText(json, "user_id");
            if (const auto it = json.find("op"); it != json.end() && !it->is_null()) {
                const std::string op = requireText(json, "op");
                if (std::find(std::begin(kAuditOps), std::end(kAuditOps), op) == std::end(kAuditOps))
                    throw HvnError("unknown op: " + op + " (PUT, GET, DELETE, PAIR or REVOKE)");
                r.audit.ops = {op};
            }
            if (json.contains("limit")) {
                const auto limit = nonNegative(json, "limit");
                if (!limit || *limit < 1 || *limit > kMaxAuditLimit)
                    throw HvnError("limit must be from 1 to " + std::to_string(kMaxAuditLimit));
                r.audit.limit = *limit;
            }
            if (json.contains("before")) {
                const auto before = nonNegative(json, "before");
                if (!before)
                    throw HvnError("missing or invalid \"before\"");
                r.audit.beforeId = *before;
            }
        } else if (c != "status" && c != "pair-code" && c != "peers" && c != "stop") {
            throw HvnError("unknown command: " + c);
        }
    } catch (const HvnError &e) {
        return std::string(e.what());
    }
    return r;
}

QCoro::Task<ordered_json> ControlServer::handle(Request request)
{
    try {
        co_return okReply(co_await _run(request));
    } catch (const std::exception &e) {
        co_return errorReply(e.what());
    }
}

QCoro::Task<ordered_json> ControlServer::_run(const Request &request)
{
    const std::string &command = request.command;
    if (command == "status")
        co_return _status();
    if (command == "pair-code")
        co_return _pairCode();
    if (command == "peers")
        co_return _peers();
    if (command == "audit")
        co_return _audit(request.audit);
    if (command == "revoke") {
        if (!_service.hasNode())
            throw HvnError("no storage node");
        const StorageApp::Disconnected done = co_await _service.revokePeer(request.userId, request.wipe);
        if (!request.wipe)
            co_return ordered_json{{"ok", true}};
        // The device's shared files are kept: say so, and what went.
        co_return ordered_json{
            {"ok", true}, {"removed_blobs", done.removedBlobs}, {"kept_shared_files", done.keptSharedFiles}};
    }
    if (command == "set-quota") {
        _service.setPeerQuota(request.userId, request.bytes);
        co_return ordered_json{{"ok", true}};
    }
    if (command == "listen") {
        if (!_service.hasNode())
            throw HvnError("no storage node");
        co_await _service.setListening(request.on);
        co_return ordered_json{{"ok", true}, {"running", _service.listening()}};
    }
    if (command == "set-port") {
        co_await _service.updatePort(request.port);
        co_return ordered_json{{"ok", true}, {"port", request.port}};
    }
    if (command == "set-storage") {
        co_await _service.updateStoragePath(request.storagePath);
        co_return ordered_json{{"ok", true}, {"storage_path", request.storagePath.toStdString()}};
    }
    if (command == "export-identity") {
        const std::string fingerprint = co_await _service.exportIdentity(request.path, request.passphrase);
        co_return ordered_json{{"ok", true}, {"path", request.path.toStdString()}, {"fingerprint", fingerprint}};
    }
    if (command == "usage") {
        if (!request.userId.empty() && _service.hasNode() && !_service.knowsDevice(request.userId, /*orItsBlobs=*/true))
            throw HvnError("unknown device: " + request.userId);
        const auto usage =
            request.userId.empty() ? _service.globalUsage() : _service.peerUsage(request.userId);
        co_return ordered_json{{"bytes", usage.first}, {"files", usage.second}};
    }
    // "stop": answered, then the stop handler runs.
    co_return ordered_json{{"ok", true}};
}

ordered_json ControlServer::_status()
{
    const auto text = [](const std::optional<std::string> &v) { return v ? ordered_json(*v) : ordered_json(); };
    const auto reason = [&](const std::string &(StorageApp::*error)() const) {
        const StorageApp *app = _service.app();
        return app && !(app->*error)().empty() ? ordered_json((app->*error)()) : ordered_json();
    };
    const auto space = _service.spaceFigures();
    return ordered_json{{"running", _service.listening()},
                        {"storage_path", text(_service.storagePathInEffect())},
                        {"free_bytes", space ? ordered_json(space->freeBytes) : ordered_json()},
                        {"port", _service.listenPort()},
                        {"fingerprint", text(_service.fingerprint())},
                        {"storage_pubkey", text(_service.storagePubkey())},
                        {"mdns", _service.mdnsActive()},
                        {"relay", _service.relayActive()},
                        {"discovery", _service.discoveryActive()},
                        {"mdns_error", reason(&StorageApp::mdnsError)},
                        {"relay_error", reason(&StorageApp::relayError)},
                        {"discovery_error", reason(&StorageApp::discoveryError)}};
}

ordered_json ControlServer::_pairCode()
{
    if (!_service.listening())
        throw HvnError("the server is not running; start it with `nookbox ctl listen on`");
    _service.issuePairingCode();
    return ordered_json::parse(_service.pairingPayloadJson().value());
}

ordered_json ControlServer::_peers()
{
    ordered_json out = ordered_json::array();
    for (const StorageService::PeerReport &r : _service.peerReports()) {
        out.push_back(ordered_json{{"user_uuid", r.peer.userUuid},
                                   {"name", r.peer.name},
                                   {"pubkey", r.peer.pubkey},
                                   {"added_at", r.peer.addedAt},
                                   {"quota_bytes", r.peer.quotaBytes},
                                   {"used_bytes", r.usedBytes},
                                   {"used_files", r.usedFiles},
                                   {"last_access", r.lastAccess ? ordered_json(*r.lastAccess) : ordered_json()},
                                   {"last_seen", r.lastSeen ? ordered_json(*r.lastSeen) : ordered_json()}});
    }
    return out;
}

ordered_json ControlServer::_audit(const MetaDb::AuditQuery &query)
{
    ordered_json out = ordered_json::array();
    const auto optText = [](const std::optional<std::string> &v) { return v ? ordered_json(*v) : ordered_json(); };
    for (const AuditEntry &e : _service.listAudit(query)) {
        out.push_back(ordered_json{{"ts", e.ts},
                                   {"op", e.op},
                                   {"user_uuid", optText(e.userUuid)},
                                   {"hash", optText(e.hash)},
                                   {"size", e.size},
                                   {"result", e.result},
                                   {"detail", e.detail},
                                   {"count", e.count},
                                   {"id", e.id}});
    }
    return out;
}

}  // namespace nookbox
