#pragma once
// One storage node: assembled from a configuration, started and stopped, shut down at the end.

#include "app/NodeEnvironment.h"
#include "app/ReachChannel.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "models/Records.h"

#include <QCoroTask>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nookbox {

class DevicePresence;

class Executor;
class FolderLock;
class MetaDb;
class SecureKeyStore;
class StorageKeys;
class HvnServer;
class BlobEndpoints;
class PairingEndpoints;
class FileEndpoints;
class SharedFolder;
class BlobStore;
class BlobGcRunner;
class StorageSpace;
class PairingManager;

class BackgroundSteps;

class StorageApp : public QObject {
    Q_OBJECT
public:
    // Key store, identity, database (decrypted), server: an assembled node, not yet listening.
    // The key store must outlive the node; the environment is what the host read at its start.
    static QCoro::Task<std::unique_ptr<StorageApp>> bootstrap(StorageConfig config, SecureKeyStore &keyStore,
                                                              NodeEnvironment environment = {});
    ~StorageApp() override;

    // Binds the HTTP API, then brings up the reach channels; fails only when the server cannot
    // start. changed() is emitted as soon as the port is bound, before the reach channels.
    QCoro::Task<void> start();
    // Stops what start started, then waits (at most kHandlerWait) for request handlers that are
    // still running; the node can be started again.
    QCoro::Task<void> stopListening();
    // stopListening, then checkpoint, close and encrypt the database. Not usable afterwards.
    QCoro::Task<void> shutdown();

    // How long stopping waits for request handlers that began before the stop (a signature
    // check, the flush and rename of an upload) to finish with the database still open. A
    // handler that takes longer finds the database closed; the node's parts stay alive until it
    // has finished, even when the node object is gone.
    static constexpr std::chrono::seconds kHandlerWait{30};
    // Another wait than kHandlerWait, for tests of a handler that outlives it.
    void setHandlerWaitForTesting(std::chrono::milliseconds wait) { _handlerWait = wait; }

    // Work that grows with the data runs after the node listens, in short steps (usage figures
    // of an older folder, blob files a crash left unrecorded, collection passes). Idle when none
    // is left; becameIdle() of the returned object tells when.
    BackgroundSteps &background() { return *_background; }

    // The threads that work of this node leaves the event loop for.
    Executor &executor() { return *_executor; }
    const StorageConfig &config() const { return _config; }
    const NodeEnvironment &environment() const { return _environment; }
    StorageKeys &keys() { return *_keys; }
    MetaDb &db() { return *_db; }
    HvnServer &server() { return *_server; }
    BlobStore &blobStore() { return *_blobStore; }
    PairingManager &pairing() { return *_pairing; }
    BlobGcRunner &gc() { return *_gc; }
    // The storage folder's file system: free space, the room uploads leave, the reserve file.
    StorageSpace &space() { return *_space; }
    // The periodic garbage-collection timer while listening (none when passes are switched off).
    const QTimer *gcTimer() const { return _gcTimer.get(); }
    bool isListening() const { return _listening; }
    int port() const;

    // The ways devices find or reach the node (LAN advertisement, relay, registry), each at its
    // id, in the order they start; each is started with listening and stopped with it.
    const ReachChannels &reachChannels() const { return _reachChannels; }
    const ReachChannel &reachChannel(ReachChannelId id) const { return *_reachChannels[std::size_t(id)]; }
    // The channel of that name; null for a name no channel has.
    const ReachChannel *reachChannel(std::string_view name) const;

Q_SIGNALS:
    // Something a front-end shows changed: listening, one of the reach flags (the LAN
    // advertisement can come and go at any time while listening), or the paired devices (a
    // device paired or revoked itself over the API).
    void changed();
    // A device paired over the API with this code (name: the one it gave, maybe empty).
    void devicePaired(const QString &code, const QString &nodeId, const QString &name);
    // Too many wrong pairing codes shut out a source address, the first of this code window.
    void pairingShutOut();

public:

    struct Disconnected {
        std::int64_t removedBlobs = 0;     // blob files deleted with wipe
        std::int64_t keptSharedFiles = 0;  // the device's shared files, which stay
    };
    // Disconnects a device at the user's request: revoked, and with wipe its blob rows and blob
    // folder are deleted too (its shared files stay). Audited REVOKE "ui" or "ui+wipe". A device
    // id the blob store cannot address has no blob folder: that step is skipped. Errors reach the
    // caller; the steps already done stay done.
    QCoro::Task<Disconnected> disconnectDevice(std::string userId, bool wipe);
    // Blob files of the device are still on disk, as a wipe cut short leaves them: wiping the
    // (already revoked) device again removes them.
    bool hasBlobsLeft(const std::string &userId) const;
    // When the device's last signed request arrived (this run's, else the stored time).
    std::optional<std::int64_t> lastSeen(const Peer &peer) const;
    // The per-device quota in bytes (0: none). HvnError for a device that is not paired.
    // Completes once the new quota is on disk.
    QCoro::Task<void> setPeerQuota(std::string userId, std::int64_t quotaBytes);

private:
    StorageApp();
    // One pass at start when asked for, then a pass every HVN_GC_INTERVAL_HOURS (24 by default).
    void _startGcScheduler();
    void _runGcPass();
    // Queues the background jobs a start needs (figures, the removal of unrecorded files).
    void _queueStartJobs();

    StorageConfig _config;
    NodeEnvironment _environment;
    // The threads the node's work leaves the event loop for: first, so that it goes last.
    std::unique_ptr<Executor> _executor;
    std::unique_ptr<FolderLock> _lock;
    // Before the parts that use it, so that it is gone after them.
    std::unique_ptr<StorageSpace> _space;
    std::unique_ptr<StorageKeys> _keys;
    std::unique_ptr<MetaDb> _db;
    std::unique_ptr<DevicePresence> _presence;
    std::unique_ptr<BlobStore> _blobStore;
    std::unique_ptr<SharedFolder> _sharedFolder;
    std::unique_ptr<PairingManager> _pairing;
    std::unique_ptr<HvnServer> _server;
    std::unique_ptr<BlobEndpoints> _blobEndpoints;
    std::unique_ptr<PairingEndpoints> _pairingEndpoints;
    std::unique_ptr<FileEndpoints> _fileEndpoints;
    std::unique_ptr<BlobGcRunner> _gc;
    ReachChannels _reachChannels;
    std::unique_ptr<QTimer> _gcTimer;
    std::unique_ptr<BackgroundSteps> _background;
    // The last stop did not finish (no mark found at assembly), or something since may have left
    // a blob file without its row: the files are checked at the next start.
    bool _unrecordedFilesPossible = true;
    std::chrono::milliseconds _handlerWait = kHandlerWait;
    bool _listening = false;
    bool _closed = false;
};

}  // namespace nookbox
