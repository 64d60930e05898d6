/*
 * Turns the --key-store flag or, without one, the saved preference into a key store backend, and
 * adds the mode that the environment sets.
 */
#include "host/KeyStoreChoice.h"

#include "platform/backends/FileKeyStore.h"
#include "platform/Preferences.h"
#include "platform/backends/QtKeychainStore.h"

namespace nookbox {

KeyStoreChoice chooseKeyStore(const std::optional<std::string> &flag, Preferences &prefs)
{
    KeyStoreChoice choice;
    choice.kind = flag.value_or(prefs.value(QStringLiteral("key_store")).toString().toStdString());
    if (choice.kind == "file") {
        choice.backend = std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), FileKeyStore::passphraseFromEnvironment());
    } else if (choice.kind.empty() || choice.kind == "system") {
        // With neither flag nor preference, kind is empty; it is named here because callers
        // compare it with "system".
        choice.kind = "system";
        choice.backend = std::make_shared<QtKeychainStore>();
    } else {
        throw HvnError("the saved key_store \"" + choice.kind + "\" is neither system nor file");
    }
    choice.mode = SecureKeyStore::modeFromEnvironment();
    return choice;
}

}  // namespace nookbox
