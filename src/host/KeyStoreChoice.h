#pragma once
// Where the node's keys live for this run: the desktop's key store (Secret Service) or a file
// of the user's own, chosen by --key-store, else by the saved preference "key_store".

#include "storage/SecureKeyStore.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nookbox {

class Preferences;

struct KeyStoreChoice {
    // "system" or "file".
    std::string kind;
    std::shared_ptr<SecureValueStore> backend;
    SecureKeyStore::Mode mode = SecureKeyStore::Mode::secure;
};

// HvnError for a saved choice that is neither, or a key file that cannot be set up. save: the
// flag's choice is written to the preferences (PreferencesError when it cannot be).
KeyStoreChoice chooseKeyStore(const std::optional<std::string> &flag, Preferences &prefs, bool save = false);

// Where no choice was made (no flag, nothing saved) and the system key store is in use: before a
// node opens a folder whose database exists, looks for the store that holds its key. The key
// file holds it and the system store holds none (or cannot be reached): the key file is used
// from then on, and that choice saved. Both hold a database key and the two differ: HvnError
// (keyStoresDisagree), for the error screen to offer the key file. Otherwise nothing changes.
// keyStore and prefs must outlive the function returned; empty where no finding applies.
std::function<QCoro::Task<void>(QString storageFolder)>
keyStoreFinder(const KeyStoreChoice &choice, const std::optional<std::string> &flag, Preferences &prefs,
               SecureKeyStore &keyStore);

}  // namespace nookbox
