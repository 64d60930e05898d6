#pragma once
// The commands of the control socket: a request line read and checked, run against the storage
// service and turned into its reply object. Each command's name, the arguments it reads and
// what it does sit in one table (ControlCommands.cpp).
//
// Requests: {"command": "status" | "pair-code" | "peers" | "revoke" | "set-quota" | "audit" |
// "listen" | "set-port" | "set-storage" | "usage" | "export-identity" | "stop", "user_id": text,
// "wipe": bool, "bytes": integer, "on": bool, "port": integer, "storage_path": text, "path":
// text, "passphrase": text}. The passphrase of "export-identity" reaches the node only over the
// socket, which only its user can open; it is never logged or kept.
// Replies: {"ok": true, "result": value} or {"ok": false, "error": text}.

#include "storage/MetaDb.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace nookbox {

class StorageService;

class ControlCommands {
public:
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

    // service must outlive the commands.
    explicit ControlCommands(StorageService &service)
        : _service(service)
    {
    }

    // The request of one line (without its line end), or the error its reply carries.
    static std::variant<Request, std::string> read(std::string_view line);
    // One checked request to its reply object.
    QCoro::Task<nlohmann::ordered_json> handle(Request request);
    // The reply that carries an error.
    static nlohmann::ordered_json errorReply(const std::string &message);

private:
    StorageService &_service;
};

}  // namespace nookbox
