#pragma once
// The node's two long-lived secrets (the storage seed and the database key) and where they live:
// the operating system's key store, or, in insecure key mode, a plain "keys.json".

#include "models/Models.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace nookbox {

class SecureValueStore;  // platform/SecureValueStore.h

class SecureKeyStore {
public:
    SecureKeyStore() = delete;

    // Process-wide platform backend; the host installs the real one (QtKeychain) at start.
    // When none was installed, the first use installs the QtKeychain backend.
    static void setBackend(std::shared_ptr<SecureValueStore> backend);

    // Only test code calls this: it stands in for a test harness flag and turns on
    // insecure key mode without the environment acknowledgement.
    static void setTestHarnessMode(bool on);

    static bool insecureMode();  // throws HvnError without the acknowledgement
    static QCoro::Task<void> ensureInitialized();
    static QCoro::Task<QByteArray> loadOrCreateStorageSeed(QString storageFolder);
    static QCoro::Task<std::optional<QByteArray>> loadOrCreateMetaDbKey();

    static QCoro::Task<std::optional<QString>> readSecureValue(QString key);
    static QCoro::Task<void> writeSecureValue(QString key, QString value);
    static QCoro::Task<void> ensureSecureStorageReady();
};

}  // namespace nookbox
