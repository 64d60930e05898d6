/*
 * Carries one ctl command line from its arguments to the printed answer. The common options are
 * split off first, the command is looked up by name, and its parser turns the remaining words into
 * a JSON request, to which a passphrase may be added. The finished request goes to the node of the
 * chosen storage folder, and the answer is printed as text or JSON.
 */
#include "host/CtlCommand.h"

#include "crypto/Crypto.h"
#include "host/Passphrase.h"
#include "host/Options.h"
#include "models/Env.h"
#include "models/Text.h"
#include "platform/Preferences.h"
#include "services/AppSettings.h"
#include "services/ControlClient.h"
#include "services/ControlCommands.h"
#include "services/ControlText.h"
#include "services/StorageService.h"
#include "services/TextQrCode.h"

#include <QDir>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstdio>
#include <unistd.h>

namespace nookbox {

using nlohmann::ordered_json;

QString effectiveStorageFolder(const std::optional<std::string> &storage)
{
    // cleanPath works on the text alone and does not resolve links: ../b given in /srv/a becomes
    // /srv/b.
    if (storage)
        return QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(*storage)));
    const AppSettings saved = AppSettings::load(QSettingsPreferences());
    if (saved.storagePath && !saved.storagePath->empty())
        return QString::fromStdString(*saved.storagePath);
    return StorageService::defaultStoragePath();
}

int runCtlCommand(const std::vector<std::string> &args)
{
    // usageError reads this by reference, so once the command is known, its errors point to that
    // command's own help.
    std::string helpPointer = "nookbox ctl --help";
    const auto usageError = [&](const std::string &why) {
        std::fprintf(stderr, "nookbox: %s\nTry '%s' for more information.\n", why.c_str(), helpPointer.c_str());
        return 2;
    };
    std::optional<std::string> storage;
    std::vector<std::string> words;
    bool json = false;
    bool help = false;
    // The options below count wherever they stand, so "peers --json" equals "--json peers"; a
    // repeated --storage keeps the last value. Other words, unknown options included, stay in
    // order for the command's parser.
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
        std::fputs(ctlUsageText().c_str(), stdout);
        return 0;
    }
    if (words.empty())
        return usageError("ctl needs a command");
    const std::string name = words.front();
    words.erase(words.begin());
    const ControlCommand *command = ControlCommands::find(name);
    if (!command)
        return usageError("unknown ctl command: " + name);
    helpPointer = "nookbox ctl " + name + " --help";
    // Answered before parsing, so help works without the command's required arguments.
    if (help) {
        std::printf("usage: nookbox ctl [--storage DIR] [--json] %s\n\n%s\n", command->synopsis().c_str(),
                    std::string(command->help).c_str());
        return 0;
    }

    CtlCall call{.request = ordered_json{{"command", name}}};
    // The passphrase goes no further than the node's socket.
    struct ScrubPassphrase {
        ordered_json &request;
        // scrub is declared after call, so this runs on every return or caught exception below
        // while the string still exists. The value must be a string: get_ref throws on another
        // type, and a throw out of a destructor ends the program.
        ~ScrubPassphrase()
        {
            if (request.contains("passphrase"))
                OPENSSL_cleanse(request["passphrase"].get_ref<std::string &>().data(),
                                request["passphrase"].get_ref<std::string &>().size());
        }
    } scrub{call.request};
    if (const std::string why = command->parse(words, call); !why.empty())
        return usageError(why);
    if (!words.empty())
        return usageError("unexpected argument: " + words[0]);
    // Asked only after the usage checks, so a mistyped command line does not prompt. A failed read
    // and an empty passphrase both end with status 1.
    if (call.asksPassphrase) {
        std::string why;
        QByteArray passphrase =
            readPassphrase(call.passphraseFile, true, "Passphrase for the backup: ", &why).value_or(QByteArray());
        if (passphrase.isEmpty()) {
            std::fprintf(stderr, "nookbox: %s\n", why.c_str());
            return 1;
        }
        call.request["passphrase"] = passphrase.toStdString();
        crypto::wipe(passphrase);
    }

    try {
        const ordered_json result = sendControlRequest(effectiveStorageFolder(storage), call.request);
        // No indentation, so one line; bytes that are not valid UTF-8 are replaced instead of
        // making dump throw. The QR code below is made from this same text.
        const std::string text = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        // A person at a terminal reads text; scripts (a pipe, a file, or --json) get the JSON, with
        // C1 and bidirectional controls escaped as well (the same document, safe at a terminal).
        if (!json && ::isatty(STDOUT_FILENO))
            std::fputs(command->text(result, nowSeconds()).c_str(), stdout);
        else
            std::fprintf(stdout, "%s\n", escapeControls(text).c_str());
        // Flushed so the answer comes before the QR code, which goes to stderr and leaves a piped
        // stdout holding just the JSON document.
        std::fflush(stdout);
        if (call.qr) {
            std::fputs(qrCodeText(text).c_str(), stderr);
            std::fputs(ctltext::pairCodeCaption(result, nowSeconds()).c_str(), stderr);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", escapeControls(e.what()).c_str());
        return 1;
    }
    return 0;
}

}  // namespace nookbox
