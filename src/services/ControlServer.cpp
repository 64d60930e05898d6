#include "services/ControlServer.h"

#include "app/StorageApp.h"
#include "crypto/Crypto.h"
#include "net/HvnRelayEnvConfig.h"
#include "pairing/PairingManager.h"
#include "pairing/PairingPayload.h"
#include "pairing/StorageKeys.h"
#include "storage/MetaDb.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkInterface>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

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

// Non-loopback IPv4 addresses of this machine, in the platform's order.
std::vector<std::string> lanAddresses()
{
    std::vector<std::string> out;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            out.push_back(a.toString().toStdString());
    }
    return out;
}

}  // namespace

ControlServer::ControlServer(StorageApp &app, QString storageFolder)
    : _app(app)
    , _storageFolder(std::move(storageFolder))
{
}

ControlServer::~ControlServer()
{
    stop();
}

QString ControlServer::socketDirectory(bool create)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString dir = runtime.startsWith('/')
                            ? QFile::decodeName(runtime) + QStringLiteral("/nookbox")
                            : QStringLiteral("/tmp/nookbox-%1").arg(::getuid());
    const QByteArray native = QFile::encodeName(dir);
    if (create && ::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        throw HvnError(folderError(dir, "cannot be created: ") + std::strerror(errno));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        if (!create && errno == ENOENT)
            return dir;  // no node has ever listened here
        throw HvnError(folderError(dir, "cannot be read: ") + std::strerror(errno));
    }
    // Anyone who could write here could put their own socket in place of the node's.
    if (!S_ISDIR(st.st_mode))
        throw HvnError(folderError(dir, "is not a folder"));
    if (st.st_uid != ::getuid())
        throw HvnError(folderError(dir, "is not owned by this user"));
    if ((st.st_mode & 077) != 0)
        throw HvnError(folderError(dir, "is open to other users"));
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

void ControlServer::start()
{
    if (_server)
        return;
    const QString path = socketPathFor(_storageFolder, true);
    {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(1000))
            throw HvnError("another node answers on the control socket " + path.toStdString());
    }
    // Nothing answers: a file left there is the socket of a node that is gone.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(16);
    if (!server->listen(path))
        throw HvnError("cannot listen on control socket " + path.toStdString() + ": "
                       + server->errorString().toStdString());
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this] { _onNewConnection(); });
    _server = std::move(server);
    _socketPath = path;
}

void ControlServer::stop()
{
    if (!_server)
        return;
    // Connections are children of the server and go with it.
    _server->close();
    _server.reset();
}

void ControlServer::_onNewConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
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
}

QCoro::Task<void> ControlServer::_answer(QPointer<QLocalSocket> socket, QByteArray line)
{
    ordered_json request = ordered_json::parse(line.constBegin(), line.constEnd(), nullptr, false);
    const bool stopping = request.is_object() && request.value("command", ordered_json()) == "stop";
    const ordered_json reply = co_await handle(std::move(request));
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

QCoro::Task<ordered_json> ControlServer::handle(ordered_json request)
{
    if (request.is_discarded() || !request.is_object() || !request.contains("command")
        || !request["command"].is_string())
        co_return errorReply("malformed request");
    try {
        co_return okReply(co_await _run(request));
    } catch (const std::exception &e) {
        co_return errorReply(e.what());
    }
}

QCoro::Task<ordered_json> ControlServer::_run(const ordered_json &request)
{
    const std::string command = request["command"].get<std::string>();
    if (command == "status")
        co_return _status();
    if (command == "pair-code")
        co_return _pairCode();
    if (command == "peers")
        co_return _peers();
    if (command == "audit")
        co_return _audit();
    if (command == "revoke") {
        const std::string user = requireText(request, "user_id");
        const auto wipe = request.value("wipe", ordered_json(false));
        if (!wipe.is_boolean())
            throw HvnError("missing or invalid \"wipe\"");
        co_await _app.disconnectDevice(user, wipe.get<bool>());
        co_return ordered_json{{"ok", true}};
    }
    if (command == "set-quota") {
        const std::string user = requireText(request, "user_id");
        const auto bytes = request.value("bytes", ordered_json());
        std::int64_t quota = -1;
        if (bytes.is_number_unsigned()) {
            if (bytes.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                quota = bytes.get<std::int64_t>();
        } else if (bytes.is_number_integer()) {
            quota = bytes.get<std::int64_t>();
        }
        if (quota < 0)
            throw HvnError("missing or invalid \"bytes\"");
        _app.setPeerQuota(user, quota);
        co_return ordered_json{{"ok", true}};
    }
    if (command == "stop")
        co_return ordered_json{{"ok", true}};
    throw HvnError("unknown command: " + command);
}

ordered_json ControlServer::_status()
{
    return ordered_json{{"running", _app.isListening()},
                        {"storage_path", _app.config().storagePath},
                        {"port", _app.port()},
                        {"fingerprint", _app.keys().fingerprint()},
                        {"storage_pubkey", _app.keys().publicKeyString()},
                        {"mdns", _app.mdnsActive()},
                        {"relay", _app.relayActive()},
                        {"discovery", _app.discoveryActive()}};
}

ordered_json ControlServer::_pairCode()
{
    const PairCode code = _app.pairing().issueCode();
    std::optional<HvnRelayReach> relay;
    if (const auto config = HvnRelayEnvConfig::fromPlatform())
        relay = config->relayReach();
    const std::string payload =
        PairingPayload::encode(code.code, code.expiresAt, _app.keys().fingerprint(), lanAddresses(),
                               _app.mdnsActive(), _app.port(), relay, _app.keys().publicKeyString());
    return ordered_json::parse(payload);
}

ordered_json ControlServer::_peers()
{
    MetaDb &db = _app.db();
    ordered_json out = ordered_json::array();
    for (const Peer &p : db.listPeers()) {
        const auto [bytes, files] = db.userUsage(p.userUuid);
        const auto last = db.peerLastAccess(p.userUuid);
        out.push_back(ordered_json{{"user_uuid", p.userUuid},
                                   {"name", p.name},
                                   {"pubkey", p.pubkey},
                                   {"added_at", p.addedAt},
                                   {"quota_bytes", p.quotaBytes},
                                   {"used_bytes", bytes},
                                   {"used_files", files},
                                   {"last_access", last ? ordered_json(*last) : ordered_json()}});
    }
    return out;
}

ordered_json ControlServer::_audit()
{
    ordered_json out = ordered_json::array();
    const auto optText = [](const std::optional<std::string> &v) { return v ? ordered_json(*v) : ordered_json(); };
    for (const AuditEntry &e : _app.db().listAudit()) {
        out.push_back(ordered_json{{"ts", e.ts},
                                   {"op", e.op},
                                   {"user_uuid", optText(e.userUuid)},
                                   {"hash", optText(e.hash)},
                                   {"size", e.size},
                                   {"result", e.result},
                                   {"detail", e.detail}});
    }
    return out;
}

}  // namespace nookbox
