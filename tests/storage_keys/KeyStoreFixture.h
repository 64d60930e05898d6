#pragma once
// Shared pieces of the key store tests: a fixture that gives every test its own folder and
// its own entries in the real Secret Service, scripted backends, and keyring lock control.

#include "crypto/Crypto.h"
#include "models/Errors.h"
#include "platform/SecureValueStore.h"
#include "platform/backends/QtKeychainStore.h"
#include "storage/SecureKeyStore.h"
#include "support/Await.h"
#include "support/EnvGuard.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nookbox::test {

inline constexpr const char *kSeedEntry = "hvn.storage_seed";
inline constexpr const char *kDbKeyEntry = "hvn.meta_db_key";

// 32 bytes that differ per fill value.
inline QByteArray bytes32(char fill)
{
    QByteArray b(32, fill);
    b[0] = 0x5a;
    return b;
}

inline QString b64(const QByteArray &bytes)
{
    return QString::fromStdString(crypto::base64Encode(bytes));
}

// Key store calls, run to completion (exceptions rethrown, a stuck call ends the run).
template<typename T>
auto run(QCoro::Task<T> &&task)
{
    return await(std::move(task));
}

// Runs fn and returns the message of the HvnError it throws ("" when it throws none).
inline std::string hvnErrorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const HvnError &e) {
        return e.what();
    }
    return {};
}

// Runs fn and returns the message of the KeyStoreError it throws ("" when it throws none).
inline std::string keyStoreErrorOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const KeyStoreError &e) {
        return e.what();
    }
    return {};
}

// An in-memory key store whose failures can be scripted.
class FakeBackend : public SecureValueStore {
public:
    std::map<QString, QString> entries;
    bool failWrites = false;                // every write throws KeyStoreError
    bool dropWrites = false;                // writes report success but store nothing
    std::optional<QString> storedInstead;   // writes keep this text instead of the one given
    bool forbidden = false;                 // any use fails the test
    int readyCalls = 0;
    int reads = 0;
    int writes = 0;

    QCoro::Task<void> ensureReady() override
    {
        use("ensureReady");
        ++readyCalls;
        co_return;
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        use("read");
        ++reads;
        auto it = entries.find(key);
        co_return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> write(QString key, QString value) override
    {
        use("write");
        ++writes;
        if (failWrites)
            throw KeyStoreError("write refused by the fake key store");
        if (!dropWrites)
            entries[key] = storedInstead.value_or(value);
        co_return;
    }
    QString describe() const override { return QStringLiteral("the fake key store"); }

private:
    void use(const char *what)
    {
        if (forbidden)
            ADD_FAILURE() << "the key store was used (" << what << ") although it must not be";
    }
};

// Passes every call on to another backend and counts the writes.
class CountingBackend : public SecureValueStore {
public:
    explicit CountingBackend(std::shared_ptr<SecureValueStore> inner) : _inner(std::move(inner)) {}
    int writes = 0;

    QCoro::Task<void> ensureReady() override { return _inner->ensureReady(); }
    QCoro::Task<std::optional<QString>> read(QString key) override { return _inner->read(key); }
    QCoro::Task<void> write(QString key, QString value) override
    {
        ++writes;
        return _inner->write(key, value);
    }
    QString describe() const override { return _inner->describe(); }

private:
    std::shared_ptr<SecureValueStore> _inner;
};

// Locks and unlocks the default collection of the session's Secret Service (gnome-keyring
// started by tests/support/with-secret-service, whose password it exports).
bool lockDefaultCollection(std::string *error);
bool unlockDefaultCollection(std::string *error);

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Entries live in one keyring for the whole test process: a service name of its own
        // keeps every test's entries apart from the others'.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        service = QStringLiteral("nookbox-test/%1/%2").arg(info->test_suite_name(), info->name());
        keychain = std::make_shared<QtKeychainStore>(service);
        useBackend(keychain);
        env.set("HVN_INSECURE_KEYS", std::nullopt);
        env.set("HVN_ALLOW_INSECURE_KEY_STORAGE", std::nullopt);
    }

    // The key store as a node of this process would be given it: over the current backend, in
    // the mode the environment asks for (insecure when `harness` says so, as a test harness
    // would). The same object as long as backend and mode stay the same.
    SecureKeyStore &keyStore()
    {
        // The environment is checked first: a half-configured one fails even with the harness.
        const SecureKeyStore::Mode envMode = SecureKeyStore::modeFromEnvironment();
        const SecureKeyStore::Mode mode = harness ? SecureKeyStore::Mode::insecure : envMode;
        if (!_store || _store->mode() != mode)
            _store = std::make_unique<SecureKeyStore>(_backend, mode);
        return *_store;
    }
    bool insecureMode() { return keyStore().insecureMode(); }
    QByteArray loadSeed(const QString &storageFolder) { return run(keyStore().loadOrCreateStorageSeed(storageFolder)); }
    std::optional<QByteArray> loadDbKey() { return run(keyStore().loadOrCreateMetaDbKey()); }
    // A new backend: a new key store object, which has not set up its platform connection yet.
    void useBackend(std::shared_ptr<SecureValueStore> backend)
    {
        _backend = std::move(backend);
        _store.reset();
    }

    QString folder() const { return dir.path(); }
    QString legacyPath() const { return dir.filePath(QStringLiteral("keys.json")); }

    void writeLegacyFile(const QByteArray &content) const
    {
        QFile f(legacyPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(content), content.size());
    }
    // The file as insecure key mode writes it.
    void writeLegacySeed(const QByteArray &seed) const
    {
        auto pair = crypto::Ed25519KeyPair::fromSeed(seed);
        writeLegacyFile(QByteArray("{\"seed\":\"") + b64(seed).toLatin1() + "\",\"public\":\""
                        + b64(pair.publicKey()).toLatin1() + "\"}");
    }
    QByteArray legacyContent() const
    {
        QFile f(legacyPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::optional<QString> entry(const char *key)
    {
        return run(SecureKeyStore(_backend, SecureKeyStore::Mode::secure).readSecureValue(key));
    }
    void setEntry(const char *key, const QString &value)
    {
        run(SecureKeyStore(_backend, SecureKeyStore::Mode::secure).writeSecureValue(key, value));
    }

    QTemporaryDir dir;
    QString service;
    std::shared_ptr<QtKeychainStore> keychain;
    EnvGuard env;
    bool harness = false;

private:
    std::shared_ptr<SecureValueStore> _backend;
    std::unique_ptr<SecureKeyStore> _store;
};

}  // namespace nookbox::test
