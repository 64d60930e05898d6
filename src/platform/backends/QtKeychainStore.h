#pragma once
// SecureValueStore over QtKeychain: the macOS Keychain, or the Secret Service on Linux.
// Never QtKeychain's plaintext fallback.

#include "platform/SecureValueStore.h"

#include <QString>

namespace nookbox {

class QtKeychainStore : public SecureValueStore {
public:
    // Entries are filed under this service name; tests pass their own to keep entries apart.
    explicit QtKeychainStore(QString service = QStringLiteral("nookbox"));

    const QString &service() const { return _service; }

    QCoro::Task<void> ensureReady() override;
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QString describe() const override { return QStringLiteral("the system key store"); }

private:
    QString _service;
};

}  // namespace nookbox
