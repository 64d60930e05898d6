#include "services/ControlServer.h"

#include "crypto/Crypto.h"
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

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

std::string folderError(const QString &dir, const char *what)
{
    return "control folder " + dir.toStdString() + " " + what;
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
    : _commands(service)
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
        const std::string reply = ControlCommands::errorReply("request too large").dump() + "\n";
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
    auto read = ControlCommands::read(std::string_view(line.constData(), std::size_t(line.size())));
    crypto::wipe(line);
    auto *request = std::get_if<ControlCommands::Request>(&read);
    const bool stopping = request && request->command->stopsNode;
    // Not a conditional expression: g++ 12 loses the reply of a co_await inside one.
    ordered_json reply;
    if (request)
        reply = co_await _commands.handle(std::move(*request));
    else
        reply = ControlCommands::errorReply(std::get<std::string>(read));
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

}  // namespace nookbox
