#include "host/CtlCommand.h"

#include "host/Options.h"
#include "models/Env.h"
#include "platform/Preferences.h"
#include "services/AppSettings.h"
#include "services/ControlClient.h"
#include "services/StorageService.h"
#include "services/TextQrCode.h"

#include <QDir>

#include <nlohmann/json.hpp>

#include <cstdio>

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

int runCtlCommand(const std::vector<std::string> &args)
{
    const auto usageError = [](const std::string &why) {
        std::fprintf(stderr, "nookbox: %s\n", why.c_str());
        std::fputs(kUsageText, stderr);
        return 2;
    };
    std::optional<std::string> storage;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--storage") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usageError("--storage needs a value");
            storage = args[++i];
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.empty())
        return usageError("ctl needs a command");
    const std::string command = words.front();
    words.erase(words.begin());
    const auto takeFlag = [&](const char *flag) {
        const auto before = words.size();
        std::erase(words, std::string(flag));
        return words.size() != before;
    };
    const auto isValue = [](const std::string &w) { return !w.empty() && w.rfind("--", 0) != 0; };

    ordered_json request{{"command", command}};
    bool qr = false;
    if (command == "status" || command == "peers" || command == "audit" || command == "stop") {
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
        const auto bytes = parseInteger(words[1]);
        if (!bytes || *bytes < 0 || words[1][0] == '+' || words[1][0] == '-')
            return usageError("BYTES must be a whole number of bytes, 0 or more");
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
        const auto port = words.size() == 1 ? parseInteger(words[0]) : std::nullopt;
        if (!port || words[0][0] == '+' || words[0][0] == '-')
            return usageError("set-port needs a port number");
        request["port"] = *port;
        words.clear();
    } else if (command == "set-storage") {
        if (words.size() != 1 || !isValue(words[0]))
            return usageError("set-storage needs one folder");
        request["storage_path"] =
            QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(words[0]))).toStdString();
        words.clear();
    } else {
        return usageError("unknown ctl command: " + command);
    }
    if (!words.empty())
        return usageError("unexpected argument: " + words[0]);

    try {
        const ordered_json result = sendControlRequest(effectiveStorageFolder(storage), request);
        const std::string text = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        if (qr)
            std::fputs(qrCodeText(text).c_str(), stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace nookbox
