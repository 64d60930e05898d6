// The QtKeychain backend against the real Secret Service, including a locked keyring.
#include "KeyStoreFixture.h"

#include <QDir>

using namespace nookbox;
using namespace nookbox::test;

namespace {

// Puts the keyring back into the unlocked state the other tests expect, whatever happens.
struct UnlockOnExit {
    ~UnlockOnExit()
    {
        std::string error;
        if (!unlockDefaultCollection(&error))
            ADD_FAILURE() << "could not unlock the test keyring: " << error;
    }
};

}  // namespace

TEST_F(KeyStoreTest, KeychainEntriesAreReplacedAndKeptPerService)
{
    EXPECT_EQ(run(keychain->read("hvn.probe")), std::nullopt);
    run(keychain->write("hvn.probe", "one"));
    run(keychain->write("hvn.probe", "two"));
    EXPECT_EQ(run(keychain->read("hvn.probe")), QString("two"));

    QtKeychainStore other(service + "/other");
    EXPECT_EQ(run(other.read("hvn.probe")), std::nullopt);
    run(other.write("hvn.probe", "three"));
    EXPECT_EQ(run(keychain->read("hvn.probe")), QString("two"));
}

TEST_F(KeyStoreTest, WithoutABackendTheNookboxKeychainServiceIsUsed)
{
    useBackend(std::make_shared<QtKeychainStore>());
    const QString value = b64(crypto::randomBytes(8));
    run(keyStore().writeSecureValue("hvn.default_probe", value));
    QtKeychainStore nookbox;
    EXPECT_EQ(nookbox.service(), QString("nookbox"));
    EXPECT_EQ(run(nookbox.read("hvn.default_probe")), value);
}

TEST_F(KeyStoreTest, KeychainIsNotReadyWithoutASessionBus)
{
    QTemporaryDir runtimeDir;  // no "bus" socket in it
    {
        EnvGuard noBus;
        noBus.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        noBus.set("XDG_RUNTIME_DIR", runtimeDir.path().toLocal8Bit().constData());
        const std::string message = keyStoreErrorOf([&] { run(keychain->ensureReady()); });
        EXPECT_NE(message.find("no D-Bus session bus"), std::string::npos) << message;
    }
    EXPECT_NO_THROW(run(keychain->ensureReady()));
}

// QtKeychain reads an entry of a locked keyring as "entry not found", and the write that
// would follow fails here only because no unlock prompt can be shown. On a desktop the user
// may well unlock at that prompt, and the new seed would replace the identity. So the read
// itself must fail, before any write; nothing is deleted either.
TEST_F(KeyStoreTest, LockedKeyringFailsTheReadAndKeepsTheIdentity)
{
    const QByteArray seed = run(keyStore().loadOrCreateStorageSeed(folder()));
    const std::optional<QByteArray> dbKey = run(keyStore().loadOrCreateMetaDbKey());
    ASSERT_TRUE(dbKey);
    writeLegacySeed(bytes32('L'));  // a different seed that a mistaken migration would take
    const QByteArray legacyBefore = legacyContent();

    auto counting = std::make_shared<CountingBackend>(keychain);
    // A service with no entries at all: a first start against the locked keyring.
    auto empty = std::make_shared<QtKeychainStore>(service + "/empty");
    QTemporaryDir emptyFolder;

    std::string error;
    {
        UnlockOnExit unlock;
        ASSERT_TRUE(lockDefaultCollection(&error)) << error;

        useBackend(counting);
        std::string message = keyStoreErrorOf([&] { run(keyStore().loadOrCreateStorageSeed(folder())); });
        EXPECT_NE(message.find("locked"), std::string::npos) << message;
        message = keyStoreErrorOf([&] { run(keyStore().loadOrCreateMetaDbKey()); });
        EXPECT_NE(message.find("locked"), std::string::npos) << message;
        EXPECT_EQ(counting->writes, 0);
        EXPECT_EQ(legacyContent(), legacyBefore);

        // Nothing to protect here: the entry is really absent, and the write is refused.
        useBackend(empty);
        message = keyStoreErrorOf([&] { run(keyStore().loadOrCreateStorageSeed(emptyFolder.path())); });
        EXPECT_NE(message.find("write"), std::string::npos) << message;
    }

    EXPECT_EQ(run(empty->read(kSeedEntry)), std::nullopt);
    useBackend(keychain);
    EXPECT_EQ(run(keyStore().loadOrCreateMetaDbKey()), dbKey);
    QTemporaryDir otherFolder;
    EXPECT_EQ(run(keyStore().loadOrCreateStorageSeed(otherFolder.path())), seed);
    EXPECT_EQ(hvnErrorOf([&] { run(keyStore().loadOrCreateStorageSeed(folder())); }),
              "conflicting storage identities found");
}
