#pragma once
// The node's own Ed25519 identity, derived from the storage seed in the key store.

#include "crypto/Crypto.h"
#include "crypto/TlsIdentity.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <string>

namespace nookbox {

class SecureKeyStore;

class StorageKeys {
public:
    // The identity of the node on that storage folder, kept in the key store.
    static QCoro::Task<std::unique_ptr<StorageKeys>> loadOrCreate(SecureKeyStore &keyStore, QString storageFolder);
    explicit StorageKeys(QByteArrayView seed32);

    std::string publicKeyString() const;  // "ed25519:" + Base64 of the 32 public-key bytes
    std::string fingerprint() const;      // first 8 bytes, lower-case hex pairs joined by ":"
    const QByteArray &publicKeyBytes() const { return _keyPair.publicKey(); }
    QByteArray signSync(QByteArrayView message) const { return _keyPair.sign(message); }
    QCoro::Task<QByteArray> sign(QByteArray message) const;
    // The TLS key and certificate bound to this identity (the same key every time).
    crypto::TlsIdentity tlsIdentity() const { return crypto::TlsIdentity::derive(_keyPair); }

private:
    crypto::Ed25519KeyPair _keyPair;
};

}  // namespace nookbox
