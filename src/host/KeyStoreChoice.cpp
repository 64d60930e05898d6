/*
 * Decides which store holds the node's keys and can revise that decision when a folder is opened.
 * chooseKeyStore turns the flag or the saved preference into a backend, and keyStoreFinder returns
 * a check for the case where neither was given. That check compares the database keys in the key
 * file and the system store, and may switch the shared SecureKeyStore to the file. Both sides use
 * the same preference entry, so a switch made in one run counts as an explicit choice in the next.
 */
#include "host/KeyStoreChoice.h"

#include "platform/backends/FileKeyStore.h"
#include "platform/Preferences.h"
#include "platform/backends/QtKeychainStore.h"
#include "crypto/Crypto.h"
#include "models/Log.h"

#include <QDir>
#include <QFileInfo>

namespace nookbox {

namespace {
constexpr const char *kKeyStoreKey = "key_store";
}  // namespace

KeyStoreChoice chooseKeyStore(const std::optional<std::string> &flag, Preferences &prefs, bool save)
{
    KeyStoreChoice choice;
    // The flag beats the preference, and a preference never saved reads as an empty string, which
    // means system below.
    choice.kind = flag.value_or(prefs.value(QString::fromLatin1(kKeyStoreKey)).toString().toStdString());
    if (choice.kind == "file") {
        choice.backend = std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), FileKeyStore::passphraseFromEnvironment());
    } else if (choice.kind.empty() || choice.kind == "system") {
        choice.kind = "system";
        choice.backend = std::make_shared<QtKeychainStore>();
    } else {
        throw HvnError("the saved key_store \"" + choice.kind + "\" is neither system nor file");
    }
    choice.mode = SecureKeyStore::modeFromEnvironment();
    // An unknown kind has thrown by now, so only "system" or "file" can be saved. Without a flag
    // there is nothing new to keep.
    if (save && flag)
        prefs.setValue(QString::fromLatin1(kKeyStoreKey), QString::fromStdString(choice.kind));
    return choice;
}

namespace {

// What a store holds as the database key; none when it holds none or cannot be read (a keyring
// that is not reachable, a key file with another passphrase).
QCoro::Task<std::optional<QByteArray>> storedKey(SecureKeyStore &store)
{
    try {
        co_return co_await store.storedMetaDbKey();
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

}  // namespace

std::function<QCoro::Task<void>(QString)> keyStoreFinder(const KeyStoreChoice &choice,
                                                          const std::optional<std::string> &flag, Preferences &prefs,
                                                          SecureKeyStore &keyStore)
{
    // The preference is read now, not when a folder opens, so a choice just saved by
    // chooseKeyStore already counts.
    const bool chosen = flag || !prefs.value(QString::fromLatin1(kKeyStoreKey)).toString().isEmpty();
    if (chosen || choice.kind != "system" || choice.mode != SecureKeyStore::Mode::secure)
        return {};
    // The flag is shared so that copies of this function agree on it. The function object must
    // live until its task ends, because the coroutine uses its captures after waiting.
    return [&prefs, &keyStore, done = std::make_shared<bool>(false)](QString folder) -> QCoro::Task<void> {
        // Once the key file is in use, the question is settled for this run.
        if (*done || !QFileInfo::exists(QDir(folder).filePath(QStringLiteral("meta.db.enc")))
            || !QFileInfo::exists(FileKeyStore::defaultPath()))
            co_return;
        auto file = std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), FileKeyStore::passphraseFromEnvironment());
        SecureKeyStore fileStore(file, SecureKeyStore::Mode::secure);
        std::optional<QByteArray> inFile = co_await storedKey(fileStore);
        if (!inFile)
            co_return;
        std::optional<QByteArray> inSystem = co_await storedKey(keyStore);
        if (!inSystem) {
            // Key bytes are wiped as soon as they are no longer needed, here and on the path
            // below.
            crypto::wipe(*inFile);
            qCInfo(logService, "the database key of %s is in %s, not in the system key store: keeping the keys there",
                   qUtf8Printable(folder), qUtf8Printable(file->describe()));
            // Saving comes before switching: if it throws, the backend and the flag stay as they
            // were and the next folder is checked again.
            prefs.setValue(QString::fromLatin1(kKeyStoreKey), QStringLiteral("file"));
            keyStore.useBackend(std::move(file));
            *done = true;
            co_return;
        }
        // The comparison must precede the wipes, and the wipes precede the throw so that no path
        // leaves these copies behind. Equal keys keep the system store.
        const bool same = *inSystem == *inFile;
        crypto::wipe(*inSystem);
        crypto::wipe(*inFile);
        if (!same)
            throw HvnError(FailureKind::keyStoresDisagree,
                           "the system key store and " + file->describe().toStdString()
                               + " hold different database keys; the node does not guess which one opens "
                               + folder.toStdString());
    };
}

}  // namespace nookbox
