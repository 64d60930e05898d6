/*
 * Wraps an Ed25519 key pair made from a seed and gives out its public key as text, a short
 * fingerprint and signatures. loadOrCreate() gets the seed from the key store and wipes its local
 * variable once the key pair exists.
 */
#include "pairing/StorageKeys.h"

#include "storage/SecureKeyStore.h"

namespace nookbox {

StorageKeys::StorageKeys(QByteArrayView seed32)
    : _keyPair(crypto::Ed25519KeyPair::fromSeed(seed32))
{
}

QCoro::Task<std::unique_ptr<StorageKeys>> StorageKeys::loadOrCreate(SecureKeyStore &keyStore, QString storageFolder)
{
    QByteArray seed = co_await keyStore.loadOrCreateStorageSeed(storageFolder);
    auto keys = std::make_unique<StorageKeys>(seed);
    crypto::wipe(seed);
    co_return keys;
}

std::string StorageKeys::publicKeyString() const
{
    return "ed25519:" + crypto::base64Encode(_keyPair.publicKey());
}

std::string StorageKeys::fingerprint() const
{
    const QByteArray &pub = _keyPair.publicKey();
    std::string out;
    // Eight bytes become 23 characters: 16 hex digits and 7 colons.
    for (int i = 0; i < 8; ++i) {
        if (i)
            out += ':';
        out += crypto::toHex(QByteArrayView(pub.constData() + i, 1));
    }
    return out;
}

QCoro::Task<QByteArray> StorageKeys::sign(QByteArray message) const
{
    co_return _keyPair.sign(message);
}

}  // namespace nookbox
