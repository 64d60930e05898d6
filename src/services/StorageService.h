#pragma once
// The one object through which every front-end drives the node: the desktop window and tray,
// the headless runner and the control CLI. It owns the current node, loads and saves the app
// settings, runs the first-run setup, starts, stops and rebuilds the node, offers pairing
// codes and answers questions about devices, usage and history.
//
// Lives on the event-loop thread. Every change a front-end shows is announced with changed().
// Operations that change the node or the settings are serialised: one that is called while
// another runs waits for its turn instead of interleaving with it.

#include "app/StorageApp.h"
#include "storage/FolderMove.h"
#include "models/Config.h"
#include "models/Errors.h"
#include "models/Records.h"
#include "platform/UserFolders.h"
#include "services/AppSettings.h"
#include "storage/MetaDb.h"
#include "storage/StorageSpace.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QStringList>
#include <QVariantList>

#include <QCoroTask>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nookbox {

class Executor;

class Preferences;
class SecureKeyStore;

class StorageService : public QObject {
    Q_OBJECT
    // "loading", "onboarding", "ready" or "error".
    Q_PROPERTY(QString phase READ phaseName NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // The error phase in the user's language: what happened and what to do ("errorText"), and
    // what the error screen offers for it ("errorAction": "useFileKeyStore", "chooseFolder",
    // "choosePort" or empty). errorMessage keeps the node's English text for bug reports.
    Q_PROPERTY(QString errorKind READ errorKind NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString errorAction READ errorAction NOTIFY changed)
    // This installation can move its keys to a file of the user's own (it keeps them in the
    // desktop's key store now).
    Q_PROPERTY(bool canUseFileKeyStore READ canUseFileKeyStore NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool hasNode READ hasNode NOTIFY changed)
    Q_PROPERTY(int listenPort READ listenPort NOTIFY changed)
    // The ports the node may be moved to, and the one it starts on when none is chosen.
    Q_PROPERTY(int minPort READ minPort CONSTANT)
    Q_PROPERTY(int maxPort READ maxPort CONSTANT)
    Q_PROPERTY(int defaultPort READ defaultPort CONSTANT)
    Q_PROPERTY(QString fingerprint READ fingerprintText NOTIFY changed)
    Q_PROPERTY(QString storagePubkey READ storagePubkeyText NOTIFY changed)
    Q_PROPERTY(QString storagePath READ storagePathText NOTIFY changed)
    Q_PROPERTY(QString pairCode READ pairCodeText NOTIFY pairCodeChanged)
    Q_PROPERTY(qint64 pairCodeExpiresAt READ pairCodeExpiresAt NOTIFY pairCodeChanged)
    // The device that paired with the code on offer (its name, else its id), shown in the code's
    // place until the next code; empty otherwise.
    Q_PROPERTY(QString pairedDevice READ pairedDevice NOTIFY pairCodeChanged)
    // globalUsage, as last read (at most kChangeDelayMs after a change).
    Q_PROPERTY(qint64 usedBytes READ usedBytes NOTIFY usageChanged)
    Q_PROPERTY(qint64 usedFiles READ usedFiles NOTIFY usageChanged)
    // The free space of the storage folder's file system, read with the usage; -1 when unknown.
    Q_PROPERTY(qint64 freeBytes READ freeBytes NOTIFY usageChanged)
    // Free space is short: below kLowSpaceBytes or below kLowSpacePercent of the file system.
    Q_PROPERTY(bool lowOnSpace READ lowOnSpace NOTIFY usageChanged)
    // Free space is below the room uploads must leave: new uploads are refused.
    Q_PROPERTY(bool diskFull READ diskFull NOTIFY usageChanged)
    Q_PROPERTY(bool onboarded READ onboarded NOTIFY changed)
    Q_PROPERTY(int settingsPort READ settingsPort NOTIFY changed)
    Q_PROPERTY(bool minimizeToTray READ minimizeToTray NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Why the last port or folder change did not take, and what runs instead; empty after the
    // next action.
    Q_PROPERTY(QString changeError READ changeError NOTIFY changed)
    // A move of the node's data to another folder is under way (moveStoragePath), and how far.
    Q_PROPERTY(bool moving READ moving NOTIFY moveProgressChanged)
    Q_PROPERTY(qint64 moveBytesDone READ moveBytesDone NOTIFY moveProgressChanged)
    Q_PROPERTY(qint64 moveBytesTotal READ moveBytesTotal NOTIFY moveProgressChanged)

public:
    static constexpr int kOnboardingPort = kDefaultPort;

    struct Options {
        // Where the node listens; all IPv4 interfaces by default.
        std::string bindHost = kDefaultBindHost;
        // The port of a first-run setup.
        int onboardingPort = kOnboardingPort;
        // What every node takes from the process environment (read once by the host).
        NodeEnvironment environment{};
        // Where the default storage folder lies; the platform's standard folders when absent.
        // Must outlive the service.
        const UserFolders *userFolders = nullptr;
        // Moves this installation's keys to a file of the user's own from now on (saved, and the
        // key store in use switched); returns where the file is. Absent where there is no such
        // choice (the keys are already in a file). Throws when it cannot.
        std::function<QString()> useFileKeyStore{};
        // Before a node is assembled on a folder: finds the key store that holds the folder's key
        // (it may switch the store in use). Throws when the stores disagree.
        std::function<QCoro::Task<void>(QString storageFolder)> findKeyStore{};
    };

    // prefs and keyStore must outlive the service.
    StorageService(Preferences &prefs, SecureKeyStore &keyStore, Options options, QObject *parent = nullptr);
    StorageService(Preferences &prefs, SecureKeyStore &keyStore);
    ~StorageService() override;

    // --- state ---
    StorageUiPhase phase() const { return _phase; }
    QString phaseName() const { return QString::fromLatin1(toString(_phase)); }
    QString errorMessage() const { return _errorMessage ? QString::fromStdString(*_errorMessage) : QString(); }
    FailureKind failureKind() const { return _errorKind; }
    // The port the failed start tried.
    int failedPort() const { return _failedPort; }
    QString errorKind() const { return QString::fromLatin1(toString(_errorKind)); }
    QString errorText() const;
    QString errorAction() const;
    bool canUseFileKeyStore() const { return bool(_options.useFileKeyStore); }
    bool running() const { return _running; }
    // The node's port is bound right now (also during a start that has not finished, while
    // the reach channels come up).
    bool listening() const { return _app && _app->isListening(); }
    bool hasNode() const { return _app != nullptr; }
    StorageApp *app() const { return _app.get(); }
    const AppSettings &settings() const { return _settings; }
    const std::optional<PairCode> &currentPairCode() const { return _pairCode; }
    // With a node: the bound port while listening, else the configured one; else the saved one.
    int listenPort() const;
    static int minPort() { return kMinPort; }
    static int maxPort() { return kMaxPort; }
    static int defaultPort() { return kDefaultPort; }
    std::optional<std::string> fingerprint() const;
    std::optional<std::string> storagePubkey() const;
    // The pin of the node's TLS key (StorageApp::tlsSpkiSha256); absent without a node.
    std::optional<std::string> tlsSpkiSha256() const;
    // The node's folder, else the saved one (absent before the first setup).
    std::optional<std::string> storagePathInEffect() const;
    // Every reach channel, by id, as it stands (all off without a node); a change is announced
    // with changed().
    std::array<ReachReport, kReachChannelCount> reachReports() const;
    // Whether the node's reach channel of that name is up (false without a node).
    bool reachActive(std::string_view name) const;
    bool busy() const { return _serving != _nextTicket; }
    QString changeError() const { return _changeError; }
    QString pairedDevice() const { return _pairedDevice; }
    bool moving() const { return _moving; }
    qint64 moveBytesDone() const { return _moveFigures.bytesDone; }
    qint64 moveBytesTotal() const { return _moveFigures.bytesTotal; }

    // --- operations (the number of changed() notifications each makes is given) ---
    // Loads the settings and, when configured, assembles and starts the node. Errors become the
    // error phase. One notification.
    QCoro::Task<void> init();
    // The first-run setup with the chosen folder. Errors become the error phase. Two.
    QCoro::Task<void> completeOnboarding(QString storagePath);
    // From the error phase: starts on another folder or port (empty / 0: the failed start's), saved
    // only once the node runs; a folder it made is removed again when the start fails. Errors
    // become the error phase. Two.
    QCoro::Task<void> retryWith(QString storagePath, int port);
    // Keeps the keys in a file of the user's own from now on, then tries the failed start again
    // (retryWith). Errors become the error phase. Two.
    QCoro::Task<void> keepKeysInFile();
    // A node for this run only, on a folder and port that are not saved (headless --storage,
    // --port). Errors become the error phase. One.
    QCoro::Task<void> startUnsaved(QString storagePath, int port);
    // Stops listening when running, else starts; nothing without a node. One (also after a start
    // error, which reaches the caller and leaves changeError).
    QCoro::Task<void> toggleServer();
    // Stops listening (the code on offer is dropped). None.
    QCoro::Task<void> stopServer();
    // Starts or stops listening as asked, in its turn (so after an operation that is still
    // starting the node); nothing without a node or when already so. One when it changes.
    QCoro::Task<void> setListening(bool on);
    // Shuts the node down (database closed and encrypted) and drops it. None.
    QCoro::Task<void> shutdownGracefully();
    // A new six-digit code valid for 300 s, kept as the code on offer. HvnError without a node
    // or while not listening ("the server is not running"). One.
    PairCode issuePairingCode();
    // Drops the code on offer once its expiry has come (now: Unix seconds, the clock when
    // absent). One, only then.
    void clearExpiredPairCode(std::optional<std::int64_t> now = std::nullopt);
    // The pairing payload for the code on offer; absent when none. Without lanAddresses, the
    // machine's own.
    std::optional<std::string> pairingPayloadJson(std::optional<std::vector<std::string>> lanAddresses = {}) const;
    // Disconnects a device (optionally deleting its blobs; its shared files stay), audited.
    // Nothing without a node. HvnError "unknown device: ID" (nothing written) for an id that is
    // not a paired, unrevoked device, unless a wipe of it was cut short: wiping again removes
    // what is left. One.
    QCoro::Task<StorageApp::Disconnected> revokePeer(std::string userId, bool wipe);
    // "port out of range" (HvnError) below 1024 or above 65535, nothing changed. Else the node
    // is rebuilt on the folder in effect and the new port, which is saved once the node runs
    // there. A port another program holds is refused before the node is touched; a rebuild that
    // fails puts the node back on the previous port (listening or not, as before) and leaves the
    // saved settings alone. Failures reach the caller and leave changeError. One.
    QCoro::Task<void> updatePort(int port);
    // The same for a folder (created with missing parents; removed again when the change fails
    // and it is still empty). One.
    QCoro::Task<void> updateStoragePath(QString storagePath);
    // Moves the node's data to storagePath (missing, empty, or what a move cut short left there;
    // created with missing parents) and the node with it: the node stops (its database encrypted
    // at rest), its data is linked or copied there durably (progress in moveBytesDone), the
    // folder is saved in the settings, the node starts there (listening as before), and the old
    // folder's entries go. Until the settings name the new folder the old one is the node's: a
    // failure or a cut leaves the node on it, as it was. HvnError for the folder in effect, one
    // inside it or around it, or a folder holding anything else. Failures reach the caller and
    // leave changeError. One, and moveProgressChanged as it goes.
    QCoro::Task<void> moveStoragePath(QString storagePath);
    // Stops and drops the node, clears the settings, back to onboarding; data kept. One.
    QCoro::Task<void> resetOnboarding();
    // One.
    QCoro::Task<void> setMinimizeToTray(bool on);
    // Seals the node's identity seed and database key with the passphrase into the file at path
    // (absolute; mode 0600, never half-written) and returns the identity's fingerprint. With that
    // file and its passphrase the node can be moved to another account or computer and keep its
    // devices (`nookbox import-identity`). HvnError without a node (its executor runs scrypt, in
    // this operation's turn), for a passphrase checkPassphrase refuses, a key store without a
    // complete identity (insecure key mode has none) or a file that cannot be written. None.
    QCoro::Task<std::string> exportIdentity(QString path, QByteArray passphrase);
    // Shuts the node down without waiting for it; no notification afterwards.
    void dispose();

    // The device's quota in bytes (0: none). HvnError without a node, for a negative quota or a
    // device that is not paired.
    QCoro::Task<void> setPeerQuota(std::string userId, std::int64_t quotaBytes);

    // The operations the window starts, named by operationFinished: one for each operation above
    // that an invokable below starts.
    enum class Operation {
        Init,
        RetryWith,
        KeepKeysInFile,
        CompleteOnboarding,
        ToggleServer,
        UpdatePort,
        UpdateStoragePath,
        MoveStoragePath,
        ResetOnboarding,
        SetMinimizeToTray,
        RevokePeer,
        ExportIdentity,
    };
    Q_ENUM(Operation)

    // --- for QML: each starts its operation and returns the id operationFinished reports, with
    // the operation's kind ---
    Q_INVOKABLE int retryInit();
    Q_INVOKABLE int retryInFolder(const QString &storagePath);
    // A port typed by the user: anything but a whole number from 1024 to 65535 is an error.
    Q_INVOKABLE int retryOnPort(const QString &port);
    Q_INVOKABLE int useFileKeyStore();
    Q_INVOKABLE int beginOnboarding(const QString &storagePath);
    Q_INVOKABLE int toggleListening();
    // The port as typed (a text that is not a number is refused).
    Q_INVOKABLE int changePort(const QString &port);
    Q_INVOKABLE int changeStoragePath(const QString &storagePath);
    Q_INVOKABLE int moveStorageTo(const QString &storagePath);
    Q_INVOKABLE int resetSetup();
    Q_INVOKABLE int changeMinimizeToTray(bool on);
    Q_INVOKABLE int disconnectDevice(const QString &userId, bool wipe);
    // The key backup at the path (or file URL) a save dialog gave, sealed with the passphrase.
    Q_INVOKABLE int backUpKeys(const QString &file, const QString &passphrase);
    // issuePairingCode for QML: the code's six digits, or empty without a node.
    Q_INVOKABLE QString requestPairingCode();
    Q_INVOKABLE void clearExpiredCode() { clearExpiredPairCode(); }
    // The payload for the code on offer with the machine's addresses; empty when none.
    Q_INVOKABLE QString pairingPayload() const;
    Q_INVOKABLE QString defaultFolder() const;
    // The addresses devices can reach the node at (reachableAddresses), for the LAN line and the
    // pairing payload alike.
    Q_INVOKABLE QStringList machineAddresses() const;
    // The same as URLs on the node's port: "http://192.168.1.5:7345", "http://[fd00::2]:7345".
    Q_INVOKABLE QStringList lanUrls() const;
    qint64 usedBytes() const { return _usage.first; }
    qint64 usedFiles() const { return _usage.second; }
    qint64 freeBytes() const { return _space ? _space->freeBytes : -1; }
    bool lowOnSpace() const;
    bool diskFull() const { return _full; }
    static constexpr std::int64_t kLowSpaceBytes = 1024ll * 1024 * 1024;
    static constexpr std::int64_t kLowSpacePercent = 5;
    // The storage folder's file system now (one statvfs); nullopt without a node.
    std::optional<StorageSpace::Figures> spaceFigures() const;
    // How long a change of the node's data (a request, a pairing, a collection) waits before it
    // is announced, so that a burst of requests is announced once.
    static constexpr int kChangeDelayMs = 200;

    // --- reads (empty or zero without a node) ---
    struct PeerReport {
        Peer peer;
        std::int64_t usedBytes = 0;
        std::int64_t usedFiles = 0;
        std::optional<std::int64_t> lastAccess;
        // When its last signed request arrived; absent before the first.
        std::optional<std::int64_t> lastSeen;
    };
    // listPeers with each device's usage and last access.
    std::vector<PeerReport> peerReports() const;
    std::vector<Peer> listPeers() const;
    // A paired device, or (orItsBlobs) one whose blobs are still here after it was disconnected
    // (a wipe that was cut short). False without a node.
    bool knowsDevice(const std::string &userId, bool orItsBlobs) const;
    // The newest 200 entries, or those the query asks for; none without a node.
    std::vector<AuditEntry> listAudit(const MetaDb::AuditQuery &query = {}) const;
    std::pair<std::int64_t, std::int64_t> globalUsage() const;
    std::pair<std::int64_t, std::int64_t> peerUsage(const std::string &userId) const;
    std::optional<std::int64_t> peerLastAccess(const std::string &userId) const;

    // The per-user application-support folder joined with "nookbox/data".
    static QString defaultStoragePath(const UserFolders &folders = StandardUserFolders());
    // The addresses devices can reach the node at (services/LanAddresses.h): the machine's that
    // its bind address serves, or with a node bound to one address only that one (none for loopback).
    std::vector<std::string> reachableAddresses() const;

Q_SIGNALS:
    // The state: phase, node, listening, port, reach channels, settings.
    void changed();
    void busyChanged();
    void moveProgressChanged();
    // The node's data, announced at most every kChangeDelayMs: the paired devices or their
    // usage and last access; the total usage; the history.
    void devicesChanged();
    void usageChanged();
    void historyChanged();
    // The code on offer was issued, replaced or dropped.
    void pairCodeChanged();
    // A device paired (its name, else its id), with the code on offer or another one.
    void devicePaired(const QString &device);
    // Too many wrong pairing codes shut out a source address; once per code window.
    void pairingShutOut();
    // A node has been assembled and is about to start listening (its folder is known, its
    // port not yet bound).
    void nodeAssembled(nookbox::StorageApp *app);
    // An operation ended and the next may take its turn (internal).
    void turnEnded();
    // An operation started for QML has ended; error is empty when it succeeded. For init
    // and completeOnboarding, errors show in the phase instead and error stays empty.
    void operationFinished(int id, nookbox::StorageService::Operation operation, const QString &error);

private:
    class Turn;
    // Waits until every operation called earlier has finished.
    QCoro::Task<std::unique_ptr<Turn>> _takeTurn();
    void _endTurn();
    // beforeStart runs once the node is assembled, right before it binds its port (where a change
    // is saved, so that the saved settings are in place when the node is seen listening).
    QCoro::Task<void> _bootstrapAndStart(std::string storagePath, int port, std::function<void()> beforeStart = {});
    // Puts the saved settings back as they were.
    void _restoreSettings(const AppSettings &previous);
    QCoro::Task<void> _dropNode();
    QCoro::Task<void> _startListening();
    // Stops listening when running and drops the code on offer.
    QCoro::Task<void> _stopListening();
    // A folder made absolute and created with missing parents, with the folders that had to be
    // made, innermost first.
    struct CreatedFolder {
        QString path;
        std::vector<QString> made;
        // Removes what was made while it is still empty.
        void removeIfEmpty() const;
    };
    // HvnError when it cannot be created.
    static CreatedFolder _createFolder(const QString &path);
    // After a move of the data failed: the node back on its folder as it was, and changeError.
    QCoro::Task<void> _restartAfterFailedMove(std::string from, int port, bool wasRunning, QString to);
    // After a move took: the node on the new folder; the failure's text, empty when it runs.
    QCoro::Task<std::string> _startAfterMove(std::string folder, int port, bool wasRunning);
    // Under the caller's turn: starts the node on the folder (made when missing) and port, and
    // saves both (a first run marked done) once it runs. A failure becomes the error phase and
    // leaves no node, no saved change and no folder this made.
    QCoro::Task<void> _startAndSave(QString storagePath, int port);
    // Rebuilds the node on path and port; when that fails, rebuilds it on the previous ones,
    // keeps failureText as changeError and throws the failure.
    QCoro::Task<void> _changeOrRestore(std::string path, int port, std::string previousPath, int previousPort,
                                       QString failureText, std::function<void()> beforeStart);
    void _notify();
    void _fail(const std::exception &e, const QString &folder, int port);
    // HvnError (portInUse) when another program listens on the port (0: any port, never held).
    void _refuseHeldPort(int port) const;
    // The reason a bind to the port would fail because another program holds it; none otherwise.
    static std::optional<std::string> portTaken(const std::string &bindHost, int port);
    void _setPairCode(std::optional<PairCode> code);
    // Collects what the node's data changed (MetaDb::Change bits) and announces it shortly.
    void _dataChanged(unsigned changes);
    void _announceDataChanges();

    QString fingerprintText() const { return QString::fromStdString(fingerprint().value_or("")); }
    QString storagePubkeyText() const { return QString::fromStdString(storagePubkey().value_or("")); }
    QString storagePathText() const { return QString::fromStdString(storagePathInEffect().value_or("")); }
    QString pairCodeText() const { return _pairCode ? QString::fromStdString(_pairCode->code) : QString(); }
    qint64 pairCodeExpiresAt() const { return _pairCode ? _pairCode->expiresAt : 0; }
    bool onboarded() const { return _settings.onboarded; }
    int settingsPort() const { return _settings.port; }
    bool minimizeToTray() const { return _settings.minimizeToTray; }

    Preferences &_prefs;
    SecureKeyStore &_keyStore;
    Options _options;
    StorageUiPhase _phase = StorageUiPhase::loading;
    std::optional<std::string> _errorMessage;
    FailureKind _errorKind = FailureKind::other;
    // Where the failed start ran, for the text: its folder and port.
    QString _failedFolder;
    int _failedPort = 0;
    AppSettings _settings;
    std::unique_ptr<StorageApp> _app;
    std::optional<PairCode> _pairCode;
    bool _running = false;
    bool _disposed = false;
    std::pair<std::int64_t, std::int64_t> _usage{0, 0};
    std::optional<StorageSpace::Figures> _space;
    bool _full = false;
    QString _changeError;
    QString _pairedDevice;
    bool _moving = false;
    MoveFigures _moveFigures;
    // Where a move of the data runs (made at the first).
    std::unique_ptr<Executor> _moveExecutor;
    unsigned _pendingChanges = 0;
    QTimer _changeTimer;
    QTimer _codeExpiry;
    // Turns of the serialised operations: the one being served, and the next to hand out.
    std::uint64_t _serving = 0;
    std::uint64_t _nextTicket = 0;
    // Starts an operation of the window: its end, with the error's text (empty on success), is
    // reported by operationFinished with the id returned here and the kind, always from the event
    // loop. The operation may throw before its first suspension; that is its error too.
    using OperationRun = std::function<QCoro::Task<void>(StorageService &service)>;
    int _startOperation(Operation kind, OperationRun run);
    // An operation that could not start: its refusal reported as its end.
    int _refuseOperation(Operation kind, const QString &error);
    int _nextRunId = 0;
};

}  // namespace nookbox
