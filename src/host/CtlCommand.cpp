#include "host/CtlCommand.h"

#include "crypto/Crypto.h"
#include "host/CtlText.h"
#include "host/Passphrase.h"
#include "host/Options.h"
#include "models/Config.h"
#include "models/Env.h"
#include "models/Text.h"
#include "platform/Preferences.h"
#include "services/AppSettings.h"
#include "services/ControlClient.h"
#include "services/StorageService.h"
#include "services/TextQrCode.h"

#include <QDir>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

QString effectiveStorageFolder(const std::optional<std::string> &storage)
{
    if (storage)
        return QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(*storage)));
    const AppSettings saved = AppSettings::load(QSettingsPreferences());
    if (saved.storagePath && !saved.storagePath->empty())
        return QString::fromStdString(*saved.storagePath);
    return StorageService::defaultStoragePath();
}

namespace {

struct CommandHelp {
    const char *name;
    const char *synopsis;
    const char *text;
};

constexpr CommandHelp kCommandHelp[] = {
    {"status", "status", "The node's state: whether it serves its API and on which port, its storage folder and\n"
                         "identity, and each reach channel (LAN advertisement, relay, discovery) with the reason\n"
                         "when it is not up."},
    {"pair-code", "pair-code [--qr]", "Issues a new six-digit pairing code, valid for 300 seconds, and prints the pairing\n"
                                      "payload a device needs. --qr also draws it as a QR code on standard error.\n"
                                      "Fails while the node does not serve its API."},
    {"peers", "peers", "The paired devices, newest first, with their usage, quota and last activity."},
    {"revoke", "revoke USER_ID [--wipe]", "Disconnects a paired device. --wipe deletes its blobs too; its shared files stay.\n"
                                          "An id that is not a paired device is an error and changes nothing."},
    {"set-quota", "set-quota USER_ID BYTES", "Limits what a device may store to BYTES bytes; 0 removes the limit."},
    {"audit", "audit [--device ID] [--op OP] [--limit N] [--before ID]",
     "The newest events, 200 unless --limit N says otherwise: uploads, downloads, deletions,\n"
     "pairings, revocations. --device ID keeps one device's, --op OP one operation's (PUT, GET,\n"
     "DELETE, PAIR, REVOKE). Each event has an id; --before ID gives the page of events older\n"
     "than it. Repeated refused attempts from one source are one event with their count."},
    {"usage", "usage [USER_ID]", "Bytes and blobs stored by all devices, or by one."},
    {"listen", "listen on|off", "Starts or stops serving the API. The node, its data and the control socket stay up."},
    {"set-port", "set-port N", "Moves the API to port N (1024-65535), saved for later runs. A port in use is an error\n"
                               "that changes nothing: the node goes on serving on its port."},
    {"set-storage", "set-storage DIR", "Moves the node to the folder DIR (created when missing), saved for later runs. The\n"
                                       "old folder is left as it is; ctl then reaches the node with --storage DIR. A\n"
                                       "folder that cannot be used is an error that changes nothing."},
    {"export-identity", "export-identity FILE [--passphrase-file F]",
     "Writes the node's identity and database key to FILE (mode 0600), sealed with a passphrase\n"
     "(scrypt, AES-256-GCM), typed twice at the terminal or read from F; at least 8 characters.\n"
     "With the file and a copy of the storage folder, `nookbox import-identity` moves the node to\n"
     "another account or computer without pairing its devices again. Whoever has the file and the\n"
     "passphrase can act as this node."},
    {"stop", "stop", "Shuts the node down: the database is closed and encrypted at rest."},
};

const CommandHelp *helpFor(const std::string &command)
{
    for (const CommandHelp &h : kCommandHelp)
        if (command == h.name)
            return &h;
    return nullptr;
}

// A whole number of 0 or more written only with digits; "out of range" past 64 bits.
std::optional<std::int64_t> wholeNumber(const std::string &text, std::string *why)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "must be a whole number, 0 or more";
        return std::nullopt;
    }
    const auto value = parseInteger(text);
    if (!value)
        *why = "is out of range (at most 9223372036854775807)";
    return value;
}

}  // namespace

int runCtlCommand(const std::vector<std::string> &args)
{
    std::string helpPointer = "nookbox ctl --help";
    const auto usageError = [&](const std::string &why) {
        std::fprintf(stderr, "nookbox: %s\nTry '%s' for more information.\n", why.c_str(), helpPointer.c_str());
        return 2;
    };
    std::optional<std::string> storage;
    std::vector<std::string> words;
    bool json = false;
    bool help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--storage") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError("--storage needs a value");
            storage = args[++i];
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--help" || args[i] == "-h") {
            help = true;
        } else {
            words.push_back(args[i]);
        }
    }
    if (help && words.empty()) {
        std::fputs(kCtlUsageText, stdout);
        return 0;
    }
    if (words.empty())
        return usageError("ctl needs a command");
    const std::string command = words.front();
    words.erase(words.begin());
    if (const CommandHelp *h = helpFor(command)) {
        helpPointer = "nookbox ctl " + command + " --help";
        if (help) {
            std::printf("usage: nookbox ctl [--storage DIR] [--json] %s\n\n%s\n", h->synopsis, h->text);
            return 0;
        }
    }
    const auto takeFlag = [&](const char *flag) {
        const auto before = words.size();
        std::erase(words, std::string(flag));
        return words.size() != before;
    };
    const auto isValue = [](const std::string &w) { return !w.empty() && w.rfind("--", 0) != 0; };

    ordered_json request{{"command", command}};
    bool qr = false;
    if (command == "status" || command == "peers" || command == "stop") {
    } else if (command == "audit") {
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string &w = words[i];
            const bool takesValue = w == "--device" || w == "--op" || w == "--limit" || w == "--before";
            if (!takesValue) {
                rest.push_back(w);
                continue;
            }
            if (i + 1 >= words.size() || !isValue(words[i + 1]))
                return usageError(w + " needs a value");
            const std::string &value = words[++i];
            if (w == "--device") {
                request["user_id"] = value;
            } else if (w == "--op") {
                std::string op = value;
                std::transform(op.begin(), op.end(), op.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
                if (op != "PUT" && op != "GET" && op != "DELETE" && op != "PAIR" && op != "REVOKE")
                    return usageError("--op must be PUT, GET, DELETE, PAIR or REVOKE");
                request["op"] = op;
            } else {
                std::string why;
                const auto n = wholeNumber(value, &why);
                if (!n)
                    return usageError(w + " " + why);
                if (w == "--limit" && *n < 1)
                    return usageError("--limit must be 1 or more");
                request[w == "--limit" ? "limit" : "before"] = *n;
            }
        }
        words = rest;
    } else if (command == "pair-code") {
        qr = takeFlag("--qr");
    } else if (command == "revoke") {
        const bool wipe = takeFlag("--wipe");
        if (words.size() != 1 || !isValue(words[0]))
            return usageError("revoke needs one USER_ID");
        request["user_id"] = words[0];
        request["wipe"] = wipe;
        words.clear();
    } else if (command == "set-quota") {
        if (words.size() != 2 || !isValue(words[0]))
            return usageError("set-quota needs USER_ID and BYTES");
        std::string why;
        const auto bytes = wholeNumber(words[1], &why);
        if (!bytes)
            return usageError("BYTES " + why);
        request["user_id"] = words[0];
        request["bytes"] = *bytes;
        words.clear();
    } else if (command == "usage") {
        if (words.size() > 1 || (words.size() == 1 && !isValue(words[0])))
            return usageError("usage takes at most one USER_ID");
        if (words.size() == 1)
            request["user_id"] = words[0];
        words.clear();
    } else if (command == "listen") {
        if (words.size() != 1 || (words[0] != "on" && words[0] != "off"))
            return usageError("listen needs on or off");
        request["on"] = words[0] == "on";
        words.clear();
    } else if (command == "set-port") {
        std::string why;
        if (words.size() != 1)
            return usageError("set-port needs a port number");
        const auto port = wholeNumber(words[0], &why);
        if (!port)
            return usageError("the port \"" + words[0] + "\" is not a number");
        if (*port < kMinPort || *port > kMaxPort)
            return usageError("the port must be in the range " + portRangeText());
        request["port"] = *port;
        words.clear();
    } else if (command == "set-storage") {
        if (words.size() != 1 || !isValue(words[0]))
            return usageError("set-storage needs one folder");
        request["storage_path"] =
            QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(words[0]))).toStdString();
        words.clear();
    } else if (command == "export-identity") {
        std::optional<std::string> passphraseFile;
        const auto flag = std::find(words.begin(), words.end(), std::string("--passphrase-file"));
        if (flag != words.end()) {
            if (flag + 1 == words.end() || !isValue(*(flag + 1)))
                return usageError("--passphrase-file needs a file");
            passphraseFile = *(flag + 1);
            words.erase(flag, flag + 2);
        }
        if (words.size() != 1 || !isValue(words[0]))
            return usageError("export-identity needs one FILE");
        request["path"] =
            QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(words[0]))).toStdString();
        words.clear();
        std::string why;
        QByteArray passphrase = readPassphrase(passphraseFile, true, "Passphrase for the backup: ", &why).value_or(QByteArray());
        if (passphrase.isEmpty()) {
            std::fprintf(stderr, "nookbox: %s\n", why.c_str());
            return 1;
        }
        request["passphrase"] = passphrase.toStdString();
        crypto::wipe(passphrase);
    } else {
        return usageError("unknown ctl command: " + command);
    }
    if (!words.empty())
        return usageError("unexpected argument: " + words[0]);

    // The passphrase goes no further than the node's socket.
    struct ScrubPassphrase {
        ordered_json &request;
        ~ScrubPassphrase()
        {
            if (request.contains("passphrase"))
                OPENSSL_cleanse(request["passphrase"].get_ref<std::string &>().data(),
                                request["passphrase"].get_ref<std::string &>().size());
        }
    } scrub{request};
    try {
        const ordered_json result = sendControlRequest(effectiveStorageFolder(storage), request);
        const std::string text = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        // A person at a terminal reads text; scripts (a pipe, a file, or --json) get the JSON, with
        // C1 and bidirectional controls escaped as well (the same document, safe at a terminal).
        if (!json && ::isatty(STDOUT_FILENO))
            std::fputs(ctlHumanText(command, result, nowSeconds()).c_str(), stdout);
        else
            std::fprintf(stdout, "%s\n", escapeControls(text).c_str());
        std::fflush(stdout);
        if (qr) {
            std::fputs(qrCodeText(text).c_str(), stderr);
            std::fputs(pairCodeCaption(result, nowSeconds()).c_str(), stderr);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", escapeControls(e.what()).c_str());
        return 1;
    }
    return 0;
}

}  // namespace nookbox
