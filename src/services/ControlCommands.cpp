#include "services/ControlCommands.h"

#include "app/ReachChannel.h"
#include "app/StorageApp.h"
#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "models/Records.h"
#include "services/StorageService.h"

#include <QDir>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

namespace nookbox {

using nlohmann::ordered_json;
using Request = ControlCommands::Request;

namespace {

// The log keeps about 5,500 rows; one answer carries at most this many.
constexpr std::int64_t kMaxAuditLimit = 10000;

// ---- reading arguments ----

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

bool present(const ordered_json &json, const char *key)
{
    const auto it = json.find(key);
    return it != json.end() && !it->is_null();
}

void readNothing(const ordered_json &, Request &) {}

void readRevoke(const ordered_json &json, Request &r)
{
    r.userId = requireText(json, "user_id");
    const auto wipe = json.contains("wipe") ? optionalBool(json, "wipe") : std::optional(false);
    if (!wipe)
        throw HvnError("missing or invalid \"wipe\"");
    r.wipe = *wipe;
}

void readSetQuota(const ordered_json &json, Request &r)
{
    r.userId = requireText(json, "user_id");
    const auto quota = nonNegative(json, "bytes");
    if (!quota)
        throw HvnError("missing or invalid \"bytes\"");
    r.bytes = *quota;
}

void readListen(const ordered_json &json, Request &r)
{
    const auto on = optionalBool(json, "on");
    if (!on)
        throw HvnError("missing or invalid \"on\"");
    r.on = *on;
}

void readSetPort(const ordered_json &json, Request &r)
{
    const auto port = nonNegative(json, "port");
    if (!port || *port > kMaxPort)
        throw HvnError("port out of range (" + portRangeText() + ")");
    r.port = int(*port);
}

void readSetStorage(const ordered_json &json, Request &r)
{
    const QString path = QString::fromStdString(requireText(json, "storage_path"));
    if (!QDir::isAbsolutePath(path))
        throw HvnError("the storage path must be absolute");
    r.storagePath = QDir::cleanPath(path);
}

void readExportIdentity(const ordered_json &json, Request &r)
{
    const QString path = QString::fromStdString(requireText(json, "path"));
    if (!QDir::isAbsolutePath(path))
        throw HvnError("the backup path must be absolute");
    r.path = QDir::cleanPath(path);
    r.passphrase = QByteArray::fromStdString(requireText(json, "passphrase"));
}

void readUsage(const ordered_json &json, Request &r)
{
    if (present(json, "user_id"))
        r.userId = requireText(json, "user_id");
}

void readAudit(const ordered_json &json, Request &r)
{
    if (present(json, "user_id"))
        r.audit.userId = requireText(json, "user_id");
    if (present(json, "op")) {
        const std::string op = requireText(json, "op");
        const auto known = auditOpFromText(op);
        if (!known)
            throw HvnError("unknown op: " + op + " (" + auditOpChoices() + ")");
        r.audit.ops = {*known};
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
}

// ---- running them ----

ordered_json optionalText(const std::optional<std::string> &v)
{
    return v ? ordered_json(*v) : ordered_json();
}

void requireNode(const StorageService &service)
{
    if (!service.hasNode())
        throw HvnError("no storage node");
}

// The node's state; for each reach channel "<name>": whether it is up, then for each
// "<name>_error": why not after a start that tried it (null when up or not tried).
QCoro::Task<ordered_json> runStatus(StorageService &service, const Request &)
{
    const auto space = service.spaceFigures();
    ordered_json out{{"running", service.listening()},
                     {"storage_path", optionalText(service.storagePathInEffect())},
                     {"free_bytes", space ? ordered_json(space->freeBytes) : ordered_json()},
                     {"port", service.listenPort()},
                     {"fingerprint", optionalText(service.fingerprint())},
                     {"storage_pubkey", optionalText(service.storagePubkey())}};
    const StorageApp *app = service.app();
    for (const std::string_view name : kReachChannelNames)
        out[std::string(name)] = service.reachActive(name);
    for (const std::string_view name : kReachChannelNames) {
        const ReachChannel *channel = app ? app->reachChannel(name) : nullptr;
        out[std::string(name) + "_error"] =
            channel && !channel->error().empty() ? ordered_json(channel->error()) : ordered_json();
    }
    co_return out;
}

QCoro::Task<ordered_json> runPairCode(StorageService &service, const Request &)
{
    if (!service.listening())
        throw HvnError("the server is not running; start it with `nookbox ctl listen on`");
    service.issuePairingCode();
    co_return ordered_json::parse(service.pairingPayloadJson().value());
}

QCoro::Task<ordered_json> runPeers(StorageService &service, const Request &)
{
    ordered_json out = ordered_json::array();
    for (const StorageService::PeerReport &r : service.peerReports()) {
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
    co_return out;
}

QCoro::Task<ordered_json> runAudit(StorageService &service, const Request &request)
{
    ordered_json out = ordered_json::array();
    for (const AuditEntry &e : service.listAudit(request.audit)) {
        out.push_back(ordered_json{{"ts", e.ts},
                                   {"op", e.op},
                                   {"user_uuid", optionalText(e.userUuid)},
                                   {"hash", optionalText(e.hash)},
                                   {"size", e.size},
                                   {"result", e.result},
                                   {"detail", e.detail},
                                   {"count", e.count},
                                   {"id", e.id}});
    }
    co_return out;
}

QCoro::Task<ordered_json> runRevoke(StorageService &service, const Request &request)
{
    requireNode(service);
    const StorageApp::Disconnected done = co_await service.revokePeer(request.userId, request.wipe);
    if (!request.wipe)
        co_return ordered_json{{"ok", true}};
    // The device's shared files are kept: say so, and what went.
    co_return ordered_json{
        {"ok", true}, {"removed_blobs", done.removedBlobs}, {"kept_shared_files", done.keptSharedFiles}};
}

QCoro::Task<ordered_json> runSetQuota(StorageService &service, const Request &request)
{
    QCoro::Task<void> saved = service.setPeerQuota(request.userId, request.bytes);
    co_await std::move(saved);
    co_return ordered_json{{"ok", true}};
}

QCoro::Task<ordered_json> runListen(StorageService &service, const Request &request)
{
    requireNode(service);
    co_await service.setListening(request.on);
    co_return ordered_json{{"ok", true}, {"running", service.listening()}};
}

QCoro::Task<ordered_json> runSetPort(StorageService &service, const Request &request)
{
    co_await service.updatePort(request.port);
    co_return ordered_json{{"ok", true}, {"port", request.port}};
}

QCoro::Task<ordered_json> runSetStorage(StorageService &service, const Request &request)
{
    co_await service.updateStoragePath(request.storagePath);
    co_return ordered_json{{"ok", true}, {"storage_path", request.storagePath.toStdString()}};
}

QCoro::Task<ordered_json> runExportIdentity(StorageService &service, const Request &request)
{
    const std::string fingerprint = co_await service.exportIdentity(request.path, request.passphrase);
    co_return ordered_json{{"ok", true}, {"path", request.path.toStdString()}, {"fingerprint", fingerprint}};
}

QCoro::Task<ordered_json> runUsage(StorageService &service, const Request &request)
{
    if (!request.userId.empty() && service.hasNode() && !service.knowsDevice(request.userId, /*orItsBlobs=*/true))
        throw HvnError("unknown device: " + request.userId);
    const auto usage = request.userId.empty() ? service.globalUsage() : service.peerUsage(request.userId);
    co_return ordered_json{{"bytes", usage.first}, {"files", usage.second}};
}

// Answered; the socket then runs its stop handler.
QCoro::Task<ordered_json> runStop(StorageService &, const Request &)
{
    co_return ordered_json{{"ok", true}};
}

struct Command {
    std::string_view name;
    // Reads the arguments the command takes into the request; HvnError says what is wrong.
    void (*read)(const ordered_json &json, Request &request);
    // Runs it: the result of its reply, or an exception whose text is the reply's error.
    QCoro::Task<ordered_json> (*run)(StorageService &service, const Request &request);
};

constexpr Command kCommands[] = {
    {"status", readNothing, runStatus},
    {"pair-code", readNothing, runPairCode},
    {"peers", readNothing, runPeers},
    {"audit", readAudit, runAudit},
    {"revoke", readRevoke, runRevoke},
    {"set-quota", readSetQuota, runSetQuota},
    {"listen", readListen, runListen},
    {"set-port", readSetPort, runSetPort},
    {"set-storage", readSetStorage, runSetStorage},
    {"export-identity", readExportIdentity, runExportIdentity},
    {"usage", readUsage, runUsage},
    {"stop", readNothing, runStop},
};

const Command *findCommand(std::string_view name)
{
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const Command &c) { return c.name == name; });
    return it == std::end(kCommands) ? nullptr : it;
}

ordered_json okReply(ordered_json result)
{
    return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

}  // namespace

ControlCommands::Request::~Request()
{
    crypto::wipe(passphrase);
}

ordered_json ControlCommands::errorReply(const std::string &message)
{
    return ordered_json{{"ok", false}, {"error", message}};
}

std::variant<Request, std::string> ControlCommands::read(std::string_view line)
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
    const Command *found = findCommand(r.command);
    if (!found)
        return "unknown command: " + r.command;
    try {
        found->read(json, r);
    } catch (const HvnError &e) {
        return std::string(e.what());
    }
    return r;
}

QCoro::Task<ordered_json> ControlCommands::handle(Request request)
{
    try {
        const Command *command = findCommand(request.command);
        if (!command)
            throw HvnError("unknown command: " + request.command);
        co_return okReply(co_await command->run(_service, request));
    } catch (const std::exception &e) {
        co_return errorReply(e.what());
    }
}

}  // namespace nookbox
