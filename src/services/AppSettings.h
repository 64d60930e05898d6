#pragma once
// The user's choices that survive a restart: the storage folder, the API port, whether the
// first-run setup is done, and whether closing the window keeps the node running in the tray.

#include "models/Config.h"

#include <optional>
#include <string>

namespace nookbox {

class Preferences;

struct AppSettings {
    static constexpr const char *kKeyStoragePath = "allowed_root";
    static constexpr const char *kKeyPort = "port";
    static constexpr const char *kKeyOnboarded = "onboarded";
    static constexpr const char *kKeyMinimizeToTray = "minimize_to_tray";

    std::optional<std::string> storagePath;
    int port = kDefaultPort;
    bool onboarded = false;
    bool minimizeToTray = true;

    // The first-run setup is done and names a folder: only then does the node start at launch.
    bool isConfigured() const { return onboarded && storagePath && !storagePath->empty(); }

    bool operator==(const AppSettings &) const = default;

    // The stored settings, with the defaults above for keys that are unset (or unreadable).
    static AppSettings load(const Preferences &store);
    // The folder, then the port, then the setup marked done: an interrupted save is never taken
    // for a finished setup.
    static void save(Preferences &store, const std::string &storagePath, int port);
    static void updatePort(Preferences &store, int port);
    static void setMinimizeToTray(Preferences &store, bool on);
    // Removes the folder, the port, the setup mark and the tray choice, in that order.
    static void clear(Preferences &store);
};

}  // namespace nookbox
