/*
 * Saves a key store's seed and database key to one file sealed with a passphrase, and restores
 * them from it. Both directions pass through a map of two base64 entries: export fills, seals and
 * writes it, while import opens and checks it, then compares it with what the store holds before
 * storing anything. Sealing, opening and file access run as executor jobs, which the coroutines
 * await one after another. The key store and executor are held by reference, so both must outlive
 * the returned task.
 */
#include "pairing/IdentityBackup.h"

#include "crypto/Crypto.h"
#include "crypto/SealedEntries.h"
#include "pairing/StorageKeys.h"
#include "platform/ErrnoResult.h"
#include "platform/Executor.h"
#include "platform/FileIo.h"
#include "storage/SecureKeyStore.h"

#include <QFile>
#include <QMap>
#include <QScopeGuard>

#include <openssl/crypto.h>


namespace nookbox::identity_backup {

namespace {

// The same entry names as in the key stores, so that a backup reads like a key file.
const QString kSeedEntry = QStringLiteral("hvn.storage_seed");
const QString kMetaDbKeyEntry = QStringLiteral("hvn.meta_db_key");
// A backup holds two short entries; anything much larger is not one.
constexpr std::size_t kMaxBackupBytes = 64 * 1024;

std::string fingerprintOf(const QByteArray &seed)
{
    return StorageKeys(seed).fingerprint();
}

QString base64Text(const QByteArray &bytes)
{
    // The intermediate string is overwritten once copied. The returned text is just as secret and
    // is the caller's to wipe.
    std::string text = crypto::base64Encode(bytes);
    QString out = QString::fromLatin1(text.data(), qsizetype(text.size()));
    OPENSSL_cleanse(text.data(), text.size());
    return out;
}

// Takes one secret out of the opened entries. On failure it wipes the whole map before throwing,
// because the caller's own wipe is then never reached.
QByteArray secretOf(QMap<QString, QString> &entries, const QString &name, const std::string &what)
{
    const auto it = entries.constFind(name);
    std::optional<QByteArray> bytes;
    if (it != entries.constEnd()) {
        QByteArray latin = it->toLatin1();
        bytes = crypto::base64DecodeStrict(std::string_view(latin.constData(), std::size_t(latin.size())));
        crypto::wipe(latin);
    }
    // A missing entry, invalid base64 and a wrong length all end here. A valid secret is 32 bytes,
    // which is 44 characters of base64.
    if (!bytes || bytes->size() != 32) {
        if (bytes)
            crypto::wipe(*bytes);
        sealed::wipe(entries);
        throw HvnError(what + " is not a backup of a node's keys (no valid " + name.toStdString() + ")");
    }
    return *bytes;
}

}  // namespace

void checkPassphrase(const QByteArray &utf8)
{
    // Refused in words here: further on, a JSON writer would refuse it in its own.
    if (!utf8.isValidUtf8())
        throw HvnError("the passphrase is not UTF-8 text");
    // The minimum counts UTF-16 units and the maximum below counts UTF-8 bytes: "é" is one towards
    // the minimum and two towards the maximum. UTF-8 validity is settled first, since fromUtf8
    // would turn bad bytes into replacement characters and count those.
    if (QString::fromUtf8(utf8).size() < kMinPassphraseChars)
        throw HvnError("the passphrase must have at least " + std::to_string(kMinPassphraseChars) + " characters");
    if (std::size_t(utf8.size()) > sealed::kMaxPassphraseBytes)
        throw HvnError("the passphrase must have at most " + std::to_string(sealed::kMaxPassphraseBytes) + " bytes");
}

QCoro::Task<std::string> exportTo(SecureKeyStore &keyStore, Executor &executor, QString path, QByteArray passphrase)
{
    // Checked before the key store is read, so a refused passphrase brings no secret into memory.
    checkPassphrase(passphrase);
    SecureKeyStore::Identity identity = co_await keyStore.readIdentity();
    // Computed while the seed is still there: identity is wiped two steps further on, and the
    // fingerprint is what the caller gets back.
    const std::string fingerprint = fingerprintOf(identity.seed);
    QMap<QString, QString> entries{{kSeedEntry, base64Text(identity.seed)}, {kMetaDbKeyEntry, base64Text(identity.metaDbKey)}};
    identity.wipe();

    // scrypt holds a core for tens of milliseconds: on a CPU thread, never on the loop that
    // answers requests. The secrets are wiped on the job's thread whatever it ends with. (The
    // awaiters are named locals: g++ 12 destroys a lambda temporary inside a co_await expression
    // twice.)
    auto sealing = executor.run([entries = std::move(entries), passphrase = std::move(passphrase)]() mutable {
        // The guard refers to the job's own captures, which mutable allows it to overwrite. It
        // runs after encode has produced its result, or when encode throws.
        const auto wiped = qScopeGuard([&] {
            sealed::wipe(entries);
            crypto::wipe(passphrase);
        });
        return sealed::encode(entries, passphrase);
    });
    std::string text = co_await sealing;

    auto writing = executor.run(Executor::Pool::disk,
                                [file = QFile::encodeName(path).toStdString(), text = std::move(text)]() mutable {
                                    // Receives the name of the step that failed, which completes
                                    // the "cannot ..." message below.
                                    const char *step = "";
                                    const int err = fileio::replacePrivately(file, text.data(), text.size(), &step);
                                    OPENSSL_cleanse(text.data(), text.size());
                                    return ErrnoResult<>::fromErrno(err, step);
                                });
    if (const ErrnoResult<> written = co_await writing; !written)
        throw HvnError(std::string("cannot ") + written.step() + " the key backup " + path.toStdString() + ": "
                       + fileio::errnoText(written.error()));
    co_return fingerprint;
}

QCoro::Task<Imported> importFrom(SecureKeyStore &keyStore, Executor &executor, QString path, QByteArray passphrase,
                                 bool replace)
{
    const std::string what = "the key backup " + path.toStdString();
    // Read and opened off the loop (scrypt); a FIFO or a device is refused before it is read.
    auto opening = executor.run([file = QFile::encodeName(path).toStdString(), what,
                                 passphrase = std::move(passphrase)]() mutable {
        fileio::SmallFile read = fileio::readSmallRegularFile(file, kMaxBackupBytes);
        // Declared after read, so it runs before read is destroyed, on a throw as well as on
        // return. The file's contents are therefore overwritten before their memory is released.
        const auto wiped = qScopeGuard([&] {
            OPENSSL_cleanse(read.data.data(), read.data.size());
            crypto::wipe(passphrase);
        });
        if (read.failure == fileio::SmallFile::Failure::tooLarge)
            throw HvnError(what + " is too large to be a key backup");
        if (read.failure != fileio::SmallFile::Failure::none)
            throw HvnError(read.failureText(what));
        return sealed::decode(QByteArrayView(read.data.data(), qsizetype(read.data.size())), passphrase, {what, ""},
                              sealed::Accept::sealedOnly);
    });
    QMap<QString, QString> entries = co_await opening;
    SecureKeyStore::Identity identity;
    // Both entries are validated before the store is consulted, so a damaged backup changes
    // nothing there, even with replace.
    identity.seed = secretOf(entries, kSeedEntry, what);
    identity.metaDbKey = secretOf(entries, kMetaDbKeyEntry, what);
    sealed::wipe(entries);
    const std::string fingerprint = fingerprintOf(identity.seed);

    std::optional<QByteArray> heldSeed;
    std::optional<QByteArray> heldKey;
    try {
        heldSeed = co_await keyStore.storedSeed();
        heldKey = co_await keyStore.storedMetaDbKey();
    } catch (...) {
        // Wiped by hand because the backup's secrets are already decoded here and a failing store
        // would otherwise leave them in freed memory.
        identity.wipe();
        throw;
    }
    // An absent key never counts as the same. Sizes are compared first because CRYPTO_memcmp reads
    // the given length from both sides; its running time does not depend on where the bytes
    // differ.
    const auto same = [](const std::optional<QByteArray> &held, const QByteArray &wanted) {
        return held && held->size() == wanted.size()
               && CRYPTO_memcmp(held->constData(), wanted.constData(), std::size_t(wanted.size())) == 0;
    };
    const bool sameSeed = same(heldSeed, identity.seed);
    const bool sameKey = same(heldKey, identity.metaDbKey);
    // Taken before the held seed is wiped, for the refusal message further down.
    const std::string heldFingerprint = heldSeed ? fingerprintOf(*heldSeed) : std::string();
    // Wiping overwrites the bytes but leaves the optional engaged, so heldSeed and heldKey still
    // tell below whether the store had a value.
    if (heldSeed)
        crypto::wipe(*heldSeed);
    if (heldKey)
        crypto::wipe(*heldKey);

    // Importing the same backup again succeeds without writing, whatever replace says; the true in
    // the result marks that nothing had to change.
    if (sameSeed && sameKey) {
        identity.wipe();
        co_return Imported{fingerprint, true};
    }
    // One held value is enough to refuse. A store with only a database key is refused too, even if
    // that key equals the backup's, as its seed is missing and the pair does not match.
    if ((heldSeed || heldKey) && !replace) {
        identity.wipe();
        const std::string store = keyStore.describe().toStdString();
        const std::string held = heldSeed ? "the identity " + heldFingerprint : "a database key without an identity";
        // The seed matches, so the difference lies in the database key, and naming two identities
        // would mislead.
        if (sameSeed)
            throw HvnError(store + " already holds the identity " + fingerprint
                           + " of the backup with another database key; --replace puts the backup's key in its place");
        throw HvnError(store + " already holds " + held + ", not the backup's identity " + fingerprint
                       + "; --replace puts the backup's in its place (folders of " + held
                       + " can then no longer be opened with this key store)");
    }
    // Reached when the store held neither value, or when replace allows overwriting what differs.
    // Seed and database key are handed over together, as a pair from one backup.
    co_await keyStore.storeIdentity(std::move(identity));
    co_return Imported{fingerprint, false};
}

}  // namespace nookbox::identity_backup
