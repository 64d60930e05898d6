/*
 * Serves the `nookbox ctl` commands on both sides of the control socket from one table, kCommands,
 * whose rows join a name and help texts with four functions. On the client, a row's parser turns
 * command-line words into a request, and its text function turns the node's result into lines to
 * print. On the node, read() parses one JSON line, finds the row and lets its reader fill a
 * Request; handle() then awaits the row's runner on the StorageService and wraps the outcome as a
 * reply. Parsers refuse by returning a message, readers and runners by throwing. Readers check
 * members themselves, since a request need not come from these parsers.
 */
#include "services/ControlCommands.h"

#include "app/ReachChannel.h"
#include "app/StorageApp.h"
#include "crypto/Crypto.h"
#include "models/Config.h"
#include "models/Env.h"
#include "models/Errors.h"
#include "models/Format.h"
#include "models/Records.h"
#include "models/Text.h"
#include "services/ControlText.h"
#include "services/StorageService.h"

#include <QDir>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <sstream>

namespace nookbox {

using nlohmann::ordered_json;
using Request = ControlCommands::Request;
using namespace ctltext;

namespace {

// The log keeps about 5,500 rows; one answer carries at most this many.
constexpr std::int64_t kMaxAuditLimit = 10000;

// ---- the client: reading a command line ----

// A word that is a value, not an option.
bool isValue(const std::string &w)
{
    // rfind from position 0 can match only at the very start, so "a--b" is a value. A single dash
    // also passes: "-5" is a value here and is left for the caller's own check to refuse.
    return !w.empty() && w.rfind("--", 0) != 0;
}

// Takes every occurrence of the flag out of words; whether there was one.
bool takeFlag(std::vector<std::string> &words, const char *flag)
{
    const auto before = words.size();
    // Only whole words match, so a misspelt "--wip" stays in words and makes the caller's word
    // count fail instead of being dropped silently.
    std::erase(words, std::string(flag));
    return words.size() != before;
}

// A whole number of 0 or more written only with digits; "out of range" past 64 bits.
std::optional<std::int64_t> wholeNumber(const std::string &text, std::string *why)
{
    // Signs, spaces and decimal points are refused here, so "-1", "+5" and "1.0" get this message.
    // *why is written only when the result is nullopt.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "must be a whole number, 0 or more";
        return std::nullopt;
    }
    // The text is digits only by now, so a failure is reported as overflow: 9223372036854775808,
    // one past the maximum, is refused here.
    const auto value = parseInteger(text);
    if (!value)
        *why = "is out of range (at most 9223372036854775807)";
    return value;
}

// A path given on the command line, made absolute against the working folder (the node's may
// differ).
std::string absolutePath(const std::string &word)
{
    // The client calls this, so current() is the folder the user typed the command in. From
    // /srv/a, "../b" becomes /srv/b; cleanPath resolves the dots by text, without looking at the
    // disk.
    return QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(word))).toStdString();
}

// An empty return means the words were accepted; a refusal is the message itself. Words are left
// as they are, so stray ones remain for the caller to see.
std::string parseNothing(std::vector<std::string> &, CtlCall &)
{
    return {};
}

// ---- the node: reading a request line ----

// A non-empty text member, or HvnError naming it.
std::string requireText(const ordered_json &request, const char *key)
{
    // The type is tested before get_ref because a mismatch there throws the JSON library's own
    // exception, which the HvnError handler in read() would not catch.
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        throw HvnError(std::string("missing or invalid \"") + key + "\"");
    return it->get<std::string>();
}

// A missing member and one of another type both give nullopt. Callers that allow the member to be
// absent therefore test contains() first, to tell the two apart.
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
    // The JSON parser stores whole numbers without a minus sign as unsigned, so this is the usual
    // branch for a request off the socket. The comparison is made unsigned, before the conversion:
    // 9223372036854775808 gives nullopt instead of wrapping to a negative number.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX) ? std::optional(it->get<std::int64_t>())
                                                                     : std::nullopt;
    // Takes numbers held as signed, such as a parsed -1, which fails the test and falls through.
    // Fractions do too: 5.0 is a float to the parser and is refused even though its value is
    // whole.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    return std::nullopt;
}

// A null member counts as absent, so a client may send null for a filter it does not use.
bool present(const ordered_json &json, const char *key)
{
    const auto it = json.find(key);
    return it != json.end() && !it->is_null();
}

// Members beyond "command" are ignored, not refused. The table demands a reader in each row, so
// commands without arguments use this one.
void readNothing(const ordered_json &, Request &) {}

// A default-constructed JSON value is null, so the key stays in the reply and a reader can tell
// "no value" from an empty text.
ordered_json optionalText(const std::optional<std::string> &v)
{
    return v ? ordered_json(*v) : ordered_json();
}

// Runners call this before they ask the service to change anything; the exception becomes an error
// reply in handle().
void requireNode(const StorageService &service)
{
    if (!service.hasNode())
        throw HvnError("no storage node");
}

// ---- status ----

// The node's state; for each reach channel "<name>": whether it is up, then for each
// "<name>_error": why not after a start that tried it (null when up or not tried).
QCoro::Task<ordered_json> runStatus(StorageService &service, const Request &)
{
    // Without figures the reply holds null for free_bytes, which statusText prints as "unknown"
    // and not as zero.
    const auto space = service.spaceFigures();
    ordered_json out{{"running", service.listening()},
                     {"storage_path", optionalText(service.storagePathInEffect())},
                     {"free_bytes", space ? ordered_json(space->freeBytes) : ordered_json()},
                     {"port", service.listenPort()},
                     {"fingerprint", optionalText(service.fingerprint())},
                     {"storage_pubkey", optionalText(service.storagePubkey())}};
    // The API port speaks TLS beside plain HTTP whenever there is a node; the pin is its key's.
    const auto pin = service.tlsSpkiSha256();
    // Both members come from the same pin, so "tls" is true exactly when the pin beside it is not
    // null.
    out["tls"] = pin.has_value();
    out["tls_spki_sha256"] = optionalText(pin);
    const auto reach = service.reachReports();
    // Two passes, because ordered_json keeps insertion order: the flags of the channels come first
    // as a group, then their "_error" members.
    for (const ReachReport &channel : reach)
        out[std::string(reachChannelName(channel.id))] = channel.state == ReachState::up;
    for (const ReachReport &channel : reach)
        out[std::string(reachChannelName(channel.id)) + "_error"] =
            channel.reason.empty() ? ordered_json() : ordered_json(channel.reason);
    co_return out;
}

// How `ctl status` shows each reach channel: the line's title, then what it says of the channel
// (followed by the reason when there is one).
constexpr std::array<ReachChannelWording, kReachChannelCount> kReachTexts{{
    {ReachChannelId::mdns, "LAN (DNS-SD)", "advertised", "not advertised", "not advertised"},
    {ReachChannelId::relay, "Relay", "connected", "not connected", "not connected"},
    {ReachChannelId::discovery, "Discovery", "registered", "not registered", "not registered"},
}};
// The array length alone does not prove that each row was written: with too few initializers the
// rest would be filled with defaults. Checking the contents at compile time guards that when a
// channel is added.
static_assert(coversReachChannels(kReachTexts));

// The status line of a channel, from the answer's "<name>" and "<name>_error".
std::vector<std::string> reachRow(const ordered_json &status, const ReachChannelWording &wording)
{
    // The keys are built from reachChannelName just as runStatus builds them, so both ends must go
    // on using that function. A missing flag reads as down and a missing error as null.
    const std::string name(reachChannelName(wording.id));
    const bool up = status.value(name, false);
    const ordered_json error = status.value(name + "_error", ordered_json());
    // Up wins over a reason. Otherwise a text means the start failed and null means it was not
    // tried: "relay" false with "relay_error" "timed out" prints "not connected (timed out)",
    // while a null error prints "not connected" alone.
    const ReachState state = up ? ReachState::up : error.is_string() ? ReachState::failed : ReachState::off;
    std::string text(wording.text(state));
    if (state == ReachState::failed)
        text += " (" + str(error) + ")";
    return {std::string(wording.title), text};
}

std::string statusText(const ordered_json &result, std::int64_t)
{
    // A copy that can be changed, because operator[] on a const JSON object must not be given a
    // missing key, while on this one it adds a null. The other text functions that index with []
    // copy for the same reason.
    ordered_json r = result;
    const bool running = r.value("running", false);
    std::vector<std::vector<std::string>> rows{
        {"Node", running ? "serving the API on port " + str(r["port"]) : "not serving the API (port " + str(r["port"]) + ")"},
        {"Storage", str(r["storage_path"])},
        {"Free space", r.value("free_bytes", ordered_json()).is_number() ? formatBytes(num(r["free_bytes"])) : "unknown"},
        {"Fingerprint", str(r["fingerprint"])},
        {"Public key", str(r["storage_pubkey"])},
    };
    for (const ReachChannelWording &wording : kReachTexts)
        rows.push_back(reachRow(r, wording));
    return table(rows);
}

// ---- pair-code ----

std::string parsePairCode(std::vector<std::string> &words, CtlCall &call)
{
    // The flag is kept in the call and not put in the request: drawing the QR code is the client's
    // work, and the node answers the same either way. Other words stay in the list.
    call.qr = takeFlag(words, "--qr");
    return {};
}

QCoro::Task<ordered_json> runPairCode(StorageService &service, const Request &)
{
    // Tested before a code is issued, so a refusal leaves the pairing state untouched.
    if (!service.listening())
        throw HvnError("the server is not running; start it with `nookbox ctl listen on`");
    // The code must be issued first, as the payload read next is to carry it. If there is no
    // payload, value() throws and handle() answers with an error.
    service.issuePairingCode();
    co_return ordered_json::parse(service.pairingPayloadJson().value());
}

// Uses the client's time, now, for the caption; the other text functions here ignore that
// argument. Defaults stand in for missing members, so a payload without "reach" prints "none" for
// the addresses.
std::string pairCodeText(const ordered_json &r, std::int64_t now)
{
    std::ostringstream out;
    out << pairCodeCaption(r, now);
    const ordered_json reachable = r.value("reach", ordered_json::object());
    std::string lan;
    for (const auto &a : reachable.value("lan", ordered_json::array()))
        lan += (lan.empty() ? "" : ", ") + str(a);
    out << "Addresses    " << (lan.empty() ? "none" : lan) << ", port " << str(reachable.value("port", ordered_json()))
        << "\n";
    out << "Fingerprint  " << str(r.value("fingerprint", ordered_json())) << "\n";
    // runPairCode returns the payload itself as its result, so r is printed whole. Adding a member
    // to that result would also add it to what is shown as the pairing JSON.
    out << "Pairing JSON " << str(r) << "\n";
    return out.str();
}

// ---- peers ----

QCoro::Task<ordered_json> runPeers(StorageService &service, const Request &)
{
    // Made an array explicitly, so a node without peers answers [] and not null. The order is the
    // one peerReports() gives; nothing is sorted here.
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
                                   {"last_seen", r.lastSeen ? ordered_json(*r.lastSeen) : ordered_json()},
                                   {"tls", r.peer.usesTls}});
    }
    co_return out;
}

std::string peersText(const ordered_json &result, std::int64_t)
{
    if (result.empty())
        return "No paired devices.\n";
    std::vector<std::vector<std::string>> rows{
        {"DEVICE", "NAME", "KEY", "ADDED", "LAST ACTIVITY", "USED", "FILES", "QUOTA", "TLS"}};
    // Each element is copied so that [] can be used on it, as in statusText.
    for (ordered_json p : result) {
        // A quota of 0 means no limit and is shown as "none", not as zero bytes. "last_seen" is in
        // the result but has no column; LAST ACTIVITY comes from "last_access".
        const auto quota = num(p["quota_bytes"]);
        rows.push_back({str(p["user_uuid"]), str(p["name"], ""), peerFingerprint(str(p["pubkey"])),
                        formatTimestamp(num(p["added_at"])),
                        p["last_access"].is_null() ? "-" : formatTimestamp(num(p["last_access"])),
                        formatBytes(num(p["used_bytes"])), std::to_string(num(p["used_files"])),
                        quota == 0 ? "none" : formatBytes(quota), p.value("tls", false) ? "yes" : "no"});
    }
    return table(rows);
}

// ---- revoke ----

std::string parseRevoke(std::vector<std::string> &words, CtlCall &call)
{
    // The flag is taken out before the words are counted, so "--wipe ID" and "ID --wipe" both work
    // and exactly one word must be left.
    const bool wipe = takeFlag(words, "--wipe");
    if (words.size() != 1 || !isValue(words[0]))
        return "revoke needs one USER_ID";
    call.request["user_id"] = words[0];
    call.request["wipe"] = wipe;
    words.clear();
    return {};
}

void readRevoke(const ordered_json &json, Request &r)
{
    r.userId = requireText(json, "user_id");
    // Leaving "wipe" out means false, but a value of another type, such as "yes", is refused.
    // Otherwise a caller who asked for deletion in the wrong form would be told all went well with
    // the blobs still there.
    const auto wipe = json.contains("wipe") ? optionalBool(json, "wipe") : std::optional(false);
    if (!wipe)
        throw HvnError("missing or invalid \"wipe\"");
    r.wipe = *wipe;
}

QCoro::Task<ordered_json> runRevoke(StorageService &service, const Request &request)
{
    requireNode(service);
    const StorageApp::Disconnected done = co_await service.revokePeer(request.userId, request.wipe);
    // The counts are sent only for a wipe. Their presence is what tells revokeText which sentence
    // to print, so adding them to the plain answer would change its wording.
    if (!request.wipe)
        co_return ordered_json{{"ok", true}};
    // The device's shared files are kept: say so, and what went.
    co_return ordered_json{
        {"ok", true}, {"removed_blobs", done.removedBlobs}, {"kept_shared_files", done.keptSharedFiles}};
}

std::string revokeText(const ordered_json &result, std::int64_t)
{
    ordered_json r = result;
    std::string out = "Device disconnected.";
    // Tests for the member, not for a count above zero: a wipe that found nothing still reports
    // "Blobs deleted: 0".
    if (r.contains("removed_blobs"))
        out += " Blobs deleted: " + std::to_string(num(r["removed_blobs"])) + "; shared files kept: "
               + std::to_string(num(r["kept_shared_files"])) + ".";
    return out + "\n";
}

// ---- set-quota ----

std::string parseSetQuota(std::vector<std::string> &words, CtlCall &call)
{
    // Only the id needs isValue; an option in the place of BYTES is refused by wholeNumber, as it
    // is not all digits.
    if (words.size() != 2 || !isValue(words[0]))
        return "set-quota needs USER_ID and BYTES";
    std::string why;
    const auto bytes = wholeNumber(words[1], &why);
    if (!bytes)
        return "BYTES " + why;
    call.request["user_id"] = words[0];
    call.request["bytes"] = *bytes;
    words.clear();
    return {};
}

void readSetQuota(const ordered_json &json, Request &r)
{
    r.userId = requireText(json, "user_id");
    // 0 is accepted and goes to the service as it is; peersText shows such a quota as "none".
    const auto quota = nonNegative(json, "bytes");
    if (!quota)
        throw HvnError("missing or invalid \"bytes\"");
    r.bytes = *quota;
}

QCoro::Task<ordered_json> runSetQuota(StorageService &service, const Request &request)
{
    QCoro::Task<void> saved = service.setPeerQuota(request.userId, request.bytes);
    co_await std::move(saved);
    // Reached only when the awaited save ended without an exception. A failure leaves through the
    // co_await and becomes the error reply in handle(), so "ok" is not sent for it.
    co_return ordered_json{{"ok", true}};
}

std::string quotaText(const ordered_json &, std::int64_t)
{
    return "Quota set.\n";
}

// ---- audit ----

std::string parseAudit(std::vector<std::string> &words, CtlCall &call)
{
    // Collects the words that belong to no audit option. They replace the list at the end, so the
    // caller sees just what was not understood.
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        const bool takesValue = w == "--device" || w == "--op" || w == "--limit" || w == "--before";
        if (!takesValue) {
            rest.push_back(w);
            continue;
        }
        // An option cannot serve as another's value: "--device --op PUT" fails with "--device
        // needs a value" and does not look for a device called "--op".
        if (i + 1 >= words.size() || !isValue(words[i + 1]))
            return w + " needs a value";
        // Moves i past the value so the loop does not meet it again. w and value are references
        // into words, which is why words is not changed until the loop is over.
        const std::string &value = words[++i];
        if (w == "--device") {
            call.request["user_id"] = value;
        } else if (w == "--op") {
            // Upper-cased on the client, so "put" is sent as "PUT"; readAudit looks the text up as
            // it arrives. The lambda takes unsigned char because toupper is undefined for negative
            // char values.
            std::string op = value;
            std::transform(op.begin(), op.end(), op.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
            if (!auditOpFromText(op))
                return "--op must be " + auditOpChoices();
            call.request["op"] = op;
        } else {
            std::string why;
            const auto n = wholeNumber(value, &why);
            if (!n)
                return w + " " + why;
            // Only the lower bound is checked here; the node enforces the upper one,
            // kMaxAuditLimit. "--before 0" is allowed. A repeated option overwrites the same
            // member, so the last one counts.
            if (w == "--limit" && *n < 1)
                return "--limit must be 1 or more";
            call.request[w == "--limit" ? "limit" : "before"] = *n;
        }
    }
    words = rest;
    return {};
}

void readAudit(const ordered_json &json, Request &r)
{
    // Null or absent means all devices, but an empty text is an error from requireText, so a blank
    // id cannot widen the search to everyone's events.
    if (present(json, "user_id"))
        r.audit.userId = requireText(json, "user_id");
    if (present(json, "op")) {
        const std::string op = requireText(json, "op");
        const auto known = auditOpFromText(op);
        if (!known)
            throw HvnError("unknown op: " + op + " (" + auditOpChoices() + ")");
        r.audit.ops = {*known};
    }
    // Unlike the filters above, a null limit is refused, because contains() is true for it. An
    // absent one leaves the query's own default. 10000 is accepted, 10001 is not.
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

std::string auditText(const ordered_json &result, std::int64_t)
{
    if (result.empty())
        return "No events.\n";
    std::vector<std::vector<std::string>> rows{{"ID", "TIME", "EVENT", "DEVICE", "RESULT", "SIZE", "BLOB", "DETAIL"}};
    for (ordered_json e : result) {
        const std::string hash = str(e["hash"]);
        // A result without "count" is taken as a single event. Above one the number follows the
        // result, so a "denied" counted three times reads "denied ×3".
        const std::int64_t count = e.contains("count") ? num(e["count"]) : 1;
        const std::string shown = str(e["result"]) + (count > 1 ? " \u00d7" + std::to_string(count) : "");
        // A size of 0 or less prints "-". A hash is cut to 12 characters plus an ellipsis only
        // when longer, so one of exactly 12 is shown whole.
        rows.push_back({std::to_string(num(e["id"])), formatTimestamp(num(e["ts"])), str(e["op"]), str(e["user_uuid"]), shown,
                        num(e["size"]) > 0 ? formatBytes(num(e["size"])) : "-",
                        hash.size() > 12 ? hash.substr(0, 12) + "\u2026" : hash, str(e["detail"], "")});
    }
    return table(rows);
}

// ---- usage ----

std::string parseUsage(std::vector<std::string> &words, CtlCall &call)
{
    // No word at all is valid and sends no "user_id", which the node reads as all devices
    // together.
    if (words.size() > 1 || (words.size() == 1 && !isValue(words[0])))
        return "usage takes at most one USER_ID";
    if (words.size() == 1)
        call.request["user_id"] = words[0];
    words.clear();
    return {};
}

void readUsage(const ordered_json &json, Request &r)
{
    if (present(json, "user_id"))
        r.userId = requireText(json, "user_id");
}

QCoro::Task<ordered_json> runUsage(StorageService &service, const Request &request)
{
    // The last argument also accepts an id that is known only through its blobs, so those can
    // still be counted. Without a node there is nothing to look the id up in, so the check is
    // skipped and the service's figures are returned.
    if (!request.userId.empty() && service.hasNode() && !service.knowsDevice(request.userId, /*orItsBlobs=*/true))
        throw HvnError("unknown device: " + request.userId);
    const auto usage = request.userId.empty() ? service.globalUsage() : service.peerUsage(request.userId);
    co_return ordered_json{{"bytes", usage.first}, {"files", usage.second}};
}

std::string usageText(const ordered_json &result, std::int64_t)
{
    ordered_json r = result;
    const auto files = num(r["files"]);
    // Only exactly 1 takes the singular: "1 blob", but "0 blobs".
    return formatBytes(num(r["bytes"])) + " in " + std::to_string(files) + (files == 1 ? " blob" : " blobs") + "\n";
}

// ---- listen ----

std::string parseListen(std::vector<std::string> &words, CtlCall &call)
{
    // The match is exact and in lower case, so "ON" is refused here. The request carries a
    // boolean, not the word.
    if (words.size() != 1 || (words[0] != "on" && words[0] != "off"))
        return "listen needs on or off";
    call.request["on"] = words[0] == "on";
    words.clear();
    return {};
}

void readListen(const ordered_json &json, Request &r)
{
    // There is no default, unlike for "wipe" and "move": a request that does not say which way to
    // switch is refused.
    const auto on = optionalBool(json, "on");
    if (!on)
        throw HvnError("missing or invalid \"on\"");
    r.on = *on;
}

QCoro::Task<ordered_json> runListen(StorageService &service, const Request &request)
{
    requireNode(service);
    co_await service.setListening(request.on);
    // The state is read after the switch has finished, so "running" is what the service reports
    // and not an echo of the request. listenText chooses its sentence from it.
    co_return ordered_json{{"ok", true}, {"running", service.listening()}};
}

std::string listenText(const ordered_json &r, std::int64_t)
{
    return r.value("running", false) ? "The node serves its API.\n"
                                     : "The node no longer serves its API; it keeps running (ctl listen on).\n";
}

// ---- set-port ----

std::string parseSetPort(std::vector<std::string> &words, CtlCall &call)
{
    std::string why;
    if (words.size() != 1)
        return "set-port needs a port number";
    // The reason from wholeNumber is not shown: "abc" and a number past 64 bits both read as "not
    // a number". A value such as 70000 gets past this and is stopped by the range test.
    const auto port = wholeNumber(words[0], &why);
    if (!port)
        return "the port \"" + words[0] + "\" is not a number";
    if (*port < kMinPort || *port > kMaxPort)
        return "the port must be in the range " + portRangeText();
    call.request["port"] = *port;
    words.clear();
    return {};
}

void readSetPort(const ordered_json &json, Request &r)
{
    const auto port = nonNegative(json, "port");
    if (!port || *port > kMaxPort)
        throw HvnError("port out of range (" + portRangeText() + ")");
    // The comparison with kMaxPort comes before this narrowing, so no value is cut down to a
    // different port.
    r.port = int(*port);
}

QCoro::Task<ordered_json> runSetPort(StorageService &service, const Request &request)
{
    co_await service.updatePort(request.port);
    co_return ordered_json{{"ok", true}, {"port", request.port}};
}

std::string setPortText(const ordered_json &r, std::int64_t)
{
    return "The API now listens on port " + str(r.value("port", ordered_json())) + ".\n";
}

// ---- set-storage ----

std::string parseSetStorage(std::vector<std::string> &words, CtlCall &call)
{
    const bool move = takeFlag(words, "--move");
    if (words.size() != 1 || !isValue(words[0]))
        return "set-storage needs one folder";
    // Made absolute on this side because the node refuses relative paths.
    call.request["storage_path"] = absolutePath(words[0]);
    // Sent only when asked for; readSetStorage takes a missing "move" as false.
    if (move)
        call.request["move"] = true;
    words.clear();
    return {};
}

void readSetStorage(const ordered_json &json, Request &r)
{
    const QString path = QString::fromStdString(requireText(json, "storage_path"));
    // A relative path would be resolved against the node's own working folder, which may not be
    // the one the sender meant, so it is refused and not completed.
    if (!QDir::isAbsolutePath(path))
        throw HvnError("the storage path must be absolute");
    r.storagePath = QDir::cleanPath(path);
    const auto move = json.contains("move") ? optionalBool(json, "move") : std::optional(false);
    if (!move)
        throw HvnError("missing or invalid \"move\"");
    r.move = *move;
}

QCoro::Task<ordered_json> runSetStorage(StorageService &service, const Request &request)
{
    // Both branches answer with the cleaned path, so "/srv/a/../b" is reported as /srv/b. "moved"
    // appears only after a move and selects the sentence in setStorageText.
    if (request.move) {
        co_await service.moveStoragePath(request.storagePath);
        co_return ordered_json{{"ok", true}, {"storage_path", request.storagePath.toStdString()}, {"moved", true}};
    }
    co_await service.updateStoragePath(request.storagePath);
    co_return ordered_json{{"ok", true}, {"storage_path", request.storagePath.toStdString()}};
}

std::string setStorageText(const ordered_json &r, std::int64_t)
{
    if (r.value("moved", false))
        return "The node's data moved to " + str(r.value("storage_path", ordered_json())) + ", where the node runs now.\n";
    return "The node now keeps its data in " + str(r.value("storage_path", ordered_json())) + ".\n";
}

// ---- export-identity ----

std::string parseExportIdentity(std::vector<std::string> &words, CtlCall &call)
{
    // The option and its file are removed before the words are counted, so they may stand before
    // or after FILE. Only the first occurrence is taken; a second one stays and makes the count
    // fail.
    const auto flag = std::find(words.begin(), words.end(), std::string("--passphrase-file"));
    if (flag != words.end()) {
        if (flag + 1 == words.end() || !isValue(*(flag + 1)))
            return "--passphrase-file needs a file";
        // Copied before the erase, which invalidates the iterator. The file name stays in the call
        // and is not part of the request.
        call.passphraseFile = *(flag + 1);
        words.erase(flag, flag + 2);
    }
    if (words.size() != 1 || !isValue(words[0]))
        return "export-identity needs one FILE";
    call.request["path"] = absolutePath(words[0]);
    // The request is not complete yet: readExportIdentity requires a "passphrase" member, so the
    // caller must obtain it and add it before sending.
    call.asksPassphrase = true;
    words.clear();
    return {};
}

void readExportIdentity(const ordered_json &json, Request &r)
{
    const QString path = QString::fromStdString(requireText(json, "path"));
    if (!QDir::isAbsolutePath(path))
        throw HvnError("the backup path must be absolute");
    r.path = QDir::cleanPath(path);
    // This is the request's own copy of the passphrase, separate from the one in the parsed JSON;
    // the Request destructor wipes it.
    r.passphrase = QByteArray::fromStdString(requireText(json, "passphrase"));
}

QCoro::Task<ordered_json> runExportIdentity(StorageService &service, const Request &request)
{
    const std::string fingerprint = co_await service.exportIdentity(request.path, request.passphrase);
    co_return ordered_json{{"ok", true}, {"path", request.path.toStdString()}, {"fingerprint", fingerprint}};
}

std::string exportIdentityText(const ordered_json &r, std::int64_t)
{
    return "The keys of the node " + str(r.value("fingerprint", ordered_json())) + " are sealed in "
           + str(r.value("path", ordered_json()))
           + ".\nWhoever has this file and its passphrase can act as this node: keep both apart and safe.\n";
}

// ---- stop ----

// Answered; the socket then stops the node (stopsNode).
QCoro::Task<ordered_json> runStop(StorageService &, const Request &)
{
    co_return ordered_json{{"ok", true}};
}

std::string stopText(const ordered_json &, std::int64_t)
{
    return "The node is shutting down.\n";
}

// ---- the table ----

constexpr ControlCommand kCommands[] = {
    {.name = "status",
     .help = "The node's state: whether it serves its API and on which port, its storage folder and\n"
             "identity, and each reach channel (LAN advertisement, relay, discovery) with the reason\n"
             "when it is not up.",
     .summary = "the node's state and its reach channels",
     .parse = parseNothing,
     .read = readNothing,
     .run = runStatus,
     .text = statusText},
    {.name = "pair-code",
     .arguments = "[--qr]",
     .help = "Issues a new six-digit pairing code, valid for 300 seconds, and prints the pairing\n"
             "payload a device needs. --qr also draws it as a QR code on standard error.\n"
             "Fails while the node does not serve its API.",
     .summary = "a new pairing code and its payload (--qr: as a QR code too)",
     .parse = parsePairCode,
     .read = readNothing,
     .run = runPairCode,
     .text = pairCodeText},
    {.name = "peers",
     .help = "The paired devices, newest first, with their usage, quota and last activity.",
     .summary = "paired devices, newest first",
     .parse = parseNothing,
     .read = readNothing,
     .run = runPeers,
     .text = peersText},
    {.name = "revoke",
     .arguments = "USER_ID [--wipe]",
     .help = "Disconnects a paired device. --wipe deletes its blobs too; its shared files stay.\n"
             "An id that is not a paired device is an error and changes nothing.",
     .summary = "disconnect a device (--wipe: delete its blobs too)",
     .parse = parseRevoke,
     .read = readRevoke,
     .run = runRevoke,
     .text = revokeText},
    {.name = "set-quota",
     .arguments = "USER_ID BYTES",
     .help = "Limits what a device may store to BYTES bytes; 0 removes the limit.",
     .summary = "the device's quota in bytes, 0 for none",
     .parse = parseSetQuota,
     .read = readSetQuota,
     .run = runSetQuota,
     .text = quotaText},
    {.name = "audit",
     .arguments = "[--device ID] [--op OP] [--limit N] [--before ID]",
     .help = "The newest events, 200 unless --limit N says otherwise: uploads, downloads, deletions,\n"
             "pairings, revocations. --device ID keeps one device's, --op OP one operation's (PUT, GET,\n"
             "DELETE, PAIR, REVOKE). Each event has an id; --before ID gives the page of events older\n"
             "than it. Repeated refused attempts from one source are one event with their count.",
     .listsArguments = false,
     .summary = "the newest 200 events",
     .parse = parseAudit,
     .read = readAudit,
     .run = runAudit,
     .text = auditText},
    {.name = "usage",
     .arguments = "[USER_ID]",
     .help = "Bytes and blobs stored by all devices, or by one.",
     .summary = "bytes and blobs stored, in all or by one device",
     .parse = parseUsage,
     .read = readUsage,
     .run = runUsage,
     .text = usageText},
    {.name = "listen",
     .arguments = "on|off",
     .help = "Starts or stops serving the API. The node, its data and the control socket stay up.",
     .summary = "start or stop serving the API (the node keeps running)",
     .parse = parseListen,
     .read = readListen,
     .run = runListen,
     .text = listenText},
    {.name = "set-port",
     .arguments = "N",
     .help = "Moves the API to port N (1024-65535), saved for later runs. A port in use is an error\n"
             "that changes nothing: the node goes on serving on its port.",
     .summary = "move the API to port N (1024-65535; saved)",
     .parse = parseSetPort,
     .read = readSetPort,
     .run = runSetPort,
     .text = setPortText},
    {.name = "set-storage",
     .arguments = "DIR [--move]",
     .help = "Moves the node to the folder DIR (created when missing), saved for later runs. The\n"
             "old folder is left as it is; ctl then reaches the node with --storage DIR. A\n"
             "folder that cannot be used is an error that changes nothing. Without --move the node\n"
             "starts afresh in DIR (or on the node data already there): every device must pair again.\n"
             "With --move the node's data moves along, into a DIR that is empty or missing: the node\n"
             "stops, its data is copied (linked on the same file system) and flushed, and only then\n"
             "does the node run from DIR and the old folder go; a move that fails or is cut short\n"
             "leaves the node on the old folder, as it was. Devices stay paired.",
     .summary = "move the node to the folder DIR (saved; --move: its data too)",
     .parse = parseSetStorage,
     .read = readSetStorage,
     .run = runSetStorage,
     .text = setStorageText},
    {.name = "export-identity",
     .arguments = "FILE [--passphrase-file F]",
     .help = "Writes the node's identity and database key to FILE (mode 0600), sealed with a passphrase\n"
             "(scrypt, AES-256-GCM), typed twice at the terminal or read from F; at least 8 characters.\n"
             "With the file and a copy of the storage folder, `nookbox import-identity` moves the node to\n"
             "another account or computer without pairing its devices again. Whoever has the file and the\n"
             "passphrase can act as this node.",
     .summary = "seal the node's identity and database key into FILE, for\n"
                "`nookbox import-identity` on another account or computer",
     .parse = parseExportIdentity,
     .read = readExportIdentity,
     .run = runExportIdentity,
     .text = exportIdentityText},
    {.name = "stop",
     .help = "Shuts the node down: the database is closed and encrypted at rest.",
     .summary = "shut the node down",
     .parse = parseNothing,
     .read = readNothing,
     .run = runStop,
     .text = stopText,
     .stopsNode = true},
};

// Every command is complete: the client and the node both rely on each part being there.
consteval bool everyCommandComplete()
{
    // A member left out of a designated initializer takes its default and still compiles, so a row
    // without a runner would fail only when called. This turns it into a build error. Arguments
    // are not tested, since a command may take none.
    for (const ControlCommand &c : kCommands)
        if (c.name.empty() || c.help.empty() || c.summary.empty() || !c.parse || !c.read
            || !c.run || !c.text)
            return false;
    return true;
}
static_assert(everyCommandComplete(), "each command needs its name, help, parser, reader, runner and text");

// The counterpart of errorReply. The runner's answer is nested whole, so a command that returns
// its own "ok" yields {"ok":true,"result":{"ok":true}}.
ordered_json okReply(ordered_json result)
{
    return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

}  // namespace

ControlCommands::Request::~Request()
{
    // Done in the destructor so that it also happens when read() gives up halfway or a runner
    // throws.
    crypto::wipe(passphrase);
}

std::string ControlCommand::synopsis() const
{
    // Gives "revoke USER_ID [--wipe]", or just "peers" for a command without arguments, with no
    // trailing space.
    return arguments.empty() ? std::string(name) : std::string(name) + " " + std::string(arguments);
}

std::span<const ControlCommand> ControlCommands::all()
{
    // The table has static storage, so the span and the names in it stay valid for the whole run.
    return kCommands;
}

const ControlCommand *ControlCommands::find(std::string_view name)
{
    // An exact, case-sensitive match. The iterators of a plain array are pointers, so the result
    // points into kCommands and can be kept; null means there is no such command.
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const ControlCommand &c) { return c.name == name; });
    return it == std::end(kCommands) ? nullptr : it;
}

std::string ControlCommands::listing()
{
    // "  NAME ARGS" in a column 29 wide, the summary after it; a longer one on a line of its own.
    constexpr std::size_t kColumn = 29;
    const std::string indent(2 + kColumn, ' ');
    std::string out;
    for (const ControlCommand &c : kCommands) {
        // A row can opt out of showing its arguments when they are too long for the column, as
        // audit does.
        const std::string listed = c.listsArguments ? c.synopsis() : std::string(c.name);
        out += "  " + listed;
        // "peers" has 5 characters and gets 24 spaces. A text of exactly 29 already moves the
        // summary to the next line, as no gap would be left between them.
        out += listed.size() < kColumn ? std::string(kColumn - listed.size(), ' ') : "\n" + indent;
        std::string_view summary = c.summary;
        // Each line break inside a summary is followed by the indent, so later lines start under
        // the first. The part after the last break is added below the loop.
        for (std::size_t end; (end = summary.find('\n')) != std::string_view::npos; summary.remove_prefix(end + 1))
            out += std::string(summary.substr(0, end)) + "\n" + indent;
        out += std::string(summary) + "\n";
    }
    return out;
}

ordered_json ControlCommands::errorReply(const std::string &message)
{
    return ordered_json{{"ok", false}, {"error", message}};
}

std::variant<Request, std::string> ControlCommands::read(std::string_view line)
{
    // The false turns exceptions off: text that is not JSON gives a discarded value, which is
    // tested below.
    ordered_json json = ordered_json::parse(line.begin(), line.end(), nullptr, false);
    // The parsed passphrase is scrubbed when the request has taken its copy.
    struct ScrubPassphrase {
        // A reference to the local declared just before it. Locals are destroyed in reverse order,
        // so json is still alive when this destructor runs; scrub must stay declared after json.
        ordered_json &json;
        ~ScrubPassphrase()
        {
            // This runs on each return from read(), also for malformed input, so it must cope with
            // values that are not objects and with a passphrase that is not a text.
            if (!json.is_object())
                return;
            const auto it = json.find("passphrase");
            // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
            // optimised away. An empty text has nothing to overwrite.
            if (it != json.end() && it->is_string() && !it->get_ref<std::string &>().empty())
                OPENSSL_cleanse(it->get_ref<std::string &>().data(), it->get_ref<std::string &>().size());
        }
    } scrub{json};
    // Valid JSON that is not an object, such as [] or 5, is refused too, so the readers can rely
    // on being given an object.
    if (json.is_discarded() || !json.is_object())
        return std::string("malformed request");
    const auto command = json.find("command");
    if (command == json.end() || !command->is_string())
        return std::string("malformed request");
    Request r;
    // Looked up before any other member is read, since the row decides which members matter.
    // handle() later runs the same row through this pointer.
    r.command = find(command->get_ref<const std::string &>());
    if (!r.command)
        return "unknown command: " + command->get<std::string>();
    // Only HvnError is turned into a message here, so a reader must check a member's type itself
    // before it takes the value.
    try {
        r.command->read(json, r);
    } catch (const HvnError &e) {
        return std::string(e.what());
    }
    return r;
}

// The request is taken by value so that it lives in the coroutine's frame. The runners hold only a
// reference to it, across their own suspensions, and a reference parameter here could dangle once
// the caller went on.
QCoro::Task<ordered_json> ControlCommands::handle(Request request)
{
    try {
        // Covers a Request that did not come from read(), whose command pointer may be null.
        if (!request.command)
            throw HvnError("no command");
        co_return okReply(co_await request.command->run(_service, request));
    } catch (const std::exception &e) {
        co_return errorReply(e.what());
    }
}

}  // namespace nookbox
