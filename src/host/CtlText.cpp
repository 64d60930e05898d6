/*
 * Turns the JSON answer to a ctl command into text for a person at a terminal. ctlHumanText
 * chooses the layout by command name; the listings collect rows of cells, with str() escaping the
 * texts and num() reading the integers, and table() aligns them. The current time is passed in as
 * now and not read from a clock, so the same answer and time give the same text.
 */
#include "host/CtlText.h"

#include "app/ReachChannel.h"
#include "models/Format.h"
#include "models/Text.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <vector>

namespace nookbox {

using nlohmann::ordered_json;

namespace {

// Every text of an answer goes through here: names and details come from devices, and a database
// of an older version may hold names with controls, which a terminal would act on.
std::string str(const ordered_json &v, const std::string &absent = "-")
{
    // A string is shown without its JSON quotes, null as the absent text, and other values as
    // compact JSON: the number 80 becomes "80".
    if (v.is_string())
        return escapeControls(v.get_ref<const std::string &>());
    if (v.is_null())
        return absent;
    return escapeControls(v.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::int64_t num(const ordered_json &v)
{
    // Null, a string or a fraction counts as 0, so callers that must tell "unknown" from zero have
    // to check the type themselves, as the free space line does.
    return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// Display width of UTF-8 text (one column per character).
std::size_t width(const std::string &s)
{
    return utf8Length(s);
}

// Columns padded to the widest cell; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>> &rows)
{
    // The first pass finds the widest cell of each column, the second pads to it plus two spaces.
    // With "Node" and "Storage" in the first column the width is 7: "Node" gets 5 spaces and
    // "Storage" 2, so both second cells start 9 columns in.
    std::vector<std::size_t> widths;
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length; i rises by one, so a single push_back is enough to make
            // room.
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], width(row[i]));
        }
    std::string out;
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            // The last cell of a row gets no padding, so lines do not end in spaces.
            if (i + 1 < row.size())
                out += std::string(widths[i] - width(row[i]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

// How `ctl status` shows each reach channel: the line's title, then what it says of the channel
// (followed by the reason when there is one).
constexpr std::array<ReachChannelWording, kReachChannelCount> kReachTexts{{
    {ReachChannelId::mdns, "LAN (DNS-SD)", "advertised", "not advertised", "not advertised"},
    {ReachChannelId::relay, "Relay", "connected", "not connected", "not connected"},
    {ReachChannelId::discovery, "Discovery", "registered", "not registered", "not registered"},
}};
// The array's size alone would not catch a forgotten channel, since missing entries are filled
// with default values; this check stops the build instead.
static_assert(coversReachChannels(kReachTexts));

// The status line of a channel, from the answer's "<name>" and "<name>_error".
std::vector<std::string> reachRow(const ordered_json &status, const ReachChannelWording &wording)
{
    const std::string name(reachChannelName(wording.id));
    const bool up = status.value(name, false);
    const ordered_json error = status.value(name + "_error", ordered_json());
    // Being up wins, even if an error is present. A channel that is down counts as failed only
    // when its error is a string, which is then added in brackets, as in " (timeout)"; with a null
    // or absent error it is simply off.
    const ReachState state = up ? ReachState::up : error.is_string() ? ReachState::failed : ReachState::off;
    std::string text(wording.text(state));
    if (state == ReachState::failed)
        text += " (" + str(error) + ")";
    return {std::string(wording.title), text};
}

}  // namespace

std::string durationText(std::int64_t seconds)
{
    // Zero and negative times are expired; 59 gives "59 s", 60 gives "1 min 0 s" and 90 gives "1
    // min 30 s". Hours are not split off: 3600 gives "60 min 0 s".
    if (seconds <= 0)
        return "expired";
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

std::string pairCodeCaption(const ordered_json &payload, std::int64_t now)
{
    const std::string code = str(payload.value("code", ordered_json()));
    const std::int64_t expires = num(payload.value("expires_at", ordered_json()));
    // substr(11) drops the date and the separator after it, leaving the time of day. It throws
    // when the text is shorter than 11 characters, so this depends on the format formatTimestamp
    // uses.
    return "Pairing code " + code + ", valid for " + durationText(expires - now) + " (until "
           + formatTimestamp(expires).substr(11) + ")\n";
}

std::string ctlHumanText(const std::string &command, const ordered_json &r, std::int64_t now)
{
    // Fields read with [] must be present in the answer, because on a const JSON object a missing
    // key is undefined behaviour; value() is for those that may be absent. Texts go through str()
    // before they reach the output.
    std::ostringstream out;
    if (command == "status") {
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
        out << table(rows);
    } else if (command == "pair-code") {
        out << pairCodeCaption(r, now);
        // Without a "reach" object an empty one stands in, so the lines below still print, with
        // "none" for the addresses and "-" for the port.
        const ordered_json reachable = r.value("reach", ordered_json::object());
        std::string lan;
        for (const auto &a : reachable.value("lan", ordered_json::array()))
            lan += (lan.empty() ? "" : ", ") + str(a);
        out << "Addresses    " << (lan.empty() ? "none" : lan) << ", port " << str(reachable.value("port", ordered_json()))
            << "\n";
        out << "Fingerprint  " << str(r.value("fingerprint", ordered_json())) << "\n";
        out << "Pairing JSON " << str(r) << "\n";
    } else if (command == "peers") {
        if (r.empty())
            return "No paired devices.\n";
        // The headings are an ordinary first row, so they count towards the column widths.
        std::vector<std::vector<std::string>> rows{{"DEVICE", "NAME", "KEY", "ADDED", "LAST ACTIVITY", "USED", "FILES", "QUOTA"}};
        for (const auto &p : r) {
            // A quota of 0 means no limit and is shown as "none"; null also reads as 0 through
            // num().
            const auto quota = num(p["quota_bytes"]);
            rows.push_back({str(p["user_uuid"]), str(p["name"], ""), peerFingerprint(str(p["pubkey"])),
                            formatTimestamp(num(p["added_at"])),
                            p["last_access"].is_null() ? "-" : formatTimestamp(num(p["last_access"])),
                            formatBytes(num(p["used_bytes"])), std::to_string(num(p["used_files"])),
                            quota == 0 ? "none" : formatBytes(quota)});
        }
        out << table(rows);
    } else if (command == "audit") {
        if (r.empty())
            return "No events.\n";
        std::vector<std::vector<std::string>> rows{{"ID", "TIME", "EVENT", "DEVICE", "RESULT", "SIZE", "BLOB", "DETAIL"}};
        for (const auto &e : r) {
            const std::string hash = str(e["hash"]);
            // An entry without a count stands for one event; the multiplier is added only above 1,
            // so a count of 3 with the result "ok" reads "ok ×3".
            const std::int64_t count = e.contains("count") ? num(e["count"]) : 1;
            const std::string result = str(e["result"]) + (count > 1 ? " \u00d7" + std::to_string(count) : "");
            // A hash longer than 12 characters is cut to its first 12 and an ellipsis, 13 columns
            // in all; the "-" of a null hash is short enough to stay whole. A size of 0 is shown
            // as "-".
            rows.push_back({std::to_string(num(e["id"])), formatTimestamp(num(e["ts"])), str(e["op"]), str(e["user_uuid"]), result,
                            num(e["size"]) > 0 ? formatBytes(num(e["size"])) : "-",
                            hash.size() > 12 ? hash.substr(0, 12) + "\u2026" : hash, str(e["detail"], "")});
        }
        out << table(rows);
    } else if (command == "usage") {
        const auto files = num(r["files"]);
        out << formatBytes(num(r["bytes"])) << " in " << files << (files == 1 ? " blob" : " blobs") << "\n";
    } else if (command == "revoke") {
        out << "Device disconnected.";
        // The two counts belong together: an answer with removed_blobs must also carry
        // kept_shared_files.
        if (r.contains("removed_blobs"))
            out << " Blobs deleted: " << num(r["removed_blobs"]) << "; shared files kept: " << num(r["kept_shared_files"])
                << ".";
        out << "\n";
    } else if (command == "set-quota") {
        out << "Quota set.\n";
    } else if (command == "listen") {
        out << (r.value("running", false) ? "The node serves its API.\n"
                                          : "The node no longer serves its API; it keeps running (ctl listen on).\n");
    } else if (command == "set-port") {
        out << "The API now listens on port " << str(r["port"]) << ".\n";
    } else if (command == "set-storage") {
        out << "The node now keeps its data in " << str(r["storage_path"]) << ".\n";
    } else if (command == "stop") {
        out << "The node is shutting down.\n";
    } else if (command == "export-identity") {
        out << "The keys of the node " << str(r["fingerprint"]) << " are sealed in " << str(r["path"])
            << ".\nWhoever has this file and its passphrase can act as this node: keep both apart and safe.\n";
    } else {
        // A command without wording of its own still shows its whole answer, as one line of JSON.
        out << str(r) << "\n";
    }
    return out.str();
}

}  // namespace nookbox
