#pragma once
// The local control socket of a running node: one JSON request line in, one JSON reply line out.
// Only the same OS user can reach it: it lives in a private folder (mode 0700, owned by the
// user, checked) and is created with user-only access. There is one socket per storage folder,
// named from a hash of the folder's path, since paths can exceed the socket-path limit; it
// follows the storage service to whatever folder its node serves.
//
// What the requests are and how they are answered: ControlCommands.

#include "services/ControlCommands.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace nookbox {

class StorageService;

class ControlServer {
public:
    // A request line longer than this is refused and the connection closed.
    static constexpr qint64 kMaxRequestBytes = 65536;
    // A connection that sends no complete request in this time is closed.
    static constexpr int kIdleTimeoutMs = 10000;

    // service must outlive the server. Each node the service assembles gets the socket of its
    // folder before its port is bound, so that `ctl` works as soon as the API answers (a socket
    // that cannot be set up is logged; the node serves on without it).
    explicit ControlServer(StorageService &service);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // The user's private socket folder: $XDG_RUNTIME_DIR/nookbox, else nookbox/control in the
    // user's cache folder (~/.cache).
    // With create, made (mode 0700) when missing. HvnError when it is missing (without create),
    // not a real folder, not owned by the user or open to others.
    static QString socketDirectory(bool create);
    // The socket of the node serving that storage folder.
    static QString socketPathFor(const QString &storageFolder, bool createDirectory);

    // Listens on the socket of this storage folder, leaving (and removing) the socket of the
    // folder served before; nothing when it already listens there. A stale socket file left by
    // a node that is gone is replaced. Never blocks. HvnError when another node answers on the
    // socket or the socket cannot be created.
    void listenFor(const QString &storageFolder);
    // Stops listening and removes the socket. Connections already open are answered (the one
    // that moved the node to another folder among them); the destructor drops them.
    void stop();
    QString socketPath() const { return _socketPath; }

    // Called from the event loop once a request of a command that stops the node has been answered.
    void setStopHandler(std::function<void()> handler) { _onStop = std::move(handler); }

private:
    void _onNewConnection();
    void _onReadyRead(QLocalSocket *socket);
    QCoro::Task<void> _answer(QPointer<QLocalSocket> socket, QByteArray line);

    ControlCommands _commands;
    QString _storageFolder;
    QString _socketPath;
    std::unique_ptr<QLocalServer> _server;
    // Parent of the open connections, which outlive a move of the listening socket.
    std::unique_ptr<QObject> _connections;
    std::function<void()> _onStop;
};

}  // namespace nookbox
