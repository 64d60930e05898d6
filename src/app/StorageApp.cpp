#include "app/StorageApp.h"

#include "app/BackgroundSteps.h"
#include "app/DevicePresence.h"
#include "app/ReachChannel.h"

#include "crypto/Crypto.h"
#include "crypto/ThreadState.h"
#include "models/Env.h"
#include "models/Log.h"
#include "platform/Executor.h"
#include "pairing/PairingManager.h"
#include "pairing/StorageKeys.h"
#include "storage/BlobGcRunner.h"
#include "storage/BlobStore.h"
#include "storage/FolderLock.h"
#include "storage/MetaDb.h"
#include "storage/NodeFolder.h"
#include "storage/SecureKeyStore.h"
#include "storage/SharedFolder.h"
#include "storage/StorageSpace.h"
#include "storage/UnrecordedBlobSweep.h"
#include "transport/BlobEndpoints.h"
#include "transport/FileEndpoints.h"
#include "transport/HvnServer.h"
#include "transport/PairingEndpoints.h"
#include "transport/SignatureVerifier.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

namespace nookbox {

namespace {

void removeStaleTemporaryFiles(const QString &folder)
{
    QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(name);
}

}

// The parts of a node that request handlers still use after the node object is gone: released
// (in the node's own order) once the last handler has finished.
class KeptParts : public QObject {
public:
    template <class... Parts>
    explicit KeptParts(Parts &&...parts)
    {
        (_parts.push_back(std::shared_ptr<void>(std::move(parts))), ...);
    }
    ~KeptParts() override
    {
        while (!_parts.empty())
            _parts.pop_back();
    }

private:
    std::vector<std::shared_ptr<void>> _parts;
};

StorageApp::StorageApp() = default;

StorageApp::~StorageApp()
{
    if (_background)
        _background->clear();
    // Handlers that outlive the node (kept below) no longer report to its presence record.
    if (_server)
        _server->setSignedRequestHandler({});
    if (!_server || _server->handlersInFlight() == 0)
        return;
    HvnServer *server = _server.get();
    auto *kept = new KeptParts(std::move(_executor), std::move(_lock), std::move(_space), std::move(_keys), std::move(_db),
                               std::move(_blobStore), std::move(_sharedFolder), std::move(_pairing), std::move(_server),
                               std::move(_blobEndpoints), std::move(_pairingEndpoints), std::move(_fileEndpoints),
                               std::move(_gc));
    server->whenHandlersDone([kept] { kept->deleteLater(); });
}

QCoro::Task<std::unique_ptr<StorageApp>> StorageApp::bootstrap(StorageConfig config, SecureKeyStore &keyStore,
                                                               NodeEnvironment environment)
{
    std::unique_ptr<StorageApp> app(new StorageApp());
    app->_config = std::move(config);
    app->_environment = std::move(environment);
    const QString folder = QString::fromStdString(app->_config.storagePath);
    const NodeFolder layout(folder);

    // One node per folder, decided before anything in it is opened.
    app->_lock = std::make_unique<FolderLock>(folder);
    // The executor's threads start as work arrives; the crypto library's state on each goes
    // with the thread.
    app->_executor = std::make_unique<Executor>(Executor::Limits{.threadExit = &crypto::releaseThreadState});
    co_await keyStore.ensureInitialized();
    // A folder whose database another key store encrypted: going on would start a new identity
    // with no devices and hide the data. Refused before anything is created.
    const QString encrypted = layout.encryptedDatabase();
    if (QFileInfo::exists(encrypted) && !(co_await keyStore.hasMetaDbKey())) {
        throw HvnError(FailureKind::databaseKeyMismatch, "the database " + encrypted.toStdString() + " was encrypted with a key that "
                       + keyStore.describe().toStdString()
                       + " does not hold; start the node with the key store that opened it (the system key store, "
                         "or --key-store file)");
    }
    app->_keys = co_await StorageKeys::loadOrCreate(keyStore, folder);
    std::optional<QByteArray> dbKey = co_await keyStore.loadOrCreateMetaDbKey();
    try {
        app->_db = co_await MetaDb::open(folder, std::move(dbKey), *app->_executor);
    } catch (const crypto::CryptoError &) {
        throw HvnError(FailureKind::databaseKeyMismatch, "the database key in " + keyStore.describe().toStdString() + " does not open "
                       + encrypted.toStdString() + " (was the keyring reset, or is this folder from another account?)");
    }
    app->_space = std::make_unique<StorageSpace>(folder, app->_environment.diskReserveBytes);
    // A stop on a full disk may give up the reserve file so that the database can be encrypted.
    app->_db->setRoomMaker([space = app->_space.get()] { return space->releaseReserveFile(); });
    app->_blobStore = std::make_unique<BlobStore>(folder, *app->_executor);
    // Whatever a cut left in the spool is stale (invariant 8 of NodeFolder.h).
    removeStaleTemporaryFiles(app->_blobStore->tmpDir());
    // Without the mark of a finished stop, blob files may lie there without their rows: they are
    // looked for after the node listens. The mark goes now, so that a crash of this run is seen
    // (invariant 11 of NodeFolder.h).
    app->_unrecordedFilesPossible = !QFile::remove(layout.cleanStopMark());
    app->_background = std::make_unique<BackgroundSteps>();
    app->_pairing = std::make_unique<PairingManager>(*app->_db, app->_keys->publicKeyString());
    app->_server = std::make_unique<HvnServer>(app->_config, *app->_db, *app->_executor,
                                               std::make_unique<SignatureVerifier>(kClockSkewSeconds));
    app->_presence = std::make_unique<DevicePresence>(*app->_db);
    app->_server->setSignedRequestHandler([presence = app->_presence.get()](const std::string &nodeId) {
        presence->seen(nodeId);
    });
    app->_server->setStorageSpace(app->_space.get());
    app->_blobEndpoints = std::make_unique<BlobEndpoints>(*app->_server, *app->_db, *app->_blobStore);
    app->_blobEndpoints->setStorageSpace(app->_space.get());
    app->_pairingEndpoints =
        std::make_unique<PairingEndpoints>(*app->_server, *app->_db, *app->_pairing);
    // Callbacks of parts that can outlive the node reach it through a guarded pointer.
    app->_pairingEndpoints->setPairedHandler(
        [self = QPointer<StorageApp>(app.get())](const std::string &code, const std::string &nodeId, const std::string &name) {
            if (self)
                Q_EMIT self->devicePaired(QString::fromStdString(code), QString::fromStdString(nodeId),
                                          QString::fromStdString(name));
        });
    app->_pairingEndpoints->setShutOutHandler([self = QPointer<StorageApp>(app.get())] {
        if (self)
            Q_EMIT self->pairingShutOut();
    });
    app->_pairingEndpoints->setPeersChangedHandler([self = QPointer<StorageApp>(app.get())] {
        if (self)
            Q_EMIT self->changed();
    });
    app->_sharedFolder = std::make_unique<SharedFolder>(folder, *app->_executor);
    app->_fileEndpoints = std::make_unique<FileEndpoints>(*app->_server, *app->_sharedFolder);
    app->_gc = std::make_unique<BlobGcRunner>(*app->_db, *app->_blobStore, app->_environment.gcTtlDays);
    app->_gc->setStorageSpace(app->_space.get());
    // Relayed requests reach the server inside the process, with every check a direct one has.
    auto localConnection = [self = QPointer<StorageApp>(app.get())] {
        return self && self->_server ? self->_server->openLocalConnection() : -1;
    };
    app->_reachChannels = makeReachChannels(app->_environment, *app->_keys, app->_config.bindHost, localConnection,
                                              *app->_executor);
    for (const auto &channel : app->_reachChannels) {
        channel->setChangedHandler([self = QPointer<StorageApp>(app.get())] {
            if (self)
                Q_EMIT self->changed();
        });
    }
    co_return app;
}

int StorageApp::port() const
{
    return _server ? _server->port() : _config.port;
}

QCoro::Task<void> StorageApp::start()
{
    _server->start();
    _listening = true;
    Q_EMIT changed();
    _queueStartJobs();
    _startGcScheduler();
    // A channel that fails only says why; the node serves on.
    for (const auto &channel : _reachChannels)
        co_await channel->start(_server->port());
}

const ReachChannel *StorageApp::reachChannel(std::string_view name) const
{
    for (const auto &channel : _reachChannels)
        if (channel->name() == name)
            return channel.get();
    return nullptr;
}

void StorageApp::_queueStartJobs()
{
    // The room that lets deletions be recorded on a full disk, made once the node listens.
    if (!_background->has(QStringLiteral("keeping space in reserve"))) {
        _background->add(
            QStringLiteral("keeping space in reserve"),
            [this] {
                _space->keepReserveFile();
                return false;
            },
            [](bool) {});
    }
    if (_db->figuresPending() && !_background->has(QStringLiteral("counting usage figures"))) {
        auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        _background->add(
            QStringLiteral("counting usage figures"), [this] { return _db->rebuildFiguresStep(); },
            [this, started](bool ok) {
                if (ok && !_db->figuresPending())
                    qCInfo(logStorage, "usage figures counted in %.1f s",
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - *started).count());
            });
    }
    if (_unrecordedFilesPossible && !_background->has(QStringLiteral("removing unrecorded blob files"))) {
        auto sweep = std::make_shared<UnrecordedBlobSweep>(*_blobStore, *_db);
        _background->add(
            QStringLiteral("removing unrecorded blob files"), [sweep] { return sweep->step(); },
            [this, sweep](bool ok) {
                if (!ok)
                    return;  // stopped before the end: the next start looks again
                _unrecordedFilesPossible = false;
                // Said only when there was something to remove: a fresh folder is looked at too.
                if (sweep->removed() > 0)
                    qCInfo(logStorage, "the last stop did not finish: removed %d blob file(s) without a record in %.1f s",
                           sweep->removed(), sweep->seconds());
            });
    }
}

void StorageApp::_runGcPass()
{
    // A pass runs in steps in the background; a tick that comes while one is still under way
    // leaves it to finish. A failed pass is logged; the next tick simply tries again.
    if (_gc->passRunning())
        return;
    try {
        _gc->beginPass();
    } catch (const std::exception &e) {
        qCWarning(logStorage, "garbage collection pass failed: %s", e.what());
        return;
    }
    _background->add(
        QStringLiteral("garbage collection pass"),
        [this] {
            try {
                return _gc->passStep();
            } catch (...) {
                // Rows of the failed step may be gone while their files stay.
                _unrecordedFilesPossible = true;
                throw;
            }
        },
        [this, started = std::chrono::steady_clock::now()](bool ok) {
            if (ok && _gc->passRemoved() > 0)
                qCInfo(logStorage, "garbage collection removed %lld blob(s) in %.1f s",
                       static_cast<long long>(_gc->passRemoved()),
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        });
}

void StorageApp::_startGcScheduler()
{
    if (_environment.gcOnStart)
        _runGcPass();
    const std::int64_t hours = _environment.gcIntervalHours;
    if (hours <= 0)
        return;
    _gcTimer = std::make_unique<QTimer>();
    _gcTimer->setTimerType(Qt::VeryCoarseTimer);
    // A QTimer interval is an int of milliseconds (at most ~596 hours): longer periods tick
    // hourly and count the hours down.
    if (hours <= std::numeric_limits<int>::max() / 3'600'000) {
        _gcTimer->setInterval(static_cast<int>(hours * 3'600'000));
        QObject::connect(_gcTimer.get(), &QTimer::timeout, [this] { _runGcPass(); });
    } else {
        _gcTimer->setInterval(3'600'000);
        QObject::connect(_gcTimer.get(), &QTimer::timeout, [this, hours, left = hours]() mutable {
            if (--left > 0)
                return;
            left = hours;
            _runGcPass();
        });
    }
    _gcTimer->start();
}

QCoro::Task<void> StorageApp::stopListening()
{
    _gcTimer.reset();
    if (_background)
        _background->clear();
    Q_EMIT changed();
    for (const auto &channel : _reachChannels)
        co_await channel->stop();
    if (_server) {
        _server->stop();
        // Handlers that began before the stop finish with the database still open: an upload
        // whose file is in place gets its row.
        co_await _server->waitForHandlers(_handlerWait);
    }
    if (_listening) {
        _listening = false;
        Q_EMIT changed();
    }
}

QCoro::Task<StorageApp::Disconnected> StorageApp::disconnectDevice(std::string userId, bool wipe)
{
    Disconnected outcome;
    // The revocation, the removal of the blob rows and the audit row are one commit, made before
    // any file is removed: a crash leaves nothing done, or a revoked device whose remaining files
    // the next wipe removes. A device revoked before (a wipe cut short) is not revoked or audited
    // again.
    const std::vector<Peer> peers = _db->listPeers();
    // A wipe is how space comes back: on a full disk it may give up the reserve to be recorded.
    if (std::any_of(peers.begin(), peers.end(), [&](const Peer &p) { return p.userUuid == userId; })) {
        _space->withRoom([&] {
            MetaDb::Transaction tx(*_db);
            _db->revokePeer(userId);
            if (wipe)
                _db->deleteUserBlobs(userId);
            _db->appendAudit(AuditOp::revoke, AuditResult::ok, userId, nowSeconds(), wipe ? "ui+wipe" : "ui");
            tx.commit();
        });
    } else if (wipe) {
        _space->withRoom([&] { _db->deleteUserBlobs(userId); });
    }
    // On disk before any file goes and before the caller is told.
    QCoro::Task<void> flushed = _db->durable();
    co_await std::move(flushed);
    // An id the blob store cannot address (with "." or ":") never had a blob folder.
    if (wipe && BlobStore::isValidUserId(userId)) {
        // Until the folder is gone its files have no rows.
        const bool before = _unrecordedFilesPossible;
        _unrecordedFilesPossible = true;
        auto removal = _blobStore->deleteUserData(userId);
        outcome.removedBlobs = co_await std::move(removal);
        _unrecordedFilesPossible = before;
    }
    outcome.keptSharedFiles = _sharedFolder->countFiles(userId);
    qCInfo(logPairing, "disconnected device %s%s", userId.c_str(), wipe ? " and deleted its blobs" : "");
    co_return outcome;
}

std::optional<std::int64_t> StorageApp::lastSeen(const Peer &peer) const
{
    return _presence ? _presence->lastSeen(peer.userUuid, peer.lastSeen) : peer.lastSeen;
}

bool StorageApp::hasBlobsLeft(const std::string &userId) const
{
    return _blobStore->hasUserData(userId);
}

QCoro::Task<void> StorageApp::setPeerQuota(std::string userId, std::int64_t quotaBytes)
{
    if (quotaBytes < 0)
        throw HvnError("quota must not be negative");
    _db->setPeerQuota(userId, quotaBytes);
    QCoro::Task<void> flushed = _db->durable();
    co_await std::move(flushed);
}

QCoro::Task<void> StorageApp::shutdown()
{
    if (_closed)
        co_return;
    co_await stopListening();
    _closed = true;
    // No handler runs any more (or the wait for them is over): spooled upload bodies are not
    // left for the next start to find. A handler that outlived the wait may still put a blob
    // file in place after the database closed, without its row: no mark then, so the next start
    // sweeps.
    if (_server && _server->handlersInFlight() > 0)
        _unrecordedFilesPossible = true;
    else if (_server)
        removeStaleTemporaryFiles(_server->spoolFolder());
    if (_db) {
        if (_presence)
            _presence->flush();
        co_await _db->close();
        // The mark of a finished stop: invariant 11 of NodeFolder.h.
        if (!_unrecordedFilesPossible) {
            QFile mark(NodeFolder(QString::fromStdString(_config.storagePath)).cleanStopMark());
            if (!mark.open(QIODevice::WriteOnly))
                qCWarning(logStorage, "cannot leave the mark of a finished stop: %s", qUtf8Printable(mark.errorString()));
        }
    }
}

}  // namespace nookbox
