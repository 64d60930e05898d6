/*
 * Turns the command line into HostOptions and holds the texts printed about it. parseHostOptions
 * does the work without printing: it checks each value while walking the words, then checks which
 * options fit the mode once all the words are known, so their order does not matter.
 * parseCommandLine wraps it for main(), printing the error and returning nothing. The help texts
 * and the display check stand apart from parsing and share no state with it.
 */
#include "host/Options.h"

#include "models/Config.h"
#include "models/Env.h"
#include "services/ControlCommands.h"

#include <QHostAddress>

#include <cstdio>
#include <cstdlib>

namespace nookbox {

const char *const kNoDisplayText =
    "nookbox: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run the node without a window with: "
    "nookbox --headless\n";

// Only looks at the environment and opens no connection, so true does not promise that the display
// answers. QT_QPA_PLATFORM counts too, since it can select a Qt platform such as offscreen that
// needs neither of the other two.
bool hasDisplay()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *v = std::getenv(name);
        // A variable that is set but empty counts as not set.
        if (v && *v)
            return true;
    }
    return false;
}

// The port range, the default port and the paths are plain text here, so a change to constants
// such as kMinPort or kMaxPort has to be repeated by hand.
const char *const kUsageText =
    "usage: nookbox [--theme light|dark] [--lang ru|en] [--minimized] [--bind ADDRESS]\n"
    "               [--key-store system|file]\n"
    "       nookbox --headless [--storage DIR] [--port N] [--bind ADDRESS] [--key-store system|file]\n"
    "       nookbox ctl [--storage DIR] [--json] COMMAND [ARGS]    (see: nookbox ctl --help)\n"
    "       nookbox import-identity FILE [--storage DIR] [--key-store system|file]\n"
    "                               [--passphrase-file F] [--replace]\n"
    "       nookbox --version | --help\n"
    "\n"
    "Without --headless: the desktop application (window and tray icon); a second launch brings\n"
    "the running window to the front. With --headless: the storage node without a window until\n"
    "SIGINT, SIGTERM, SIGHUP or `nookbox ctl stop`; a first run without --storage and --port saves\n"
    "the default folder and port 7345.\n"
    "\n"
    "import-identity puts the identity and database key of a backup (made with `nookbox ctl\n"
    "export-identity FILE`) into the key store, so that a copy of the node's storage folder runs\n"
    "here as the same node and its devices stay paired. It is refused while a node serves the\n"
    "folder, and when the key store holds another identity unless --replace is given; a wrong\n"
    "passphrase or a damaged file changes nothing.\n"
    "\n"
    "options:\n"
    "  --headless       run without window or tray\n"
    "  --theme KIND     desktop: light or dark, whatever the desktop prefers\n"
    "  --lang LANGUAGE  desktop: the window in Russian (ru) or English (en); default: Russian\n"
    "                   for a Russian system locale, else English\n"
    "  --storage DIR    headless: storage folder for this run (created with missing parents);\n"
    "                   default: the saved one, else ~/.local/share/nookbox/data\n"
    "  --port N         headless: TCP port of the API for this run, 1024-65535, or 0 for any\n"
    "                   free port; default: the saved one, else 7345\n"
    "  --bind ADDRESS   IPv4 address to listen on (default 0.0.0.0, all interfaces)\n"
    "  --minimized      desktop: start with the window hidden in the tray (minimised where the\n"
    "                   desktop has no tray), as the start at login does\n"
    "  --passphrase-file F\n"
    "                   import-identity: read the backup's passphrase from F instead of\n"
    "                   asking at the terminal\n"
    "  --replace        import-identity: replace another identity the key store holds\n"
    "  --key-store KIND where the identity and the database key live: system (the desktop's key\n"
    "                   store, the default) or file (~/.config/nookbox/keys, for machines without\n"
    "                   a desktop session); default: the saved key_store, else system, or the\n"
    "                   key file when it holds the storage folder's key and system holds none\n"
    "  --save-key-store keep the --key-store choice for later starts (the saved key_store)\n"
    "\n"
    "environment:\n"
    "  HVN_RELAY_URL, HVN_STORAGE_NODE_ID      reach the node through a relay\n"
    "  HVN_DISCOVERY_URL, HVN_DISCOVERY_NODE_TOKEN  register it with a discovery registry\n"
    "  HVN_EXTRA_CA_CERTS                      PEM file of extra certificate authorities for those\n"
    "  HVN_GC_TTL_DAYS, HVN_GC_ON_START, HVN_GC_INTERVAL_HOURS  garbage collection of blobs\n"
    "  NOOKBOX_KEY_PASSPHRASE_FILE             file with the passphrase that seals the key file\n"
    "                                          (or the systemd credential nookbox-passphrase)\n"
    "  HVN_INSECURE_KEYS=1 and HVN_ALLOW_INSECURE_KEY_STORAGE=WE_ALLOW_KEYS_UNWRAPPED_OK\n"
    "                                          development only: plain keys, unencrypted database\n"
    "  QT_LOGGING_RULES                        e.g. \"nookbox.mdns=false\" silences a log category\n"
    "\n"
    "exit status: 0 after a clean stop; 1 when the node cannot start (the reason on standard\n"
    "error); 2 on a usage error.\n";

// Built on each call because the command list comes from ControlCommands::listing(), which keeps
// the list itself out of this text.
std::string ctlUsageText()
{
    return "usage: nookbox ctl [--storage DIR] [--json] COMMAND [ARGS]\n"
           "       nookbox ctl COMMAND --help\n"
           "\n"
           "Asks the running node of the storage folder (default: the saved one, else the default one).\n"
           "At a terminal the answer is readable text; otherwise, or with --json, one JSON document.\n"
           "\n"
           "commands:\n"
           + ControlCommands::listing()
           + "\n"
             "exit status: 0 done; 1 failed (the reason on standard error, \"no node is running\" when\n"
             "none answers); 2 on a usage error.\n";
}

// Returns either complete options or the first error met. args excludes the program name. An
// option given twice keeps its last value: "--port 8000 --port 9000" gives 9000.
std::variant<HostOptions, UsageError> parseHostOptions(const std::vector<std::string> &args)
{
    HostOptions o;
    // Set before any early return, so options of every mode carry a bind address.
    o.bind = kDefaultBindHost;
    // ctl counts only as the first word. The rest is passed on unchecked, options included: "ctl
    // --storage /d stop" gives ctlArgs "--storage", "/d", "stop", and o.storage stays unset.
    if (!args.empty() && args[0] == "ctl") {
        o.mode = HostOptions::Mode::ctl;
        o.ctlArgs.assign(args.begin() + 1, args.end());
        return o;
    }
    bool headless = false;
    bool import = false;
    std::size_t first = 0;
    // The import- only options below depend on this word coming first; the loop then starts after
    // it, or the word itself would be taken as FILE.
    if (!args.empty() && args[0] == "import-identity") {
        import = true;
        first = 1;
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Moves i onto the value, so the loop's own step then passes over it. The reference a
        // still names the option, as it was bound to the earlier element. Nothing is returned, and
        // i stays put, when the option is the last word.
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
            // Zero is tested apart because it lies below the range. With the limits named in the
            // usage text, 80 is refused while 0, 1024 and 65535 pass.
            const auto p = parseInteger(*v);
            // The range the settings and `ctl set-port` take, and 0 for any free port.
            if (!p || (*p != 0 && (*p < kMinPort || *p > kMaxPort)))
                return UsageError{"--port must be 0 (any free port) or a number from " + std::to_string(kMinPort) + " to "
                                  + std::to_string(kMaxPort)};
            // The range check has run, so the narrowing to int loses nothing.
            o.port = int(*p);
        } else if (a == "--bind") {
            const auto v = value();
            if (!v || v->empty())
                return UsageError{"--bind needs a value"};
            // QHostAddress parses literal addresses and looks up no names, so both "localhost" and
            // the IPv6 address "::1" are refused here rather than when the node tries to listen.
            if (QHostAddress(QString::fromStdString(*v)).protocol() != QAbstractSocket::IPv4Protocol)
                return UsageError{"--bind needs an IPv4 address, not \"" + *v + "\""};
            o.bind = *v;
        } else if (a == "--key-store") {
            const auto v = value();
            if (!v || (*v != "system" && *v != "file"))
                return UsageError{"--key-store must be system or file"};
            o.keyStore = *v;
        } else if (a == "--save-key-store") {
            // Has an effect only together with --key-store: chooseKeyStore saves nothing when no
            // flag was given.
            o.saveKeyStore = true;
        } else if (a == "--theme") {
            const auto v = value();
            if (!v || (*v != "light" && *v != "dark"))
                return UsageError{"--theme must be light or dark"};
            o.theme = *v;
        } else if (a == "--lang") {
            const auto v = value();
            if (!v || (*v != "ru" && *v != "en"))
                return UsageError{"--lang must be ru or en"};
            o.language = *v;
        } else if (a == "--minimized") {
            o.minimized = true;
        } else if (import && a == "--passphrase-file") {
            // Outside import-identity this branch and the two after it are passed over, and the
            // word ends as an unknown argument.
            const auto v = value();
            if (!v || v->empty())
                return UsageError{"--passphrase-file needs a file"};
            o.passphraseFile = *v;
        } else if (import && a == "--replace") {
            o.replace = true;
        } else if (import && !a.empty() && a.rfind("--", 0) != 0 && !o.importFile) {
            // rfind with position 0 tests only the start of the word, so this accepts a word
            // without leading dashes, such as "backup.key". Once a file is set, a second one falls
            // through to the unknown argument error.
            o.importFile = a;
        } else if (a == "--help" || a == "-h") {
            // Returns at once, so later words and the mode rules are not checked. "--help --bogus"
            // shows the help, while "--bogus --help" is an error.
            o.mode = HostOptions::Mode::help;
            return o;
        } else if (a == "--version") {
            o.mode = HostOptions::Mode::version;
            return o;
        } else {
            return UsageError{"unknown argument: " + a};
        }
    }
    // Tested before headless, so that --headless given with import-identity is refused instead of
    // changing the mode.
    if (import) {
        o.mode = HostOptions::Mode::importIdentity;
        if (!o.importFile)
            return UsageError{"import-identity needs the FILE of a key backup"};
        // The loop accepts these options in every mode, so their misuse can only be told here.
        if (headless || o.port || o.theme || o.language || o.minimized)
            return UsageError{"import-identity takes only FILE, --storage, --key-store, --passphrase-file and --replace"};
    } else if (headless) {
        o.mode = HostOptions::Mode::headless;
        // These options would have no effect without a window, so they are refused rather than
        // silently ignored.
        if (o.minimized)
            return UsageError{"--minimized is for the desktop application, not --headless"};
        if (o.theme)
            return UsageError{"--theme is for the desktop application, not --headless"};
        if (o.language)
            return UsageError{"--lang is for the desktop application, not --headless"};
    } else if (o.storage || o.port) {
        // The window keeps its folder and port in its settings.
        return UsageError{"--storage and --port are for --headless; the desktop application changes them in its settings"};
    }
    // A desktop launch reaches this point without a mode being assigned, so it keeps the one
    // HostOptions starts with.
    return o;
}

// argc must be at least 1, since argv[0] is skipped. An empty result means the error is already on
// standard error, and the caller only has to choose the exit status; the desktop program returns
// 2.
std::optional<HostOptions> parseCommandLine(int argc, char **argv)
{
    auto parsed = parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto *error = std::get_if<UsageError>(&parsed)) {
        std::fprintf(stderr, "nookbox: %s\nTry 'nookbox --help' for more information.\n", error->message.c_str());
        return std::nullopt;
    }
    // The error case has returned above, so the variant must hold HostOptions and std::get cannot
    // throw.
    return std::get<HostOptions>(std::move(parsed));
}

}  // namespace nookbox
