#pragma once
// Where the node's keys live for this run: the desktop's key store (Secret Service) or a file
// of the user's own, chosen by --key-store, else by the saved preference "key_store".

#include "storage/SecureKeyStore.h"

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

// HvnError for a saved choice that is neither, or a key file that cannot be set up.
KeyStoreChoice chooseKeyStore(const std::optional<std::string> &flag, Preferences &prefs);

}  // namespace nookbox
