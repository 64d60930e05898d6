// Assembly and lifecycle of a node in this process, with the real Secret Service.
#include "app/ReachChannel.h"
#include "app/StorageApp.h"
#include "pairing/StorageKeys.h"
#include "storage/BlobStore.h"
#include "storage/MetaDb.h"
#include "transport/HvnServer.h"

#include "app/BackgroundSteps.h"

#include <QTest>
#include <QTimer>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QCoroTask>

#include "storage/SecureKeyStore.h"
#include "crypto/Crypto.h"

#include <QDirIterator>

#include "support/Await.h"
#include "support/TestExecutor.h"
#include "support/KeyStores.h"
#include "support/HttpTestClient.h"
#include "support/EnvGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include <unistd.h>
#include <cerrno>

using namespace nookbox;
using nookbox::test::await;

namespace {
StorageConfig loopbackConfig(const QString &folder, int port = 0)
{
    StorageConfig c;
    c.storagePath = folder.toStdString();
    c.port = port;
    c.bindHost = "127.0.0.1";
    return c;
}

// Runs the event loop until the node's background work is done (at most 60 s).
bool waitForBackground(StorageApp &app)
{
    return QTest::qWaitFor([&] { return app.background().idle(); }, 60000);
}

bool canConnect(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(2000);
}

bool reachUp(const StorageApp &app, std::string_view channel)
{
    return app.reachChannel(channel)->active();
}

std::string reachError(const StorageApp &app, std::string_view channel)
{
    return app.reachChannel(channel)->error();
}
}  // namespace

TEST(StorageApp, StartStopStartShutdown)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    EXPECT_FALSE(app->isListening());
    EXPECT_TRUE(QFile::exists(tmp.path() + "/meta.db"));

    await(app->start());
    const int port = app->port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(canConnect(port));
    // The tests run next to a real avahi-daemon; no relay is configured.
    EXPECT_TRUE(reachUp(*app, "mdns"));
    EXPECT_FALSE(reachUp(*app, "relay"));
    EXPECT_FALSE(reachUp(*app, "discovery"));

    await(app->stopListening());
    EXPECT_FALSE(reachUp(*app, "mdns"));
    EXPECT_FALSE(canConnect(port));
    EXPECT_EQ(app->port(), 0);  // the configured port again

    await(app->start());
    EXPECT_GT(app->port(), 0);
    EXPECT_TRUE(canConnect(app->port()));
    EXPECT_TRUE(reachUp(*app, "mdns"));

    await(app->shutdown());
    EXPECT_FALSE(QFile::exists(tmp.path() + "/meta.db"));
    EXPECT_TRUE(QFile::exists(tmp.path() + "/meta.db.enc"));
}

TEST(StorageApp, PortInUseFailsStartAndNodeStillShutsDown)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path(), blocker.serverPort()), keys, NodeEnvironment::fromProcess()));
    EXPECT_THROW(await(app->start()), HvnError);
    EXPECT_FALSE(app->isListening());
    await(app->shutdown());
    EXPECT_TRUE(QFile::exists(tmp.path() + "/meta.db.enc"));
}

TEST(StorageApp, GarbageCollectionSchedule)
{
    SecureKeyStore keys = test::sessionKeyStore();
    struct Case {
        std::optional<const char *> interval;
        int expectedHours;  // 0: no timer
    };
    const Case cases[] = {{std::nullopt, 24}, {"abc", 24}, {"0", 0}, {"-3", 0}, {"6", 6}};
    QTemporaryDir tmp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interval ? *c.interval : "(unset)");
        test::EnvGuard env;
        env.set("HVN_GC_INTERVAL_HOURS", c.interval);
        // The environment is read once, when the node is assembled.
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        // Start and stop twice: there is exactly one schedule while listening, none after.
        for (int round = 0; round < 2; ++round) {
            await(app->start());
            if (c.expectedHours == 0) {
                EXPECT_EQ(app->gcTimer(), nullptr);
            } else {
                ASSERT_NE(app->gcTimer(), nullptr);
                EXPECT_TRUE(app->gcTimer()->isActive());
                EXPECT_EQ(app->gcTimer()->intervalAsDuration(), std::chrono::hours(c.expectedHours));
            }
            await(app->stopListening());
            EXPECT_EQ(app->gcTimer(), nullptr);
        }
        await(app->shutdown());
    }
}

TEST(StorageApp, GarbageCollectionAtStartOnlyWhenAskedWithOne)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    const std::string hash(64, 'a');
    bool first = true;
    for (const char *value : {"true", "yes", "0"}) {
        test::EnvGuard env;
        env.set("HVN_GC_ON_START", value);
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        if (first) {
            app->db().insertBlob("dev-1", hash, 10, 1000);
            app->db().decrementRef("dev-1", hash);  // released: waits for a pass
            first = false;
        }
        await(app->start());
        await(app->stopListening());
        EXPECT_TRUE(app->db().statBlob("dev-1", hash).has_value()) << value;
        await(app->shutdown());
    }
    test::EnvGuard env;
    env.set("HVN_GC_ON_START", "1");
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    await(app->start());
    // The pass runs in steps after the start.
    ASSERT_TRUE(waitForBackground(*app));
    EXPECT_FALSE(app->db().statBlob("dev-1", hash).has_value());
    await(app->shutdown());
}

TEST(StorageApp, AssemblyRemovesStaleUploadFiles)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    QDir(tmp.path()).mkpath(".tmp");
    QFile stale(tmp.path() + "/.tmp/" + QString(64, 'a') + ".1700000000000000.0.tmp");
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("partial");
    stale.close();
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    EXPECT_FALSE(stale.exists());
    await(app->shutdown());
}

TEST(StorageApp, UnreachableRelayAndRegistryDoNotStopTheStart)
{
    SecureKeyStore keys = test::sessionKeyStore();
    // Ports nobody listens on: the relay agent keeps retrying, the registration fails.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString unused = QString::number(probe.serverPort());
    probe.close();
    test::EnvGuard env;
    env.set("HVN_RELAY_URL", QByteArray("https://127.0.0.1:" + unused.toLatin1()).constData());
    env.set("HVN_DISCOVERY_URL", QByteArray("https://127.0.0.1:" + unused.toLatin1()).constData());
    env.set("HVN_STORAGE_NODE_ID", "node-1");
    env.set("HVN_DISCOVERY_NODE_TOKEN", "token-1");

    QTemporaryDir tmp;
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    await(app->start());
    EXPECT_TRUE(canConnect(app->port()));
    // The agent keeps trying; until it connects the relay is not up, and says why.
    EXPECT_FALSE(reachUp(*app, "relay"));
    EXPECT_NE(reachError(*app, "relay"), "");
    EXPECT_FALSE(reachUp(*app, "discovery"));
    EXPECT_NE(reachError(*app, "discovery"), "");
    await(app->stopListening());
    EXPECT_FALSE(reachUp(*app, "relay"));
    EXPECT_FALSE(reachUp(*app, "discovery"));
    await(app->shutdown());
}

TEST(StorageApp, RelayWithoutDiscoveryTokenMakesNoRegistration)
{
    SecureKeyStore keys = test::sessionKeyStore();
    test::EnvGuard env;
    env.set("HVN_RELAY_URL", "not a url");
    env.set("HVN_DISCOVERY_URL", "https://127.0.0.1:9");
    env.set("HVN_STORAGE_NODE_ID", "node-1");
    env.set("HVN_DISCOVERY_NODE_TOKEN", std::nullopt);
    QTemporaryDir tmp;
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    await(app->start());  // the relay agent refuses its address; the start goes on
    EXPECT_TRUE(canConnect(app->port()));
    EXPECT_FALSE(reachUp(*app, "relay"));
    EXPECT_FALSE(reachError(*app, "relay").empty());
    // Without its token the registry is not even tried.
    EXPECT_FALSE(reachUp(*app, "discovery"));
    EXPECT_EQ(reachError(*app, "discovery"), "");
    await(app->shutdown());
}

namespace {
// A device paired with the node directly in its database, and its key.
crypto::Ed25519KeyPair pairedDevice(StorageApp &app, const std::string &id)
{
    crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
    Peer peer;
    peer.userUuid = id;
    peer.pubkey = test::publicKeyText(key);
    peer.addedAt = nowSeconds();
    app.db().upsertPeer(peer);
    return key;
}

// Every blob file under the storage folder, as (user, hash).
std::vector<std::pair<std::string, std::string>> blobFiles(const QString &folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    QDirIterator it(folder + "/users", QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QStringList parts = QDir(folder + "/users").relativeFilePath(path).split(u'/');
        if (parts.size() == 5 && parts[1] == u"blobs")
            out.emplace_back(parts[0].toStdString(), parts[4].toStdString());
    }
    return out;
}
}  // namespace

// Requests whose handlers are suspended (in a signature check, in the flush and rename of an
// upload) when the node shuts down finish against the open database: no blob file without its
// row, nothing touched after the node is gone, the database encrypted at rest.
TEST(StorageApp, ShutdownWaitsForRequestHandlersInFlight)
{
    SecureKeyStore keys = test::sessionKeyStore();
    const struct {
        const char *name;
        int clients;
        int requests;
        std::size_t bodyBytes;
    } cases[] = {
        {"uploads of 48 MiB", 2, 1, std::size_t(48) << 20},
        {"signature checks pending", 16, 400, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        await(app->start());
        const int port = app->port();
        const crypto::Ed25519KeyPair key = pairedDevice(*app, "dev-1");

        std::atomic<int> answered{0}, dropped{0}, clientsDone{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < c.clients; ++i) {
            clients.emplace_back([&, i] {
                struct Done {
                    std::atomic<int> &count;
                    ~Done() { ++count; }
                } done{clientsDone};
                const test::SigningClient me(port, key, "dev-1");
                for (int r = 0; r < c.requests; ++r) {
                    test::SignedRequest req;
                    if (c.bodyBytes > 0) {
                        req.method = "PUT";
                        req.body = std::string(c.bodyBytes, char('a' + i));
                        req.target = "/hvn/blob/dev-1/" + crypto::Sha256::hex(QByteArray::fromStdString(req.body));
                    } else {
                        req.target = "/hvn/usage?user_id=dev-1";
                    }
                    try {
                        const std::string bytes = me.build(req);
                        const auto result = test::exchangeOnce(port, bytes);
                        (result ? answered : dropped)++;
                        if (!result)
                            return;
                    } catch (const std::exception &) {
                        dropped++;  // refused once the node stopped listening
                        return;
                    }
                }
            });
        }
        // Checked at every turn of the event loop: when a handler is seen in flight it is
        // suspended, and the shutdown starts right then.
        std::optional<QCoro::Task<void>> stopping;
        QTimer watch;
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!stopping && app->server().handlersInFlight() > 0) {
                watch.stop();
                stopping.emplace(app->shutdown());
            }
        });
        watch.start();
        ASSERT_TRUE(test::waitUntil([&] { return stopping.has_value(); }, std::chrono::seconds(60)));
        await(std::move(*stopping));
        EXPECT_EQ(app->server().handlersInFlight(), 0);
        app.reset();
        // Every client has seen its last answer or drop: anything the node would still resume
        // for them has had its turn of the event loop.
        ASSERT_TRUE(test::waitUntil([&] { return clientsDone == c.clients; }, std::chrono::seconds(60)));
        for (auto &t : clients)
            t.join();
        EXPECT_GT(answered + dropped, 0);

        EXPECT_FALSE(QFile::exists(tmp.path() + "/meta.db"));
        EXPECT_TRUE(QFile::exists(tmp.path() + "/meta.db.enc"));
        auto db = await(MetaDb::open(tmp.path(), await(keys.loadOrCreateMetaDbKey()), nookbox::test::executor()));
        for (const auto &[user, hash] : blobFiles(tmp.path()))
            EXPECT_TRUE(db->hasPresentBlob(user, hash)) << "a blob file without its row: " << hash;
        await(db->close());
    }
}

// A handler that outlives the stop's wait for handlers (here an upload whose flush of the log the
// disk holds) may still finish after the database closed: that stop leaves no mark of a finished
// stop, so the next start looks for blob files without their rows.
TEST(StorageApp, AStopWhoseHandlerOutlivedTheWaitLeavesNoMark)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    await(app->start());
    // The fresh folder looked through, so that a stop would now leave the mark.
    ASSERT_TRUE(waitForBackground(*app));
    const crypto::Ed25519KeyPair key = pairedDevice(*app, "dev-1");

    std::atomic<bool> held{true};
    app->db().setLogFlushForTesting([&](int fd) {
        while (held)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ::fdatasync(fd) == 0 ? 0 : errno;
    });
    const int port = app->port();
    std::thread client([&] {
        const test::SigningClient me(port, key, "dev-1");
        test::SignedRequest req;
        req.method = "PUT";
        req.body = "held by the disk";
        req.target = "/hvn/blob/dev-1/" + crypto::Sha256::hex(QByteArray::fromStdString(req.body));
        try {
            test::exchangeOnce(port, me.build(req));
        } catch (const std::exception &) {
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return app->server().handlersInFlight() > 0; }, std::chrono::seconds(30)));
    app->setHandlerWaitForTesting(std::chrono::milliseconds(100));
    // The disk lets go only after the stop has stopped waiting.
    QTimer::singleShot(1000, [&] { held = false; });
    await(app->shutdown());
    client.join();
    app.reset();
    EXPECT_FALSE(QFile::exists(tmp.path() + "/.clean-stop"));
}

namespace {
QString placeBlobFile(const QString &folder, const std::string &user, const std::string &hash, const QByteArray &bytes = "abc")
{
    const QString path = folder + "/users/" + QString::fromStdString(user) + "/blobs/" + QString::fromStdString(hash.substr(0, 2))
                         + "/" + QString::fromStdString(hash.substr(2, 2)) + "/" + QString::fromStdString(hash);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}
}  // namespace

// Leftovers of a crash: blob files whose rows were never written (never acknowledged) are
// removed after the node listens, in the background, and only when the last stop did not
// finish; files with rows stay, also one waiting for garbage collection, and so does anything
// that is not a blob file. Spooled upload bodies go at shutdown.
TEST(StorageApp, UnrecordedBlobFilesGoAfterAnUncleanStopOnly)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    const std::string recorded(64, 'a'), released(64, 'b'), orphan(64, 'c');
    {
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        app->db().insertBlob("dev-1", recorded, 3, nowSeconds());
        app->db().insertBlob("dev-1", released, 3, nowSeconds());
        app->db().decrementRef("dev-1", released);
        // A node that listened and looked through its fresh folder stops with the mark.
        await(app->start());
        ASSERT_TRUE(waitForBackground(*app));
        await(app->shutdown());
    }
    const QString mark = tmp.path() + "/.clean-stop";
    EXPECT_TRUE(QFile::exists(mark)) << "a finished stop leaves its mark";
    const QString recordedPath = placeBlobFile(tmp.path(), "dev-1", recorded);
    const QString releasedPath = placeBlobFile(tmp.path(), "dev-1", released);
    const QString orphanPath = placeBlobFile(tmp.path(), "dev-1", orphan);
    const QString stranger = QFileInfo(orphanPath).path() + "/notes.txt";
    QFile(stranger).open(QIODevice::WriteOnly);

    // After a finished stop nothing is looked for.
    {
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        EXPECT_FALSE(QFile::exists(mark)) << "a running node has no mark: a crash leaves none";
        await(app->start());
        ASSERT_TRUE(waitForBackground(*app));
        EXPECT_TRUE(QFile::exists(orphanPath));
        await(app->shutdown());
    }

    // After one that did not finish, they are looked for once the node listens.
    ASSERT_TRUE(QFile::remove(mark));
    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    EXPECT_TRUE(QFile::exists(orphanPath)) << "nothing is walked before the node listens";
    await(app->start());
    ASSERT_TRUE(waitForBackground(*app));
    EXPECT_TRUE(QFile::exists(recordedPath));
    EXPECT_TRUE(QFile::exists(releasedPath));
    EXPECT_FALSE(QFile::exists(orphanPath));
    EXPECT_TRUE(QFile::exists(stranger)) << "only blob files are touched";

    QFile spooled(app->server().spoolFolder() + "/upload.part");
    ASSERT_TRUE(spooled.open(QIODevice::WriteOnly));
    spooled.close();
    await(app->shutdown());
    EXPECT_FALSE(spooled.exists());
    EXPECT_TRUE(QFile::exists(mark));
}

// Uploads committed while the removal of unrecorded files walks the same folders keep their
// files: the walk never sees a committed file without its row.
TEST(StorageApp, UploadsDuringTheRemovalOfUnrecordedFilesKeepTheirFiles)
{
    SecureKeyStore keys = test::sessionKeyStore();
    QTemporaryDir tmp;
    const auto key = crypto::Ed25519KeyPair::generate();
    {
        auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
        app->db().upsertPeer(Peer{"dev-1", test::publicKeyText(key), "phone", nowSeconds(), 0, false});
        await(app->start());
        ASSERT_TRUE(waitForBackground(*app));
        await(app->shutdown());
    }
    // Many unrecorded files, in the folders the uploads below go to, and no mark of a finished stop.
    std::vector<QString> orphans;
    for (int i = 0; i < 12000; ++i) {
        const std::string hash = crypto::Sha256::hex(QByteArray::number(-1 - i));
        orphans.push_back(placeBlobFile(tmp.path(), "dev-1", hash));
    }
    ASSERT_TRUE(QFile::remove(tmp.path() + "/.clean-stop"));

    auto app = await(StorageApp::bootstrap(loopbackConfig(tmp.path()), keys, NodeEnvironment::fromProcess()));
    await(app->start());
    const test::SigningClient phone(app->port(), key, "dev-1");
    std::vector<std::string> uploaded;
    bool walkedMeanwhile = false;
    test::runOffThread([&] {
        for (int i = 0; i < 40; ++i) {
            const std::string body = "upload " + std::to_string(i);
            const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(body));
            const auto r = phone.send({.method = "PUT", .target = "/hvn/blob/dev-1/" + hash, .body = body});
            EXPECT_EQ(r.status, 200) << r.body;
            uploaded.push_back(hash);
        }
    });
    walkedMeanwhile = !app->background().idle();
    ASSERT_TRUE(waitForBackground(*app));
    for (const std::string &hash : uploaded) {
        EXPECT_TRUE(app->blobStore().exists("dev-1", hash)) << hash;
        EXPECT_TRUE(app->db().hasPresentBlob("dev-1", hash));
    }
    EXPECT_TRUE(std::none_of(orphans.begin(), orphans.end(), [](const QString &p) { return QFile::exists(p); }));
    await(app->shutdown());
    if (!walkedMeanwhile)
        std::cout << "note: the walk had ended before the last upload\n";
}
