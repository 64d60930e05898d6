#include "host/Options.h"

#include "models/Env.h"
#include "models/Models.h"

namespace nookbox {

const char *const kUsageText =
    "usage: nookbox --headless [--storage DIR] [--port N] [--bind ADDRESS] [--key-store system|file]\n"
    "       nookbox ctl [--storage DIR] COMMAND\n"
    "  --storage DIR    storage folder for this run (created with missing parents); default: the\n"
    "                   saved one, else the per-user application-data folder joined with nookbox/data\n"
    "  --port N         TCP port of the API for this run, 0 for any free port; default: the saved\n"
    "                   one, else 7345\n"
    "  --bind ADDRESS   IPv4 address to listen on (default 0.0.0.0, all interfaces)\n"
    "  --key-store KIND where the identity and the database key live: system (the desktop's key\n"
    "                   store, the default) or file ($XDG_CONFIG_HOME/nookbox/keys, for machines\n"
    "                   without a desktop session; sealed with the passphrase in the file named by\n"
    "                   NOOKBOX_KEY_PASSPHRASE_FILE when set); default: the saved key_store, else system\n"
    "  A first run without --storage and --port saves the default folder and port 7345.\n"
    "ctl commands (answered by the running node of the storage folder, as JSON):\n"
    "  status                       the node's state\n"
    "  pair-code [--qr]             a new pairing code and its payload (--qr: QR code on stderr)\n"
    "  peers                        paired devices, newest first\n"
    "  revoke USER_ID [--wipe]      disconnect a device (--wipe: delete its blobs too)\n"
    "  set-quota USER_ID BYTES      the device's quota in bytes, 0 for none\n"
    "  audit                        the newest 200 audit entries\n"
    "  usage [USER_ID]              bytes and files stored, in all or by one device\n"
    "  listen on|off                start or stop serving the API (the node keeps running)\n"
    "  set-port N                   move the API to port N (1024-65535; saved)\n"
    "  set-storage DIR              move the node to the folder DIR (saved)\n"
    "  stop                         shut the node down\n";

std::variant<HostOptions, UsageError> parseHostOptions(const std::vector<std::string> &args)
{
    HostOptions o;
    o.bind = kDefaultBindHost;
    if (!args.empty() && args[0] == "ctl") {
        o.mode = HostOptions::Mode::ctl;
        o.ctlArgs.assign(args.begin() + 1, args.end());
        return o;
    }
    bool headless = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (a == "--headless") {
            headless = true;
        } else if (a == "--storage") {
            const auto v = value();
            if (!v || v->empty())
                return UsageError{"--storage needs a value"};
            o.storage = *v;
        } else if (a == "--port") {
            const auto v = value();
            if (!v)
                return UsageError{"--port needs a value"};
            const auto p = parseInteger(*v);
            if (!p || *p < 0 || *p > 65535)
                return UsageError{"--port must be a number from 0 to 65535"};
            o.port = int(*p);
        } else if (a == "--bind") {
            const auto v = value();
            if (!v || v->empty())
                return UsageError{"--bind needs a value"};
            o.bind = *v;
        } else if (a == "--key-store") {
            const auto v = value();
            if (!v || (*v != "system" && *v != "file"))
                return UsageError{"--key-store must be system or file"};
            o.keyStore = *v;
        } else if (a == "--help" || a == "-h") {
            o.mode = HostOptions::Mode::help;
            return o;
        } else {
            return UsageError{"unknown argument: " + a};
        }
    }
    if (!headless)
        return UsageError{"only headless mode is available in this build; pass --headless"};
    return o;
}

}  // namespace nookbox
