#pragma once
// The command line of the nookbox executable, parsed before any application object exists.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nookbox {

extern const char *const kUsageText;
// `nookbox ctl --help`: the commands are listed from their table (ControlCommands).
std::string ctlUsageText();
extern const char *const kNoDisplayText;

// Whether a GUI platform can be reached: a display, or a platform chosen explicitly.
bool hasDisplay();

struct HostOptions {
    enum class Mode { desktop, headless, ctl, importIdentity, help, version };
    Mode mode = Mode::desktop;
    // Headless: a folder and a port for this run only (the saved settings stay as they are).
    std::optional<std::string> storage;
    std::optional<int> port;
    std::string bind;
    // "system" or "file"; absent: the saved preference, else "system".
    std::optional<std::string> keyStore;
    // --save-key-store: the --key-store choice is kept as this installation's (key_store), so
    // that later starts without the option, the window's among them, use the same store.
    bool saveKeyStore = false;
    // Desktop: "light" or "dark" forces that look; absent: the desktop's preference.
    std::optional<std::string> theme;
    // Desktop: "ru" or "en" for the window's texts; absent: Russian for a Russian system locale,
    // else English.
    std::optional<std::string> language;
    // Desktop: start with the window in the tray (minimised where there is no tray).
    bool minimized = false;
    // import-identity: the backup, where its passphrase is, and whether another identity in the
    // key store may be replaced.
    std::optional<std::string> importFile;
    std::optional<std::string> passphraseFile;
    bool replace = false;
    // ctl: the arguments after "ctl".
    std::vector<std::string> ctlArgs;
};

struct UsageError {
    std::string message;
};

// args without the program name.
std::variant<HostOptions, UsageError> parseHostOptions(const std::vector<std::string> &args);

// The options of a program's command line, or nothing once a usage error has been printed (the
// program then exits with status 2).
std::optional<HostOptions> parseCommandLine(int argc, char **argv);

}  // namespace nookbox
