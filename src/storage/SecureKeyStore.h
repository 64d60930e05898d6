#pragma once
// The node's two long-lived secrets (the storage seed and the database key) and where they live:
// the operating system's key store, or, in insecure key mode, a plain file in the storage folder
// (invariant 6 of NodeFolder.h).

#include "models/Errors.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace nookbox {

class SecureValueStore;  // platform/SecureValueStore.h

class SecureKeyStore {
public:
    enum class Mode {
        // The seed and the database key live in the platform's key store.
        secure,
        // Development only: the seed lives in a plain file in the storage folder
        // (NodeFolder::insecureSeedFile) and the database is not encrypted (no database key).
        insecure,
    };

    // The creator picks the backend (the platform's key store, or a stand-in in tests) and the
    // mode. The store must outlive every call on it.
    SecureKeyStore(std::shared_ptr<SecureValueStore> backend, Mode mode);

    // The mode the environment asks for: insecure with HVN_INSECURE_KEYS=1 and the explicit
    // acknowledgement; HvnError when insecure mode is asked for without it.
    static Mode modeFromEnvironment();

    Mode mode() const { return _mode; }
    // Keeps the secrets in another backend from now on (the user chose to keep the keys in a
    // file): set up again at the next use. Not while a node uses the store.
    void useBackend(std::shared_ptr<SecureValueStore> backend)
    {
        _backend = std::move(backend);
        _ready = false;
    }
    // Where the secrets live, for messages.
    QString describe() const;
    // Whether a database key is stored (without creating one); false in insecure mode.
    QCoro::Task<bool> hasMetaDbKey();
    bool insecureMode() const { return _mode == Mode::insecure; }
    QCoro::Task<void> ensureInitialized();
    QCoro::Task<QByteArray> loadOrCreateStorageSeed(QString storageFolder);
    QCoro::Task<std::optional<QByteArray>> loadOrCreateMetaDbKey();

    // The node's two secrets as they are stored, for a backup: both must be there (HvnError
    // otherwise, and in insecure mode, which keeps no database key).
    struct Identity {
        QByteArray seed;
        QByteArray metaDbKey;
        void wipe();
    };
    QCoro::Task<Identity> readIdentity();
    // What the store holds now, each absent when it has no entry (nothing is created).
    QCoro::Task<std::optional<QByteArray>> storedSeed();
    QCoro::Task<std::optional<QByteArray>> storedMetaDbKey();
    // Puts both secrets in the store in place of what it held; each counts as stored only when
    // it reads back as written. HvnError in insecure mode.
    QCoro::Task<void> storeIdentity(Identity identity);

    QCoro::Task<std::optional<QString>> readSecureValue(QString key);
    QCoro::Task<void> writeSecureValue(QString key, QString value);
    QCoro::Task<void> ensureSecureStorageReady();

private:
    std::shared_ptr<SecureValueStore> _backend;
    Mode _mode;
    // The backend has set up its platform connection.
    bool _ready = false;
};

}  // namespace nookbox
