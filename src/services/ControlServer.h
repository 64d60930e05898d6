#pragma once
// The local control socket of a running node: one JSON request line in, one JSON reply line out.
// Only the same OS user can reach it: it lives in a private folder (mode 0700, owned by the
// user, checked) and is created with user-only access. There is one socket per storage folder,
// named from a hash of the folder's path, since paths can exceed the socket-path limit; it
// follows the storage service to whatever folder its node serves.
//
// Requests: {"command": "status" | "pair-code" | "peers" | "revoke" | "set-quota" | "audit" |
// "listen" | "set-port" | "set-storage" | "usage" | "export-identity" | "stop", "user_id": text,
// "wipe": bool, "bytes": integer, "on": bool, "port": integer, "storage_path": text, "path":
// text, "passphrase": text}. The passphrase of "export-identity" reaches the node only over this
// socket, which only its user can open; it is never logged or kept.
// Replies: {"ok": true, "result": value} or {"ok": false, "error": text}.

#include "storage/MetaDb.h"

#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

    // Called from the event loop once a "stop" request has been answered.
    void setStopHandler(std::function<void()> handler) { _onStop = std::move(handler); }

    // A request line, read and checked: the command and the arguments it takes.
    struct Request {
        std::string command;
        std::string userId;  // revoke, set-quota; usage: empty for all devices together
        bool wipe = false;   // revoke
        std::int64_t bytes = 0;  // set-quota
        bool on = false;     // listen
        int port = 0;        // set-port
        QString storagePath;  // set-storage: absolute, cleaned
        MetaDb::AuditQuery audit;  // audit: device (user_id), op, limit, before
        QString path;         // export-identity: the file to write, absolute, cleaned
        QByteArray passphrase;  // export-identity: UTF-8
        Request() = default;
        Request(const Request &) = default;
        Request(Request &&) = default;
        Request &operator=(const Request &) = default;
        Request &operator=(Request &&) = default;
        ~Request();
    };
    // The request of one line (without its line end), or the error its reply carries.
    static std::variant<Request, std::string> readRequest(std::string_view line);

    // One checked request to its reply object.
    QCoro::Task<nlohmann::ordered_json> handle(Request request);

private:
    void _onNewConnection();
    void _onReadyRead(QLocalSocket *socket);
    QCoro::Task<void> _answer(QPointer<QLocalSocket> socket, QByteArray line);
    QCoro::Task<nlohmann::ordered_json> _run(const Request &request);

    nlohmann::ordered_json _status();
    nlohmann::ordered_json _pairCode();
    nlohmann::ordered_json _peers();
    nlohmann::ordered_json _audit(const MetaDb::AuditQuery &query);

    StorageService &_service;
    QString _storageFolder;
    QString _socketPath;
    std::unique_ptr<QLocalServer> _server;
    // Parent of the open connections, which outlive a move of the listening socket.
    std::unique_ptr<QObject> _connections;
    std::function<void()> _onStop;
};

}  // namespace nookbox
