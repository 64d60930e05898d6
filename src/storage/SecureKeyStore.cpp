/*
 * Loads, creates, migrates and exports two 32-byte secrets: the Ed25519 seed of the node's
 * identity and the key of the metadata database. Secure mode keeps both as Base64 text in a
 * SecureValueStore backend; insecure mode keeps the seed in a plain JSON file and has no database
 * key. Operations on the key store first settle the mode, then ready the backend through
 * ensureInitialized, then read or write entries. New values go through storeConfirmed, which reads
 * them back before they count as stored. Qt buffers are implicitly shared, so wiping one zeroes
 * the bytes only when no other copy holds them.
 */
#include "storage/SecureKeyStore.h"

#include "crypto/Crypto.h"
#include "platform/FileIo.h"
#include "platform/SecureValueStore.h"
#include "storage/NodeFolder.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nookbox {

namespace {

// The entry names are the lookup keys in the backend and also the labels in "is corrupt" errors.
// Renaming one orphans the secret stored under the old name: the load functions would find nothing
// and create a new one, and a new database key cannot decrypt a database encrypted with the old
// key.
constexpr const char *kStorageSeedEntry = "hvn.storage_seed";
constexpr const char *kMetaDbKeyEntry = "hvn.meta_db_key";
constexpr const char *kLegacySeedLabel = "legacy storage seed";
constexpr qint64 kLegacyFileMaxBytes = 4096;
constexpr int kKeyBytes = 32;

constexpr const char *kInsecureKeysVar = "HVN_INSECURE_KEYS";
constexpr const char *kInsecureAckVar = "HVN_ALLOW_INSECURE_KEY_STORAGE";
constexpr const char *kInsecureAckValue = "WE_ALLOW_KEYS_UNWRAPPED_OK";

constexpr const char *kErrNoAcknowledgement = "insecure key storage requires an explicit plaintext acknowledgement";
constexpr const char *kErrPersistDbKey = "failed to persist meta database key";
constexpr const char *kErrPersistSeed = "failed to persist storage identity";
constexpr const char *kErrMigrateSeed = "failed to migrate storage identity into keystore";
constexpr const char *kErrConflict = "conflicting storage identities found";
constexpr const char *kErrLegacyInvalid = "legacy storage identity file is invalid";
constexpr const char *kErrLegacyCorrupt = "legacy storage identity file is corrupt";

[[noreturn]] void failErrno(const std::string &what, int err)
{
    throwFileError(err, what + ": " + fileio::errnoText(err));
}

// OPENSSL_cleanse is used because a plain memset just before the string is cleared may be
// optimised away.
void wipeString(std::string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

void wipeString(QString &s)
{
    // On a shared string the non-const data() would first make a private copy, and only that copy
    // would be zeroed, so shared strings are just released. The size is in UTF-16 units: the 44
    // Base64 characters of a 32-byte key take 88 bytes.
    if (!s.isEmpty() && s.isDetached())
        OPENSSL_cleanse(s.data(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    s.clear();
}

// Scrubs a secret buffer when its scope ends, also when an error leaves it. A buffer still
// shared with a returned copy is only released, not scrubbed (see crypto::wipe).
struct ScrubOnExit {
    // A reference, so the guard must be declared after the buffer it watches; it is then destroyed
    // first, while the buffer still exists.
    QByteArray &bytes;
    ~ScrubOnExit() { crypto::wipe(bytes); }
};

QByteArray _decodeKey(const QString &text, const char *label)
{
    QByteArray utf8 = text.toUtf8();
    std::optional<QByteArray> bytes = crypto::base64DecodeStrict(std::string_view(utf8.constData(), utf8.size()));
    crypto::wipe(utf8);
    // Text that is valid Base64 but decodes to another length is refused as well: 32 bytes are 44
    // characters with padding, and 24 bytes in 32 characters would fail here.
    if (!bytes || bytes->size() != kKeyBytes) {
        if (bytes)
            crypto::wipe(*bytes);
        throw HvnError(std::string(label) + " is corrupt");
    }
    return *bytes;
}

bool _constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // A different length ends the comparison early, which tells nothing about the content. For
    // equal lengths CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

QByteArray _randomBytes(int count)
{
    return crypto::randomBytes(count);
}

QString base64Text(const QByteArray &bytes)
{
    std::string text = crypto::base64Encode(bytes);
    QString out = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    wipeString(text);
    return out;
}

// The legacy file counts as present only when something other than a directory is there.
bool legacyFileExists(const QString &path)
{
    // exists() follows links, so a link to a missing target counts as absent. A FIFO or device
    // counts as present and is then refused by _readSeedFile instead of being skipped.
    QFileInfo info(path);
    return info.exists() && !info.isDir();
}

QByteArray _readSeedFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        failErrno("cannot inspect legacy storage identity file", errno);
    if (!S_ISREG(st.st_mode) || st.st_size > kLegacyFileMaxBytes)
        throw HvnError(kErrLegacyInvalid);

    // Checked again on the opened descriptor: the path may have been swapped since, and a
    // FIFO put there must not block the start.
    std::string text;
    {
        const UniqueFd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0)
            throw HvnError(kErrLegacyCorrupt);
        struct stat fst {};
        if (::fstat(fd.get(), &fst) != 0)
            throw HvnError(kErrLegacyCorrupt);
        if (!S_ISREG(fst.st_mode) || fst.st_size > kLegacyFileMaxBytes)
            throw HvnError(kErrLegacyInvalid);
        // One byte more than the limit, so that a file that grows after fstat is still caught: a
        // total of 4096 passes, 4097 is refused. It also leaves room for at least one byte at each
        // read, so a result of 0 can only mean the end of the file.
        char buf[kLegacyFileMaxBytes + 1];
        std::size_t total = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf + total, sizeof buf - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw HvnError(kErrLegacyCorrupt);
            if (n == 0)
                break;
            total += static_cast<std::size_t>(n);
            if (total > static_cast<std::size_t>(kLegacyFileMaxBytes)) {
                OPENSSL_cleanse(buf, sizeof buf);
                throw HvnError(kErrLegacyInvalid);
            }
        }
        text.assign(buf, total);
        OPENSSL_cleanse(buf, sizeof buf);
    }

    std::string seedText;
    try {
        // The parser rejects malformed UTF-8 in strings, which covers "unreadable as text".
        nlohmann::json doc = nlohmann::json::parse(text);
        // The parsed document now holds its own copy of the seed, so the raw text can go. When
        // parse itself throws, this line is not reached and the handler below wipes the text
        // instead.
        wipeString(text);
        // Only "seed" is read. Other members, such as the "public" that _loadOrCreateSeedFile
        // writes, are ignored.
        if (!doc.is_object() || !doc.contains("seed") || !doc["seed"].is_string())
            throw HvnError(kErrLegacyCorrupt);
        seedText = doc["seed"].get<std::string>();
        // get made a copy, so the string inside the document has to be wiped separately, through a
        // reference to it.
        wipeString(doc["seed"].get_ref<std::string &>());
    } catch (const nlohmann::json::exception &) {
        wipeString(text);
        throw HvnError(kErrLegacyCorrupt);
    }
    QString seedQText = QString::fromStdString(seedText);
    wipeString(seedText);
    QByteArray seed = _decodeKey(seedQText, kLegacySeedLabel);
    wipeString(seedQText);
    return seed;
}

// Cleans up a seed file found beside a seed already in the key store, as a migration cut off
// before its unlink leaves it. No file means nothing to do, and an equal seed means the file is
// deleted. A different seed raises the conflict error and leaves the file in place, since either
// one could be the identity in use.
void _removeLegacySeedFile(const QString &path, const QByteArray &seed)
{
    if (!legacyFileExists(path))
        return;
    QByteArray fileSeed = _readSeedFile(path);
    const bool same = _constantTimeEquals(fileSeed, seed);
    crypto::wipe(fileSeed);
    if (!same)
        throw HvnError(kErrConflict);
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        failErrno("cannot delete legacy storage identity file", errno);
}

// The seed is never readable by anyone else, not even for a moment, nor seen half-written.
void writePrivateFile(const QString &path, const std::string &content)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        throw HvnError("cannot create folder " + dir.toStdString());
    const char *what = "write";
    // A non-zero result is an errno value. The word in what completes the error message and stays
    // "write" unless replacePrivately sets another through the pointer.
    if (const int err = fileio::replacePrivately(QFile::encodeName(path).toStdString(), content.data(), content.size(), &what))
        failErrno("cannot " + std::string(what) + " legacy storage identity file", err);
}

// Insecure mode only. An existing file wins, and one that cannot be read or decoded raises an
// error instead of being overwritten, since a new seed would give the node another identity.
QByteArray _loadOrCreateSeedFile(const QString &storageFolder)
{
    const QString path = NodeFolder(storageFolder).insecureSeedFile();
    if (legacyFileExists(path))
        return _readSeedFile(path);

    crypto::Ed25519KeyPair pair = crypto::Ed25519KeyPair::generate();
    nlohmann::ordered_json doc;
    doc["seed"] = crypto::base64Encode(pair.seed());
    doc["public"] = crypto::base64Encode(pair.publicKey());
    std::string content = doc.dump();
    wipeString(doc["seed"].get_ref<std::string &>());
    try {
        writePrivateFile(path, content);
    } catch (...) {
        // The serialised text contains the seed, so it is wiped on failure as well as after
        // success; the exception then continues unchanged.
        wipeString(content);
        throw;
    }
    wipeString(content);
    return pair.seed();
}

// Reads the entry back after writing it: the value counts as stored only when it returns
// exactly as written.
QCoro::Task<bool> readsBackAs(SecureKeyStore &store, QString entry, const char *label, QByteArray expected)
{
    std::optional<QString> back = co_await store.readSecureValue(entry);
    if (!back)
        co_return false;
    // A value that comes back but does not decode to 32 bytes throws "is corrupt" here. So false
    // means only that the entry is missing or holds a different key.
    QByteArray decoded = _decodeKey(*back, label);
    wipeString(*back);
    const bool same = _constantTimeEquals(decoded, expected);
    crypto::wipe(decoded);
    co_return same;
}

// Writes the secret's Base64 text under the entry and reads it back: anything but the same
// 32 bytes fails with the given message.
QCoro::Task<void> storeConfirmed(SecureKeyStore &store, QString entry, const char *label, QByteArray secret,
                                 const char *failure)
{
    QString text = base64Text(secret);
    co_await store.writeSecureValue(entry, text);
    wipeString(text);
    const bool same = co_await readsBackAs(store, entry, label, secret);
    // secret shares its bytes with the buffer the caller passed in, so while the caller still
    // holds it this only drops a reference. The load functions rely on that: they return the same
    // secret after this call.
    crypto::wipe(secret);
    if (!same)
        throw HvnError(failure);
}

}  // namespace

SecureKeyStore::SecureKeyStore(std::shared_ptr<SecureValueStore> backend, Mode mode)
    : _backend(std::move(backend))
    , _mode(mode)
{
    // Insecure mode accepts a null backend, so code that uses _backend has to rule that mode out
    // first.
    if (!_backend && _mode == Mode::secure)
        throw HvnError("no key store backend");
}

SecureKeyStore::Mode SecureKeyStore::modeFromEnvironment()
{
    // Only the exact value "1" asks for insecure mode; "true" or "yes" leaves the node in secure
    // mode.
    const bool requested = qgetenv(kInsecureKeysVar) == "1";
    if (!requested)
        return Mode::secure;
    // Asking for insecure mode without the exact acknowledgement text is an error, not a fall back
    // to secure mode.
    if (qgetenv(kInsecureAckVar) != kInsecureAckValue)
        throw HvnError(kErrNoAcknowledgement);
    return Mode::insecure;
}

QString SecureKeyStore::describe() const
{
    return insecureMode() ? QStringLiteral("insecure key mode (keys.json in the storage folder)") : _backend->describe();
}

// Tests presence only, and unlike loadOrCreateMetaDbKey creates nothing. The value is not decoded,
// so a corrupt entry still counts as present and fails later, when it is loaded.
QCoro::Task<bool> SecureKeyStore::hasMetaDbKey()
{
    if (insecureMode())
        co_return false;
    co_await ensureInitialized();
    std::optional<QString> stored = co_await readSecureValue(QString::fromLatin1(kMetaDbKeyEntry));
    const bool present = stored.has_value();
    if (stored)
        wipeString(*stored);
    co_return present;
}

QCoro::Task<void> SecureKeyStore::ensureInitialized()
{
    if (insecureMode())
        co_return;
    co_await ensureSecureStorageReady();
}

QCoro::Task<void> SecureKeyStore::ensureSecureStorageReady()
{
    if (_ready)
        co_return;
    // The local copy keeps the backend alive while the coroutine is suspended.
    std::shared_ptr<SecureValueStore> store = _backend;
    co_await store->ensureReady();
    // Set only after ensureReady has returned: if it throws, the flag stays false and the next
    // call tries again.
    _ready = true;
}

// Uses the backend without looking at the mode or at _ready, so a caller must first leave in
// insecure mode and await ensureInitialized. The same holds for writeSecureValue.
QCoro::Task<std::optional<QString>> SecureKeyStore::readSecureValue(QString key)
{
    std::shared_ptr<SecureValueStore> store = _backend;
    co_return co_await store->read(key);
}

QCoro::Task<void> SecureKeyStore::writeSecureValue(QString key, QString value)
{
    std::shared_ptr<SecureValueStore> store = _backend;
    co_await store->write(key, value);
}

QCoro::Task<std::optional<QByteArray>> SecureKeyStore::loadOrCreateMetaDbKey()
{
    // No key means that the database stays unencrypted in this mode; it is not an error.
    if (insecureMode())
        co_return std::nullopt;
    co_await ensureInitialized();

    const QString entry = QString::fromLatin1(kMetaDbKeyEntry);
    std::optional<QString> stored = co_await readSecureValue(entry);
    if (stored) {
        // A corrupt entry throws here and is not replaced by a new key, which could not open a
        // database encrypted with the old one.
        QByteArray key = _decodeKey(*stored, kMetaDbKeyEntry);
        wipeString(*stored);
        co_return key;
    }

    QByteArray key = _randomBytes(kKeyBytes);
    ScrubOnExit scrub{key};
    co_await storeConfirmed(*this, entry, kMetaDbKeyEntry, key, kErrPersistDbKey);
    // A deep copy, so that key's own buffer is no longer shared and the guard can zero it while
    // the result keeps its bytes. The seed is returned the same way below.
    co_return QByteArray(key.constData(), key.size());
}

QCoro::Task<QByteArray> SecureKeyStore::loadOrCreateStorageSeed(QString storageFolder)
{
    if (insecureMode())
        co_return _loadOrCreateSeedFile(storageFolder);
    co_await ensureInitialized();

    const QString entry = QString::fromLatin1(kStorageSeedEntry);
    std::optional<QString> stored = co_await readSecureValue(entry);
    const QString legacyPath = NodeFolder(storageFolder).insecureSeedFile();

    if (stored) {
        QByteArray seed = _decodeKey(*stored, kStorageSeedEntry);
        wipeString(*stored);
        ScrubOnExit scrub{seed};
        // May throw on a conflicting or unreadable file, which is why the guard is set up before
        // it. The node then gets no seed at all instead of one picked from the two.
        _removeLegacySeedFile(legacyPath, seed);
        co_return QByteArray(seed.constData(), seed.size());
    }

    // Migration: a seed that so far lived only in the plain file moves into the key store.
    // The file goes only once the key store gives the same seed back.
    if (legacyFileExists(legacyPath)) {
        QByteArray seed = _readSeedFile(legacyPath);
        ScrubOnExit scrub{seed};
        co_await storeConfirmed(*this, entry, kStorageSeedEntry, seed, kErrMigrateSeed);
        // If the run ends between the confirmed store and this unlink, both places hold the same
        // seed. The next call finds the stored entry and removes the file through
        // _removeLegacySeedFile.
        if (::unlink(QFile::encodeName(legacyPath).constData()) != 0)
            failErrno("cannot delete legacy storage identity file", errno);
        co_return QByteArray(seed.constData(), seed.size());
    }

    // The public key is not kept, because an Ed25519 key pair can be derived again from its seed.
    QByteArray seed = crypto::Ed25519KeyPair::generate().seed();
    ScrubOnExit scrub{seed};
    co_await storeConfirmed(*this, entry, kStorageSeedEntry, seed, kErrPersistSeed);
    co_return QByteArray(seed.constData(), seed.size());
}

void SecureKeyStore::Identity::wipe()
{
    crypto::wipe(seed);
    crypto::wipe(metaDbKey);
}

namespace {

// Insecure mode throws instead of returning nullopt, so nullopt always means that the key store
// has no such entry. Nothing is created here, which lets an export find out that a secret is
// missing.
QCoro::Task<std::optional<QByteArray>> storedEntry(SecureKeyStore &store, const char *entry)
{
    if (store.insecureMode())
        throw HvnError("insecure key mode keeps the identity in keys.json in the storage folder and the database "
                       "unencrypted; there is no key store to back up or fill");
    co_await store.ensureInitialized();
    std::optional<QString> stored = co_await store.readSecureValue(QString::fromLatin1(entry));
    if (!stored)
        co_return std::nullopt;
    QByteArray bytes = _decodeKey(*stored, entry);
    wipeString(*stored);
    co_return bytes;
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> SecureKeyStore::storedSeed()
{
    co_return co_await storedEntry(*this, kStorageSeedEntry);
}

QCoro::Task<std::optional<QByteArray>> SecureKeyStore::storedMetaDbKey()
{
    co_return co_await storedEntry(*this, kMetaDbKeyEntry);
}

QCoro::Task<SecureKeyStore::Identity> SecureKeyStore::readIdentity()
{
    std::optional<QByteArray> seed = co_await storedSeed();
    std::optional<QByteArray> key = co_await storedMetaDbKey();
    // Half an identity is of no use to the caller, so whichever secret was found is wiped before
    // the error is raised. In insecure mode storedSeed has already thrown.
    if (!seed || !key) {
        if (seed)
            crypto::wipe(*seed);
        if (key)
            crypto::wipe(*key);
        throw HvnError(describe().toStdString() + " holds no complete identity (seed and database key)");
    }
    co_return Identity{*seed, *key};
}

QCoro::Task<void> SecureKeyStore::storeIdentity(Identity identity)
{
    if (insecureMode())
        throw HvnError("insecure key mode has no key store to put an identity in");
    // Both sizes are checked before the first write, so a database key of the wrong length cannot
    // leave a new seed stored without its partner. Existing entries are not looked at: they are
    // overwritten.
    if (identity.seed.size() != kKeyBytes || identity.metaDbKey.size() != kKeyBytes)
        throw HvnError("an identity is a 32-byte seed and a 32-byte database key");
    co_await ensureInitialized();
    // One after the other: a failure in between leaves the new seed beside the old database key,
    // which the next import (refused as a different identity without replacing) puts right.
    co_await storeConfirmed(*this, QString::fromLatin1(kStorageSeedEntry), kStorageSeedEntry, identity.seed,
                            kErrPersistSeed);
    co_await storeConfirmed(*this, QString::fromLatin1(kMetaDbKeyEntry), kMetaDbKeyEntry, identity.metaDbKey,
                            kErrPersistDbKey);
    identity.wipe();
}

}  // namespace nookbox
