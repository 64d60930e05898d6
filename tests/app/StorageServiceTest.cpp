// The storage service with an in-memory preferences store and real nodes on loopback (real
// Secret Service, next to the tests' avahi-daemon): operations, their notifications, phases.
#include "services/StorageService.h"

#include "app/ReachChannel.h"
#include "app/StorageApp.h"
#include "crypto/Crypto.h"
#include "pairing/StorageKeys.h"
#include "storage/BlobStore.h"
#include "storage/FolderLock.h"
#include "storage/MetaDb.h"
#include "platform/backends/FileKeyStore.h"
#include "transport/HvnServer.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "support/Await.h"
#include "support/KeyStores.h"
#include "support/EnvGuard.h"
#include "support/HttpTestClient.h"
#include "support/MemoryPreferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace nookbox;
using nookbox::test::await;
using nookbox::test::MemoryPreferences;

namespace {

StorageService::Options loopback()
{
    return StorageService::Options{.bindHost = "127.0.0.1", .onboardingPort = 0};
}

// A port nothing listens on right now, in the range updatePort accepts.
int unusedHighPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        env.set("HVN_RELAY_URL", std::nullopt);
    }
    void TearDown() override { await(service.shutdownGracefully()); }

    // Onboarded and running on the folder "data".
    void onboard()
    {
        await(service.completeOnboarding(folder()));
        ASSERT_EQ(service.phase(), StorageUiPhase::ready) << service.errorMessage().toStdString();
    }
    QString folder(const QString &name = "data") const { return tmp.filePath(name); }

    QTemporaryDir tmp;
    test::EnvGuard env;
    MemoryPreferences prefs;
    SecureKeyStore keys = test::sessionKeyStore();
    StorageService service{prefs, keys, loopback()};
    struct Counter {
        explicit Counter(StorageService &s) { QObject::connect(&s, &StorageService::changed, [this] { ++n; }); }
        int count() const { return n; }
        void clear() { n = 0; }
        int n = 0;
    } changes{service};
};

}  // namespace

TEST_F(ServiceTest, FirstStartWithoutSettingsAsksForOnboarding)
{
    EXPECT_EQ(service.phase(), StorageUiPhase::loading);
    await(service.init());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(service.phase(), StorageUiPhase::onboarding);
    EXPECT_FALSE(service.hasNode());
    EXPECT_EQ(service.listenPort(), 7345);
    EXPECT_FALSE(service.storagePathInEffect().has_value());
    EXPECT_FALSE(service.reachActive("mdns"));
    EXPECT_THROW(service.issuePairingCode(), HvnError);
    EXPECT_TRUE(service.listPeers().empty());
    EXPECT_EQ(service.globalUsage(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(ServiceTest, OnboardingSavesStartsAndASecondServiceFindsTheSameNode)
{
    onboard();
    EXPECT_EQ(changes.count(), 2);  // loading, then ready
    EXPECT_TRUE(service.running());
    EXPECT_GT(service.listenPort(), 0);
    EXPECT_EQ(service.storagePathInEffect(), folder().toStdString());
    EXPECT_TRUE(prefs.values.value("onboarded").toBool());
    EXPECT_EQ(prefs.values.value("allowed_root").toString(), folder());
    const auto fingerprint = service.fingerprint();
    ASSERT_TRUE(fingerprint.has_value());
    await(service.shutdownGracefully());
    EXPECT_FALSE(service.hasNode());

    // The saved settings start the same node (same identity) at the next launch.
    StorageService next(prefs, keys, loopback());
    prefs.values.insert("port", 0);
    await(next.init());
    EXPECT_EQ(next.phase(), StorageUiPhase::ready) << next.errorMessage().toStdString();
    EXPECT_EQ(next.fingerprint(), fingerprint);
    await(next.shutdownGracefully());
}

TEST_F(ServiceTest, OnboardingWithAFolderThatCannotBeCreatedIsAnErrorAndSavesNothing)
{
    QFile blocker(folder("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    await(service.completeOnboarding(folder("file") + "/data"));
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(service.phase(), StorageUiPhase::error);
    EXPECT_TRUE(service.errorMessage().contains("cannot create storage folder")) << service.errorMessage().toStdString();
    EXPECT_TRUE(prefs.values.isEmpty());
    EXPECT_FALSE(service.hasNode());

    // A retry through init keeps the error screen until it finishes: no settings, so onboarding.
    await(service.init());
    EXPECT_EQ(service.phase(), StorageUiPhase::onboarding);
}

TEST_F(ServiceTest, ToggleStopsAndStartsAndCodesFollow)
{
    onboard();
    changes.clear();
    const PairCode code = service.issuePairingCode();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(code.code.size(), 6u);
    EXPECT_TRUE(service.pairingPayloadJson().has_value());

    await(service.toggleServer());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(service.currentPairCode().has_value());
    EXPECT_FALSE(service.pairingPayloadJson().has_value());
    EXPECT_FALSE(service.reachActive("mdns"));

    // A code with the node stopped: the payload says the node is not advertised.
    service.issuePairingCode();
    const auto payload = nlohmann::json::parse(service.pairingPayloadJson(std::vector<std::string>{}).value());
    EXPECT_EQ(payload["reach"]["mdns"], false);
    EXPECT_TRUE(payload["reach"]["lan"].empty());

    // Another program took the port meanwhile: the start fails and says so in the user's words.
    await(service.updatePort(unusedHighPort()));
    await(service.toggleServer());
    ASSERT_FALSE(service.running());
    {
        QTcpServer holder;
        ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, quint16(service.listenPort())));
        EXPECT_THROW(await(service.toggleServer()), HvnError);
        EXPECT_FALSE(service.running());
        EXPECT_EQ(service.changeError(),
                  QStringLiteral("Порт %1 занят другой программой — сервер не запущен.").arg(service.listenPort()));
    }
    changes.clear();

    await(service.toggleServer());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(test::waitUntil([&] { return service.reachActive("mdns"); }, std::chrono::seconds(20)));

    // The code on offer goes exactly at its expiry.
    const PairCode fresh = service.issuePairingCode();
    changes.clear();
    service.clearExpiredPairCode(fresh.expiresAt - 1);
    EXPECT_TRUE(service.currentPairCode().has_value());
    EXPECT_EQ(changes.count(), 0);
    service.clearExpiredPairCode(fresh.expiresAt);
    EXPECT_FALSE(service.currentPairCode().has_value());
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(ServiceTest, PortChangesAreCheckedSavedAndRebuildTheNode)
{
    onboard();
    for (const int bad : {1023, 65536, 0, -1}) {
        StorageApp *before = service.app();
        changes.clear();
        try {
            await(service.updatePort(bad));
            ADD_FAILURE() << bad << " was taken";
        } catch (const HvnError &e) {
            EXPECT_STREQ(e.what(), "port out of range (1024-65535)");
        }
        EXPECT_EQ(service.app(), before) << bad;
        EXPECT_TRUE(service.running());
        EXPECT_EQ(changes.count(), 0);
    }
    for (const int good : {1024, 65535, unusedHighPort()}) {
        SCOPED_TRACE(good);
        changes.clear();
        const int before = service.listenPort();
        try {
            await(service.updatePort(good));
        } catch (const HvnError &e) {
            // 1024 or 65535 may be taken on this machine: then nothing changes.
            EXPECT_TRUE(service.running()) << e.what();
            EXPECT_EQ(service.listenPort(), before);
            EXPECT_NE(prefs.values.value("port").toInt(), good);
            continue;
        }
        EXPECT_EQ(changes.count(), 1);
        ASSERT_TRUE(service.hasNode());
        EXPECT_TRUE(service.running());
        EXPECT_EQ(service.app()->config().port, good);
        EXPECT_EQ(prefs.values.value("port").toInt(), good);
        EXPECT_EQ(service.listenPort(), good);
    }
}

// A change that cannot take leaves the node as it was: a port another program holds is refused
// before the node is touched; a folder another node holds puts the node back on its folder (and
// stopped, when it was stopped). The saved settings stay, and the service says why until the
// next action.
TEST_F(ServiceTest, AFailedPortOrFolderChangeLeavesTheNodeAsItWas)
{
    onboard();
    const int port = service.listenPort();
    const QVariant savedPort = prefs.values.value("port");
    const QVariant savedFolder = prefs.values.value("allowed_root");
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    StorageApp *node = service.app();
    changes.clear();
    EXPECT_THROW(await(service.updatePort(holder.serverPort())), HvnError);
    EXPECT_EQ(service.app(), node) << "the running node is not touched";
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.listenPort(), port);
    EXPECT_EQ(prefs.values.value("port"), savedPort);
    EXPECT_EQ(service.changeError(), QStringLiteral("Порт %1 занят другой программой — сервер продолжает работать на порту %2")
                                         .arg(holder.serverPort())
                                         .arg(port));
    EXPECT_EQ(changes.count(), 1);

    // A folder another node serves: back on the previous folder, stopped as it was.
    await(service.toggleServer());
    ASSERT_FALSE(service.running());
    EXPECT_TRUE(service.changeError().isEmpty()) << "the next action clears it";
    const QString other = folder("other");
    ASSERT_TRUE(QDir().mkpath(other));
    FolderLock otherNode(other);
    try {
        await(service.updateStoragePath(other));
        ADD_FAILURE() << "a folder another node holds was taken";
    } catch (const HvnError &e) {
        EXPECT_NE(std::string(e.what()).find("another nookbox"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(service.hasNode());
    EXPECT_EQ(service.storagePathInEffect(), folder().toStdString());
    EXPECT_FALSE(service.running());
    EXPECT_EQ(prefs.values.value("allowed_root"), savedFolder);
    EXPECT_TRUE(service.changeError().startsWith(QStringLiteral("Не удалось открыть папку ")))
        << service.changeError().toStdString();
}

// A first start that fails saves nothing and leaves no folder it made behind.
TEST_F(ServiceTest, AFailedFirstStartSavesNothingAndRemovesTheFolderItMade)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    StorageService::Options options = loopback();
    options.onboardingPort = holder.serverPort();
    StorageService onPortInUse(prefs, keys, options);
    const QString made = folder("new");
    await(onPortInUse.completeOnboarding(made + "/nested/data"));
    EXPECT_EQ(onPortInUse.phase(), StorageUiPhase::error);
    EXPECT_TRUE(onPortInUse.errorMessage().contains("cannot listen")) << onPortInUse.errorMessage().toStdString();
    EXPECT_TRUE(prefs.values.isEmpty()) << "onboarded is saved only once the node runs";
    EXPECT_FALSE(onPortInUse.hasNode());
    EXPECT_FALSE(QFileInfo::exists(made));
    // A folder that was there before stays, with what is in it.
    const QString existing = folder("existing");
    ASSERT_TRUE(QDir().mkpath(existing));
    await(onPortInUse.completeOnboarding(existing));
    EXPECT_EQ(onPortInUse.phase(), StorageUiPhase::error);
    EXPECT_TRUE(QFileInfo(existing).isDir());
    // The error screen names the port and offers another one; the start there is what saves.
    EXPECT_EQ(onPortInUse.failureKind(), FailureKind::portInUse);
    EXPECT_EQ(onPortInUse.errorAction(), QStringLiteral("choosePort"));
    EXPECT_TRUE(onPortInUse.errorText().contains(QString::number(holder.serverPort()))) << onPortInUse.errorText().toStdString();
    const int free = unusedHighPort();
    await(onPortInUse.retryWith(existing, free));
    ASSERT_EQ(onPortInUse.phase(), StorageUiPhase::ready) << onPortInUse.errorMessage().toStdString();
    EXPECT_EQ(onPortInUse.listenPort(), free);
    const AppSettings saved = AppSettings::load(prefs);
    EXPECT_TRUE(saved.onboarded);
    EXPECT_EQ(saved.port, free);
    EXPECT_EQ(saved.storagePath.value_or(""), QDir::cleanPath(existing).toStdString());
    await(onPortInUse.shutdownGracefully());
}

TEST_F(ServiceTest, RevokeWithAndWithoutWipe)
{
    onboard();
    StorageApp &app = *service.app();
    const auto addDevice = [&](const std::string &id) {
        Peer p;
        p.userUuid = id;
        p.pubkey = test::publicKeyText(crypto::Ed25519KeyPair::generate());
        p.addedAt = nowSeconds();
        app.db().upsertPeer(p);
        const std::string hash = std::string(64, 'a');
        const QString path = app.blobStore().blobPath(id, hash);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        f.close();
        app.db().insertBlob(id, hash, 10, nowSeconds());
        const QString shared = folder() + "/shared/" + QString::fromStdString(id);
        QDir().mkpath(shared);
        QFile s(shared + "/note.txt");
        EXPECT_TRUE(s.open(QIODevice::WriteOnly));
        s.close();
        return path;
    };
    const QString keptBlob = addDevice("dev-keep");
    const QString wipedBlob = addDevice("dev-wipe");
    EXPECT_EQ(service.globalUsage(), (std::pair<std::int64_t, std::int64_t>{20, 2}));

    changes.clear();
    await(service.revokePeer("dev-keep", false));
    await(service.revokePeer("dev-wipe", true));
    EXPECT_EQ(changes.count(), 2);
    EXPECT_TRUE(service.listPeers().empty());
    EXPECT_TRUE(QFile::exists(keptBlob));
    EXPECT_FALSE(QFile::exists(wipedBlob));
    EXPECT_EQ(service.peerUsage("dev-wipe"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_TRUE(QFile::exists(folder() + "/shared/dev-wipe/note.txt"));
    const auto audit = service.listAudit();
    ASSERT_GE(audit.size(), 2u);
    EXPECT_EQ(audit[0].op, "REVOKE");
    EXPECT_EQ(audit[0].detail, "ui+wipe");
    EXPECT_EQ(audit[1].detail, "ui");
}

TEST_F(ServiceTest, ResetKeepsTheDataAndASecondOnboardingBringsItBack)
{
    onboard();
    Peer p;
    p.userUuid = "phone";
    p.pubkey = test::publicKeyText(crypto::Ed25519KeyPair::generate());
    p.name = "Phone";
    p.addedAt = nowSeconds();
    service.app()->db().upsertPeer(p);
    const auto fingerprint = service.fingerprint();

    changes.clear();
    await(service.resetOnboarding());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(service.phase(), StorageUiPhase::onboarding);
    EXPECT_FALSE(service.hasNode());
    EXPECT_TRUE(prefs.values.isEmpty());
    EXPECT_TRUE(QFile::exists(folder() + "/meta.db.enc"));

    onboard();
    ASSERT_EQ(service.listPeers().size(), 1u);
    EXPECT_EQ(service.listPeers()[0].name, "Phone");
    EXPECT_EQ(service.fingerprint(), fingerprint);
}

TEST_F(ServiceTest, OverlappingCallsAreServedOneAfterAnother)
{
    onboard();
    changes.clear();
    // Two toggles called back to back: the second sees the outcome of the first (stop, then
    // start), not the state before it.
    auto first = service.toggleServer();
    auto second = service.toggleServer();
    EXPECT_TRUE(service.busy());
    await(std::move(first));
    await(std::move(second));
    EXPECT_TRUE(service.running());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_FALSE(service.busy());

    // A folder change called while a port change runs happens after it, on the new port.
    const int port = unusedHighPort();
    auto portChange = service.updatePort(port);
    auto folderChange = service.updateStoragePath(folder("moved"));
    await(std::move(portChange));
    await(std::move(folderChange));
    EXPECT_EQ(service.storagePathInEffect(), folder("moved").toStdString());
    EXPECT_EQ(service.listenPort(), port);
    EXPECT_TRUE(service.running());
    EXPECT_TRUE(QFile::exists(folder("moved") + "/meta.db"));
}

// A node replaced while an upload's handler is suspended: the upload finishes against the old
// node's open database before it closes.
TEST_F(ServiceTest, ReplacingTheNodeWaitsForAnUploadInFlight)
{
    onboard();
    const int port = service.listenPort();
    const crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    Peer p;
    p.userUuid = "dev-1";
    p.pubkey = test::publicKeyText(key);
    p.addedAt = nowSeconds();
    service.app()->db().upsertPeer(p);
    StorageApp *old = service.app();

    std::atomic<bool> done{false};
    std::string hash;
    std::thread client([&] {
        const test::SigningClient me(port, key, "dev-1");
        test::SignedRequest req;
        req.method = "PUT";
        req.body = std::string(std::size_t(48) << 20, 'z');
        hash = crypto::Sha256::hex(QByteArray::fromStdString(req.body));
        req.target = "/hvn/blob/dev-1/" + hash;
        try {
            test::exchangeOnce(port, me.build(req));
        } catch (const std::exception &) {
        }
        done = true;
    });
    // Checked at every turn of the event loop: when the handler is seen in flight it is
    // suspended (in its signature check, flush or rename), and the replacement starts right then.
    const int newPort = unusedHighPort();
    std::optional<QCoro::Task<void>> replacing;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!replacing && old->server().handlersInFlight() > 0) {
            watch.stop();
            replacing.emplace(service.updatePort(newPort));
        }
    });
    watch.start();
    const bool inFlight = test::waitUntil([&] { return replacing.has_value() || done; }, std::chrono::seconds(60));
    ASSERT_TRUE(inFlight && replacing.has_value()) << "the upload's handler was never seen in flight";
    await(std::move(*replacing));
    test::spinEventLoopUntil(done);
    client.join();
    // Either the blob is stored with its row, or it is not there at all.
    const bool file = QFile::exists(service.app()->blobStore().blobPath("dev-1", hash));
    EXPECT_EQ(file, service.app()->db().hasPresentBlob("dev-1", hash));
}

// What QML uses: operations whose end (and error text) arrives as a signal, with their kind.
TEST_F(ServiceTest, OperationsReportTheirEnd)
{
    using Operation = StorageService::Operation;
    std::vector<std::tuple<int, Operation, QString>> finished;
    QObject::connect(&service, &StorageService::operationFinished,
                     [&](int id, Operation op, const QString &error) { finished.emplace_back(id, op, error); });
    const int onboarding = service.beginOnboarding(folder());
    ASSERT_TRUE(test::waitUntil([&] { return finished.size() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(finished[0], std::make_tuple(onboarding, Operation::CompleteOnboarding, QString()));
    EXPECT_EQ(service.phase(), StorageUiPhase::ready);

    const int refused = service.changePort("80");
    const int notANumber = service.changePort("eighty");
    ASSERT_TRUE(test::waitUntil([&] { return finished.size() == 3; }, std::chrono::seconds(60)));
    EXPECT_EQ(finished[1], std::make_tuple(refused, Operation::UpdatePort, QString("port out of range (1024-65535)")));
    EXPECT_EQ(finished[2], std::make_tuple(notANumber, Operation::UpdatePort, QString("the port is not a number")));

    EXPECT_EQ(service.requestPairingCode().size(), 6);
    EXPECT_FALSE(service.pairingPayload().isEmpty());
}

// Every start of listening tries the relay and the registry again; every stop drops them. (The
// relay and the registry here are addresses nobody answers on.)
TEST_F(ServiceTest, EachStartMakesNewReachObjectsAndSettingsNotify)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string unused = "https://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    StorageService::Options options = loopback();
    options.environment.relay = HvnRelayEnvConfig{unused, unused, "node-1", "token-1"};
    StorageService withRelay(prefs, keys, options);
    await(withRelay.completeOnboarding(folder()));
    ASSERT_TRUE(withRelay.running()) << withRelay.errorMessage().toStdString();
    const auto registryError = [&] { return withRelay.app()->reachChannel("discovery")->error(); };
    EXPECT_FALSE(withRelay.reachActive("discovery"));
    EXPECT_NE(registryError(), "");

    await(withRelay.toggleServer());
    EXPECT_FALSE(withRelay.reachActive("relay"));
    EXPECT_EQ(registryError(), "");
    await(withRelay.toggleServer());
    EXPECT_NE(registryError(), "");

    // The payload names the relay of the configuration.
    withRelay.issuePairingCode();
    const auto payload = nlohmann::json::parse(withRelay.pairingPayloadJson(std::vector<std::string>{}).value());
    EXPECT_TRUE(payload["reach"].contains("relay")) << payload.dump();

    int notified = 0;
    QObject::connect(&withRelay, &StorageService::changed, [&] { ++notified; });
    await(withRelay.setMinimizeToTray(false));
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(withRelay.settings().minimizeToTray);
    EXPECT_EQ(prefs.values.value("minimize_to_tray").toBool(), false);
    await(withRelay.shutdownGracefully());
}

// A device that pairs or revokes itself over the API is news for the screens too.
TEST_F(ServiceTest, PairingAndRevocationOverTheApiNotify)
{
    onboard();
    const PairCode code = service.issuePairingCode();
    const auto key = crypto::Ed25519KeyPair::generate();
    changes.clear();
    const std::string body = nlohmann::ordered_json{
        {"code", code.code}, {"peer_pubkey", test::publicKeyText(key)}, {"node_id", "tablet"}}.dump();
    const auto paired = test::runOffThread([&] {
        return test::exchangeOnce(service.listenPort(), "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    ASSERT_TRUE(paired && paired->status == 200);
    EXPECT_EQ(changes.count(), 1);
    ASSERT_EQ(service.listPeers().size(), 1u);

    changes.clear();
    const test::SigningClient tablet(service.listenPort(), key, "tablet");
    EXPECT_EQ(tablet.send({.method = "POST", .target = "/hvn/revoke"}).status, 200);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(service.listPeers().empty());
}

// A node id the blob store cannot address (with "." or ":") has no blob folder: a disconnect
// with wipe still revokes, deletes the rows and audits, and does not stop halfway.
TEST_F(ServiceTest, WipeOfADeviceIdWithoutABlobFolderCompletes)
{
    onboard();
    for (const char *id : {"dev.1", "host:7"}) {
        SCOPED_TRACE(id);
        Peer p;
        p.userUuid = id;
        p.pubkey = test::publicKeyText(crypto::Ed25519KeyPair::generate());
        p.addedAt = nowSeconds();
        service.app()->db().upsertPeer(p);
        service.app()->db().insertBlob(id, std::string(64, 'e'), 5, nowSeconds());
        const auto done = await(service.revokePeer(id, true));
        EXPECT_EQ(done.removedBlobs, 0);
        EXPECT_TRUE(service.listPeers().empty());
        EXPECT_FALSE(service.app()->db().statBlob(id, std::string(64, 'e')).has_value());
        const auto audit = service.listAudit();
        ASSERT_FALSE(audit.empty());
        EXPECT_EQ(audit[0].op, "REVOKE");
        EXPECT_EQ(audit[0].userUuid, std::optional<std::string>(id));
        EXPECT_EQ(audit[0].detail, "ui+wipe");
    }
}

namespace {

// The desktop's key store with its keyring locked.
class LockedKeyring : public SecureValueStore {
public:
    QCoro::Task<void> ensureReady() override { co_return; }
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        throw KeyStoreError(FailureKind::keyStoreLocked, "key store read failed: the keyring holding it is locked");
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override
    {
        throw KeyStoreError(FailureKind::keyStoreLocked, "key store write failed: the keyring holding it is locked");
        co_return;
    }
    QString describe() const override { return QStringLiteral("the locked keyring"); }
};

}  // namespace

// A locked keyring: the error says so and offers the keys in a file, which then starts the node
// and is the choice from then on.
TEST_F(ServiceTest, ALockedKeyringOffersKeysInAFileWhichStartsTheNode)
{
    SecureKeyStore locked(std::make_shared<LockedKeyring>(), SecureKeyStore::Mode::secure);
    StorageService::Options options = loopback();
    int switched = 0;
    const QString keyFile = folder("keys");
    options.useFileKeyStore = [&] {
        ++switched;
        locked.useBackend(std::make_shared<FileKeyStore>(keyFile));
        return keyFile;
    };
    StorageService withLocked(prefs, locked, options);
    await(withLocked.completeOnboarding(folder("store")));
    ASSERT_EQ(withLocked.phase(), StorageUiPhase::error);
    EXPECT_EQ(withLocked.failureKind(), FailureKind::keyStoreLocked);
    EXPECT_EQ(withLocked.errorAction(), QStringLiteral("useFileKeyStore"));
    EXPECT_TRUE(withLocked.errorText().contains(QStringLiteral("заблокирована"))) << withLocked.errorText().toStdString();
    EXPECT_TRUE(withLocked.errorMessage().contains("locked"));
    EXPECT_FALSE(AppSettings::load(prefs).onboarded);

    // From the error screen: "Хранить ключи в файле", then the node starts as a retry would.
    await(withLocked.retryWith(folder("store"), 0));
    EXPECT_EQ(withLocked.phase(), StorageUiPhase::error) << "still locked: nothing changed by a plain retry";
    await(withLocked.keepKeysInFile());
    ASSERT_EQ(withLocked.phase(), StorageUiPhase::ready) << withLocked.errorMessage().toStdString();
    EXPECT_EQ(switched, 1);
    EXPECT_TRUE(QFileInfo::exists(keyFile));
    EXPECT_FALSE(withLocked.canUseFileKeyStore()) << "the keys are in a file now";
    EXPECT_TRUE(AppSettings::load(prefs).onboarded) << "the first run is complete";
    await(withLocked.shutdownGracefully());
}
