#pragma once
// The commands of `nookbox ctl`, each described once (ControlCommands.cpp): its name, help, how
// the client reads it from the command line, how the node reads its request line and runs it
// against the storage service, and how its answer reads at a terminal. The client (host/) and
// the control socket (ControlServer) both work from that one table.
//
// Requests: {"command": name, and the members the command takes: "user_id": text, "wipe": bool,
// "bytes": integer, "on": bool, "port": integer, "storage_path": text, "path": text,
// "passphrase": text}. A passphrase (export-identity) reaches the node only over the socket,
// which only its user can open; it is never logged or kept.
// Replies: {"ok": true, "result": value} or {"ok": false, "error": text}.

#include "storage/MetaDb.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nookbox {

class StorageService;
struct ControlCommand;

// A ctl command line, read: the request to send and what the client does around it.
struct CtlCall {
    nlohmann::ordered_json request;
    // pair-code --qr: the payload is also drawn as a QR code on standard error.
    bool qr = false;
    // export-identity: a new passphrase is asked for (typed twice) or read from passphraseFile,
    // and sent as "passphrase".
    bool asksPassphrase = false;
    std::optional<std::string> passphraseFile = {};
};

class ControlCommands {
public:
    // A request line, read and checked: the command and the arguments it takes.
    struct Request {
        const ControlCommand *command = nullptr;
        std::string userId;  // revoke, set-quota; usage: empty for all devices together
        bool wipe = false;   // revoke
        std::int64_t bytes = 0;  // set-quota
        bool on = false;     // listen
        int port = 0;        // set-port
        QString storagePath;  // set-storage: absolute, cleaned
        bool move = false;    // set-storage: the data moves along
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

    // Every command, in the order the help lists them.
    static std::span<const ControlCommand> all();
    // The command of that name, or nullptr.
    static const ControlCommand *find(std::string_view name);
    // The lines of `ctl --help` that list the commands, each with its summary.
    static std::string listing();

    // The request of one line (without its line end), or the error its reply carries.
    static std::variant<Request, std::string> read(std::string_view line);
    // One checked request to its reply object.
    QCoro::Task<nlohmann::ordered_json> handle(Request request);
    // The reply that carries an error.
    static nlohmann::ordered_json errorReply(const std::string &message);

private:
    StorageService &_service;
};

struct ControlCommand {
    std::string_view name;
    // What follows the name on the command line ("USER_ID [--wipe]"); empty when nothing does.
    std::string_view arguments = {};
    // `ctl NAME --help`: "usage: nookbox ctl [--storage DIR] [--json] " synopsis(), then help.
    std::string_view help;
    // The command's line in `ctl --help`: the synopsis (only the name unless listsArguments) and
    // the summary, whose further lines are indented under the first.
    bool listsArguments = true;
    std::string_view summary;
    // Client: reads the words after the name (the global options taken out) into the call,
    // taking those it uses from words; the usage error, or empty. Words left over are an error.
    std::string (*parse)(std::vector<std::string> &words, CtlCall &call);
    // Node: reads the request's members into the request; HvnError says what is wrong.
    void (*read)(const nlohmann::ordered_json &json, ControlCommands::Request &request);
    // Node: runs it; the result of its reply, or an exception whose text is the reply's error.
    QCoro::Task<nlohmann::ordered_json> (*run)(StorageService &service, const ControlCommands::Request &request);
    // Client: the result as text for a terminal, ending in a newline. now: Unix seconds.
    std::string (*text)(const nlohmann::ordered_json &result, std::int64_t now);
    // Once this command is answered, the socket stops the node.
    bool stopsNode = false;

    // The name and its arguments.
    std::string synopsis() const;
};

}  // namespace nookbox
