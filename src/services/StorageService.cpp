#include "services/StorageService.h"
#include "services/LanAddresses.h"
#include "services/StorageServiceTurn.h"

#include "app/ReachChannel.h"
#include "app/StorageApp.h"
#include "net/HvnRelayEnvConfig.h"
#include "pairing/PairingManager.h"
#include "pairing/PairingPayload.h"
#include "pairing/StorageKeys.h"
#include "platform/Executor.h"
#include "platform/FileIo.h"
#include "platform/Preferences.h"
#include "services/FailureText.h"
#include "storage/FolderMove.h"
#include "storage/MetaDb.h"
#include "storage/NodeFolder.h"

#include "models/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QPointer>

#include <QCoroSignal>

#include <algorithm>
#include <utility>

namespace nookbox {

StorageService::StorageService(Preferences &prefs, SecureKeyStore &keyStore, Options options, QObject *parent)
    : QObject(parent)
    , _prefs(prefs)
    , _keyStore(keyStore)
    , _options(std::move(options))
{
    // Single shot: _dataChanged() starts the timer for the first change of a batch, and the
    // timeout announces the whole batch.
    _changeTimer.setSingleShot(true);
    _changeTimer.setInterval(kChangeDelayMs);
    connect(&_changeTimer, &QTimer::timeout, this, &StorageService::_announceDataChanges);
    _codeExpiry.setSingleShot(true);
    connect(&_codeExpiry, &QTimer::timeout, this, [this] { clearExpiredPairCode(); });
}

StorageService::StorageService(Preferences &prefs, SecureKeyStore &keyStore)
    : StorageService(prefs, keyStore, Options{})
{
}

StorageService::~StorageService() = default;

// A ticket queue. If _nextTicket and _serving both stand at 5, the caller draws 5 and goes on at
// once; the next one draws 6 and waits until _endTurn() raises _serving to 6. Callers must keep
// the result in a local for the whole operation. Taking a second turn while holding one would wait
// forever.
QCoro::Task<std::unique_ptr<StorageService::Turn>> StorageService::_takeTurn()
{
    // Read before the ticket is drawn, so that busyChanged is emitted on the step from idle to
    // busy and not for callers who join the queue.
    const bool wasBusy = busy();
    const std::uint64_t ticket = _nextTicket++;
    if (!wasBusy)
        Q_EMIT busyChanged();
    QPointer<StorageService> self(this);
    // Each turnEnded wakes all waiters, so every one of them compares its ticket again and all but
    // one go back to waiting.
    while (self && _serving != ticket)
        co_await qCoro(this, &StorageService::turnEnded);
    co_return std::make_unique<Turn>(this);
}

void StorageService::_endTurn()
{
    // Advanced before the signal, because a woken waiter compares its ticket with this value.
    // busy() is asked last, when it can tell whether somebody else is still queued.
    ++_serving;
    Q_EMIT turnEnded();
    if (!busy())
        Q_EMIT busyChanged();
}

void StorageService::_notify()
{
    // After dispose() the screens are not told about changes, though an operation may still be
    // finishing.
    if (!_disposed)
        Q_EMIT changed();
}

void StorageService::_setPairCode(std::optional<PairCode> code)
{
    // Worked out before the move below empties the argument. Two absent codes count as the same,
    // and so do two codes with equal text and expiry.
    const bool same = code.has_value() == _pairCode.has_value()
                      && (!code || (code->code == _pairCode->code && code->expiresAt == _pairCode->expiresAt));
    _pairCode = std::move(code);
    // The code is dropped when it expires, whether or not a screen counts it down.
    _codeExpiry.stop();
    if (_pairCode) {
        // The clamp turns an expiry in the past into 0 and keeps the milliseconds within int: a
        // day gives 86,400,050. With 300 seconds left the timer runs 300,050 ms, and the extra 50
        // ms let the clock reach the expiry second before clearExpiredPairCode() compares.
        const std::int64_t left = std::clamp<std::int64_t>(_pairCode->expiresAt - nowSeconds(), 0, 24 * 3600);
        _codeExpiry.start(int(left * 1000) + 50);
    }
    if (!same && !_disposed)
        Q_EMIT pairCodeChanged();
}

void StorageService::_dataChanged(unsigned changes)
{
    _pendingChanges |= changes;
    // A running timer is not restarted. Otherwise a steady stream of changes would keep pushing
    // the announcement back.
    if (!_changeTimer.isActive())
        _changeTimer.start();
}

void StorageService::_announceDataChanges()
{
    const unsigned changes = std::exchange(_pendingChanges, 0);
    if (_disposed)
        return;
    if (changes & (MetaDb::blobsChanged | MetaDb::peersChanged))
        Q_EMIT devicesChanged();
    bool usage = false;
    if (changes & MetaDb::blobsChanged) {
        const auto now = globalUsage();
        usage = now != _usage;
        _usage = now;
    }
    // Free space moves with every request that writes (a refused one too); the reserve file that
    // a full disk took is made again here, once there is room for it.
    if (_app)
        _app->space().keepReserveFile();
    const auto space = spaceFigures();
    if (space.has_value() != _space.has_value()
        || (space && (space->freeBytes != _space->freeBytes || space->totalBytes != _space->totalBytes)))
        usage = true;
    _space = space;
    const bool full = _app && _space && _space->freeBytes < _app->space().uploadReserve(*_space);
    usage = usage || full != _full;
    _full = full;
    if (usage)
        Q_EMIT usageChanged();
    if (changes & MetaDb::auditChanged)
        Q_EMIT historyChanged();
}

// Undoes a save made by a start that then failed. After a failed first run there is no earlier
// folder to write back, so the settings are cleared and just the tray choice is put back if it
// differs from the default.
void StorageService::_restoreSettings(const AppSettings &previous)
{
    if (previous.isConfigured()) {
        AppSettings::save(_prefs, *previous.storagePath, previous.port);
    } else {
        AppSettings::clear(_prefs);
        if (previous.minimizeToTray != AppSettings{}.minimizeToTray)
            AppSettings::setMinimizeToTray(_prefs, previous.minimizeToTray);
    }
    // Read back from the preferences, so that the copy in memory matches what is stored.
    _settings = AppSettings::load(_prefs);
}

// Records a failed start for the screen. The folder and port serve twice: failureAdvice() names
// them in its text, and retryWith() falls back on them when the user gives no others.
void StorageService::_fail(const std::exception &e, const QString &folder, int port)
{
    _phase = StorageUiPhase::error;
    _errorMessage = e.what();
    _errorKind = failureKindOf(e);
    _failedFolder = folder;
    _failedPort = port;
}

QString StorageService::errorText() const
{
    return _phase == StorageUiPhase::error ? failureAdvice(_errorKind, _failedFolder, _failedPort).text : QString();
}

QString StorageService::errorAction() const
{
    if (_phase != StorageUiPhase::error)
        return {};
    QString action = failureAdvice(_errorKind, _failedFolder, _failedPort).action;
    // Keeps the screen from offering a switch that keepKeysInFile() would refuse.
    if (action == u"useFileKeyStore" && !canUseFileKeyStore())
        action.clear();
    return action;
}

// --- state ---

int StorageService::listenPort() const
{
    // The node's own port comes first, because a node started by startUnsaved() may run on one
    // that was not saved.
    return _app ? _app->port() : _settings.port;
}

std::optional<std::string> StorageService::fingerprint() const
{
    return _app ? std::optional(_app->keys().fingerprint()) : std::nullopt;
}

std::optional<std::string> StorageService::storagePubkey() const
{
    return _app ? std::optional(_app->keys().publicKeyString()) : std::nullopt;
}

std::optional<std::string> StorageService::tlsSpkiSha256() const
{
    return _app ? std::optional(_app->tlsSpkiSha256()) : std::nullopt;
}

std::optional<std::string> StorageService::storagePathInEffect() const
{
    // As with the port, the folder of an existing node takes precedence over the saved one.
    return _app ? std::optional(_app->config().storagePath) : _settings.storagePath;
}

std::array<ReachReport, kReachChannelCount> StorageService::reachReports() const
{
    std::array<ReachReport, kReachChannelCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto id = ReachChannelId(i);
        out[i] = _app ? _app->reachChannel(id).report() : ReachReport{.id = id, .state = ReachState::off, .reason = {}};
    }
    return out;
}

bool StorageService::reachActive(std::string_view name) const
{
    const ReachChannel *channel = _app ? _app->reachChannel(name) : nullptr;
    return channel && channel->active();
}

// --- the node ---

QCoro::Task<void> StorageService::_dropNode()
{
    if (!_app)
        co_return;
    // Moved out before the wait below, so that code running while the node shuts down already sees
    // no node.
    std::unique_ptr<StorageApp> app = std::move(_app);
    _running = false;
    // Detached first, so that writes made during shutdown are not announced. The full set of
    // changes is queued instead, which makes the screens read the now empty state.
    app->db().setChangeHandler({});
    _dataChanged(MetaDb::blobsChanged | MetaDb::peersChanged | MetaDb::auditChanged);
    co_await app->shutdown();
}

QCoro::Task<void> StorageService::_bootstrapAndStart(std::string storagePath, int port, std::function<void()> beforeStart)
{
    co_await _dropNode();
    StorageConfig config;
    config.storagePath = std::move(storagePath);
    config.port = port;
    config.bindHost = _options.bindHost;
    config.version = kSoftwareVersion;
    if (_options.findKeyStore)
        co_await _options.findKeyStore(QString::fromStdString(config.storagePath));
    _app = co_await StorageApp::bootstrap(std::move(config), _keyStore, _options.environment);
    // What the node changes on its own (the LAN advertisement coming and going, a device pairing
    // over the API) is passed on, except while an operation runs: that one notifies at its end.
    connect(_app.get(), &StorageApp::changed, this, [this] {
        if (!busy())
            _notify();
    });
    // The code on screen was used: it is gone, and the device that used it is named instead.
    connect(_app.get(), &StorageApp::devicePaired, this, [this](const QString &code, const QString &nodeId, const QString &name) {
        const QString device = name.isEmpty() ? nodeId : name;
        if (!_disposed)
            Q_EMIT devicePaired(device);
        if (!_pairCode || QString::fromStdString(_pairCode->code) != code)
            return;
        _pairedDevice = device;
        _setPairCode(std::nullopt);  // the node's change of its devices, right after, notifies
    });
    connect(_app.get(), &StorageApp::pairingShutOut, this, [this] {
        if (!_disposed)
            Q_EMIT pairingShutOut();
    });
    // What requests, pairings and collections change in the database is announced, in bursts.
    _app->db().setChangeHandler([self = QPointer<StorageService>(this)](unsigned changes) {
        if (self)
            self->_dataChanged(changes);
    });
    _dataChanged(MetaDb::blobsChanged | MetaDb::peersChanged | MetaDb::auditChanged);
    Q_EMIT nodeAssembled(_app.get());
    if (beforeStart)
        beforeStart();
    co_await _app->start();
    _running = true;
    _setPairCode(std::nullopt);
}

// Starts listening on the node that exists already, so callers check _app first. When start()
// throws, _running stays false.
QCoro::Task<void> StorageService::_startListening()
{
    co_await _app->start();
    _running = true;
    qCInfo(logService, "the server listens on port %d again", _app->port());
}

QCoro::Task<void> StorageService::_stopListening()
{
    // Returning early makes a second stop harmless, and a service without a node is left as it is.
    if (!_app || !_running)
        co_return;
    co_await _app->stopListening();
    _running = false;
    qCInfo(logService, "the server stopped listening on port %d; the node keeps running", _app->port());
    // A code cannot be used while nothing listens.
    _setPairCode(std::nullopt);
}

void StorageService::CreatedFolder::removeIfEmpty() const
{
    if (made.empty())
        return;
    // A start that failed in a folder made for it leaves nothing but the node's own entries there
    // (invariant 1 of NodeFolder.h): its folders go while empty, then its files when nothing else
    // is left. Anything else keeps the folder.
    QDir dir(path);
    NodeFolder::forEachEntry([&](const QString &name, NodeFolder::Kind kind) {
        if (kind == NodeFolder::Kind::folder)
            dir.rmdir(name);  // only when empty
    });
    const QStringList left = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (std::all_of(left.begin(), left.end(),
                    [](const QString &name) { return NodeFolder::entryKind(name) == NodeFolder::Kind::file; })) {
        for (const QString &name : left)
            dir.remove(name);
    }
    // The folder and the parents this call made, innermost first, while each is empty.
    for (const QString &folder : made) {
        if (!QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            break;
        QDir().rmdir(folder);
    }
}

StorageService::CreatedFolder StorageService::_createFolder(const QString &path)
{
    if (path.trimmed().isEmpty())
        throw HvnError("cannot create storage folder: no folder given");
    CreatedFolder out;
    out.path = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    for (QString f = out.path; !f.isEmpty() && !QFileInfo::exists(f);) {
        out.made.push_back(f);
        const QString parent = QFileInfo(f).path();
        if (parent == f)
            break;
        f = parent;
    }
    // Made with their entries on disk before the node keeps anything in them: a folder lost at a
    // power cut would take everything acknowledged in it along.
    const int err = fileio::makeFoldersDurably(QFile::encodeName(out.path).toStdString(), 0777);
    if (err || !QFileInfo(out.path).isDir())
        throw HvnError(err ? failureKindOfErrno(err) : FailureKind::folderMissing,
                       "cannot create storage folder " + out.path.toStdString() + ": "
                           + (err ? fileio::errnoText(err) : std::string("it is not a folder")));
    return out;
}

// The first start of a session. Without a configured folder it leads to onboarding and no node is
// made. A failure is not thrown to the caller but kept by _fail() for the screen.
QCoro::Task<void> StorageService::init()
{
    auto turn = co_await _takeTurn();
    try {
        _settings = AppSettings::load(_prefs);
        if (!_settings.isConfigured()) {
            _phase = StorageUiPhase::onboarding;
        } else {
            co_await _bootstrapAndStart(*_settings.storagePath, _settings.port);
            _phase = StorageUiPhase::ready;
            _errorMessage.reset();
        }
    } catch (const std::exception &e) {
        _fail(e, QString::fromStdString(_settings.storagePath.value_or("")), _settings.port);
    }
    _notify();
}

QCoro::Task<void> StorageService::retryWith(QString storagePath, int port)
{
    auto turn = co_await _takeTurn();
    _settings = AppSettings::load(_prefs);
    // What the failed start used stands for what is not given (a first run has no saved folder).
    if (storagePath.isEmpty())
        storagePath = !_failedFolder.isEmpty() ? _failedFolder : QString::fromStdString(_settings.storagePath.value_or(""));
    // Zero stands for a port not given. The order is the port that failed, then the saved one,
    // then the onboarding port: with a failed port of 9000 and a saved one of 8000, 9000 is tried
    // again.
    if (port == 0)
        port = _failedPort != 0 ? _failedPort : _settings.isConfigured() ? _settings.port : _options.onboardingPort;
    co_await _startAndSave(storagePath, port);
}

QCoro::Task<void> StorageService::keepKeysInFile()
{
    // The callback doubles as the flag: it is set to null after the switch, so a second call ends
    // here.
    if (!_options.useFileKeyStore)
        throw HvnError("the keys are kept in a file already");
    {
        // The inner block ends this turn before retryWith() asks for its own. Held any longer, the
        // two would wait on each other.
        auto turn = co_await _takeTurn();
        // The node is gone before the key store changes under it.
        co_await _dropNode();
        const QString where = _options.useFileKeyStore();
        qCInfo(logService, "the keys are kept in %s from now on", qPrintable(where));
        _options.useFileKeyStore = nullptr;
    }
    // The start that failed, again (a first run's too, which is then complete).
    co_await retryWith(QString(), 0);
}

QCoro::Task<void> StorageService::completeOnboarding(QString storagePath)
{
    auto turn = co_await _takeTurn();
    co_await _startAndSave(storagePath, _options.onboardingPort);
}

// Shared by onboarding and retries; the caller holds the turn. Failures end in the error phase
// instead of an exception, so awaiting this does not tell whether the node runs.
QCoro::Task<void> StorageService::_startAndSave(QString storagePath, int port)
{
    _phase = StorageUiPhase::loading;
    _errorMessage.reset();
    _notify();
    CreatedFolder created;
    bool failed = false;
    // A copy made before the save below can change _settings, for _restoreSettings() to go back
    // to.
    const AppSettings previous = _settings;
    try {
        // A port another program holds fails the start before anything is made or opened.
        _refuseHeldPort(port);
        created = _createFolder(storagePath);
        // Saved (and a first run marked done) as the node starts, and taken back when the start fails.
        co_await _bootstrapAndStart(created.path.toStdString(), port, [&] {
            AppSettings::save(_prefs, created.path.toStdString(), port);
            _settings = AppSettings::load(_prefs);
        });
        _phase = StorageUiPhase::ready;
        qCInfo(logService, "started on %s port %d", qPrintable(created.path), port);
    } catch (const std::exception &e) {
        _fail(e, storagePath, port);
        // C++ does not allow co_await inside a catch block, so the flag carries the failure to the
        // cleanup below.
        failed = true;
        _restoreSettings(previous);
    }
    if (failed) {
        // Nothing of a start that failed is left: no node, and no folder it made.
        co_await _dropNode();
        // After the node is dropped, because its files are among those to be removed.
        created.removeIfEmpty();
    }
    _notify();
}

// Starts on the given folder and port and leaves the preferences as they are. Like init(), it
// records a failure with _fail() and does not throw.
QCoro::Task<void> StorageService::startUnsaved(QString storagePath, int port)
{
    auto turn = co_await _takeTurn();
    CreatedFolder created;
    bool failed = false;
    try {
        _settings = AppSettings::load(_prefs);
        // A port another program holds fails the start before anything is made or opened.
        _refuseHeldPort(port);
        created = _createFolder(storagePath);
        co_await _bootstrapAndStart(created.path.toStdString(), port);
        _phase = StorageUiPhase::ready;
        _errorMessage.reset();
    } catch (const std::exception &e) {
        _fail(e, storagePath, port);
        failed = true;
    }
    // A node whose start failed is left to the caller (the headless runner tells a start that
    // failed from a folder that could not be opened, and shuts the node down itself).
    if (failed && !_app)
        created.removeIfEmpty();
    _notify();
}

QCoro::Task<void> StorageService::toggleServer()
{
    auto turn = co_await _takeTurn();
    _changeError.clear();
    if (!_app)
        co_return;
    if (_running) {
        co_await _stopListening();
    } else {
        // A start that fails says why where the node's state shows, as well as to the caller.
        std::exception_ptr error;
        try {
            co_await _startListening();
        } catch (const std::exception &e) {
            error = std::current_exception();
            const bool inUse = failureKindOf(e) == FailureKind::portInUse;
            _changeError = inUse ? QCoreApplication::translate("StorageService",
                                                               "Порт %1 занят другой программой — сервер не запущен.")
                                       .arg(listenPort())
                                 : QCoreApplication::translate("StorageService", "Сервер не запустился: %1")
                                       .arg(QString::fromUtf8(e.what()));
            qCWarning(logService, "the server did not start: %s", e.what());
        }
        if (error) {
            _notify();
            std::rethrow_exception(error);
        }
    }
    _notify();
}

QCoro::Task<void> StorageService::setListening(bool on)
{
    auto turn = co_await _takeTurn();
    // Asking for the state that already holds does nothing, which makes repeated calls harmless,
    // in contrast to toggleServer().
    if (!_app || on == _running)
        co_return;
    if (on)
        co_await _startListening();
    else
        co_await _stopListening();
    _notify();
}

QCoro::Task<void> StorageService::stopServer()
{
    auto turn = co_await _takeTurn();
    co_await _stopListening();
}

// Waits for the running operation to finish and then for the node to shut down. dispose() is the
// counterpart that waits for neither.
QCoro::Task<void> StorageService::shutdownGracefully()
{
    auto turn = co_await _takeTurn();
    if (_app) {
        std::unique_ptr<StorageApp> app = std::move(_app);
        co_await app->shutdown();
    }
}

// Runs at once, without taking a turn. The name of the last paired device is cleared, as it
// belongs to the previous code, and a new code replaces the one on screen along with its expiry
// timer.
PairCode StorageService::issuePairingCode()
{
    if (!_app)
        throw HvnError("no storage node");
    PairCode code = _app->pairing().issueCode();
    _pairedDevice.clear();
    _setPairCode(code);
    _notify();
    return code;
}

void StorageService::clearExpiredPairCode(std::optional<std::int64_t> now)
{
    // The expiry second itself counts as expired. The timer passes no time and so uses the clock;
    // a caller may pass its own.
    if (_pairCode && now.value_or(nowSeconds()) >= _pairCode->expiresAt) {
        _setPairCode(std::nullopt);
        _notify();
    }
}

// Builds what another device needs for pairing: code, expiry, fingerprint, addresses, port, relay
// and public key. Without a current code there is no payload. Addresses that are passed in replace
// the detected ones, even when the list is empty.
std::optional<std::string> StorageService::pairingPayloadJson(std::optional<std::vector<std::string>> lanAddresses) const
{
    if (!_pairCode)
        return std::nullopt;
    std::optional<HvnRelayReach> relay;
    if (_options.environment.relay)
        relay = _options.environment.relay->relayReach();
    return PairingPayload::encode(_pairCode->code, _pairCode->expiresAt, fingerprint().value_or(""),
                                  lanAddresses ? *lanAddresses : reachableAddresses(), reachActive("mdns"), listenPort(), relay,
                                  storagePubkey().value_or(""));
}

// Disconnects a device and, with wipe, removes its data as well. Without a node it returns an
// empty outcome, while an unknown device is an error.
QCoro::Task<StorageApp::Disconnected> StorageService::revokePeer(std::string userId, bool wipe)
{
    auto turn = co_await _takeTurn();
    if (!_app)
        co_return StorageApp::Disconnected{};
    // A device revoked by a wipe that was cut short (the node stopped midway) can be wiped again
    // to remove what is left.
    if (!knowsDevice(userId, /*orItsBlobs=*/wipe))
        throw HvnError("unknown device: " + userId);
    const StorageApp::Disconnected outcome = co_await _app->disconnectDevice(std::move(userId), wipe);
    _notify();
    co_return outcome;
}

namespace {

// Tries to listen on the port and lets go of it when the probe is destroyed on return. The answer
// holds for that moment, so the real start can still fail on a port that was free here.
std::optional<std::string> portTakenImpl(const std::string &bindHost, int port)
{
    QTcpServer probe;
    QHostAddress address(QString::fromStdString(bindHost));
    // A host that does not parse as an IP address is probed on all IPv4 interfaces.
    if (address.isNull())
        address = QHostAddress(QHostAddress::AnyIPv4);
    if (probe.listen(address, static_cast<quint16>(port)))
        return std::nullopt;
    if (probe.serverError() != QAbstractSocket::AddressInUseError)
        return std::nullopt;  // left to the start itself, which says why
    return "cannot listen on " + bindHost + ":" + std::to_string(port) + ": " + probe.errorString().toStdString();
}

}  // namespace

std::optional<std::string> StorageService::portTaken(const std::string &bindHost, int port)
{
    return portTakenImpl(bindHost, port);
}

void StorageService::_refuseHeldPort(int port) const
{
    // Port 0 asks the system to pick a free one, so there is nothing to probe.
    if (port == 0)
        return;
    if (const auto taken = portTaken(_options.bindHost, port))
        throw HvnError(FailureKind::portInUse, *taken);
}

QCoro::Task<void> StorageService::_changeOrRestore(std::string path, int port, std::string previousPath, int previousPort,
                                                   QString failureText, std::function<void()> beforeStart)
{
    const bool wasRunning = _running;
    std::string failure;
    try {
        co_await _bootstrapAndStart(path, port, std::move(beforeStart));
        co_return;
    } catch (const std::exception &e) {
        failure = e.what();
    }
    // The node goes back to what it ran on before, as it was (listening or not).
    qCWarning(logService, "the change failed, back on %s port %d: %s", previousPath.c_str(), previousPort, failure.c_str());
    try {
        co_await _bootstrapAndStart(previousPath, previousPort);
        if (!wasRunning)
            co_await _stopListening();
        _changeError = failureText;
    } catch (const std::exception &e) {
        _changeError = QCoreApplication::translate("StorageService", "%1 Но и прежний запуск не удался: %2")
                           .arg(failureText, QString::fromUtf8(e.what()));
    }
    throw HvnError(failure);
}

QCoro::Task<void> StorageService::updatePort(int port)
{
    if (port < kMinPort || port > kMaxPort)
        throw HvnError("port out of range (" + portRangeText() + ")");
    auto turn = co_await _takeTurn();
    _changeError.clear();
    const auto path = storagePathInEffect();
    if (!path)
        co_return;
    const int previous = _app ? _app->config().port : _settings.port;
    const AppSettings saved = _settings;
    std::exception_ptr error;
    try {
        // A port another program holds is refused before the running node is touched.
        if (port != listenPort()) {
            if (const auto taken = portTaken(_options.bindHost, port)) {
                _changeError = QCoreApplication::translate(
                                   "StorageService", "Порт %1 занят другой программой — сервер продолжает работать на порту %2")
                                   .arg(port)
                                   .arg(listenPort());
                qCWarning(logService, "port not changed: %s", taken->c_str());
                throw HvnError(FailureKind::portInUse, *taken);
            }
        }
        // Saved as the node starts on it, and taken back when it cannot: a port that does not
        // start is never the saved one.
        co_await _changeOrRestore(*path, port, *path, previous,
                                  QCoreApplication::translate(
                                      "StorageService", "Не удалось перейти на порт %1 — сервер продолжает работать на порту %2.")
                                      .arg(port)
                                      .arg(listenPort()),
                                  [&] {
                                      AppSettings::updatePort(_prefs, port);
                                      _settings = AppSettings::load(_prefs);
                                  });
    } catch (...) {
        error = std::current_exception();
        if (_settings.port != saved.port || _settings.storagePath != saved.storagePath)
            _restoreSettings(saved);
    }
    _notify();
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> StorageService::updateStoragePath(QString storagePath)
{
    auto turn = co_await _takeTurn();
    _changeError.clear();
    const auto previousPath = storagePathInEffect();
    const int port = _app ? _app->config().port : _settings.port;
    const AppSettings saved = _settings;
    std::exception_ptr error;
    CreatedFolder created;
    try {
        created = _createFolder(storagePath);
        const std::string folder = created.path.toStdString();
        const int newPort = _settings.port;
        const auto save = [&] {
            AppSettings::save(_prefs, folder, newPort);
            _settings = AppSettings::load(_prefs);
        };
        if (previousPath && *previousPath != folder) {
            co_await _changeOrRestore(folder, newPort, *previousPath, port,
                                      QCoreApplication::translate(
                                          "StorageService",
                                          "Не удалось открыть папку %1 — хранилище продолжает работать в папке %2.")
                                          .arg(created.path, QString::fromStdString(*previousPath)),
                                      save);
        } else {
            co_await _bootstrapAndStart(folder, newPort, save);
        }
    } catch (...) {
        error = std::current_exception();
        if (_settings.port != saved.port || _settings.storagePath != saved.storagePath || _settings.onboarded != saved.onboarded)
            _restoreSettings(saved);
        created.removeIfEmpty();
    }
    _notify();
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<void> StorageService::moveStoragePath(QString storagePath)
{
    auto turn = co_await _takeTurn();
    _changeError.clear();
    const auto previousPath = storagePathInEffect();
    if (!previousPath)
        throw HvnError("there is no storage folder to move yet");
    if (storagePath.trimmed().isEmpty())
        throw HvnError("cannot move the data: no folder given");
    const QString from = QDir::cleanPath(QString::fromStdString(*previousPath));
    const QString to = QDir::cleanPath(QDir::current().absoluteFilePath(storagePath));
    const auto within = [](const QString &inner, const QString &outer) {
        return inner == outer || inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
    };
    if (to == from)
        throw HvnError("the node keeps its data in " + to.toStdString() + " already");
    if (within(to, from) || within(from, to))
        throw HvnError("cannot move the data into a folder inside it, or around it: " + to.toStdString());
    if (!folder_move::canReceive(to))
        throw HvnError(FailureKind::folderInUse,
                       "cannot move the data to " + to.toStdString() + ": the folder holds something else; choose an empty one");

    const int port = _app ? _app->config().port : _settings.port;
    const bool wasRunning = _running;
    co_await _dropNode();
    _moving = true;
    _moveFigures = {};
    Q_EMIT moveProgressChanged();
    _notify();

    // Threads of its own: the node, whose executor it would be, is stopped meanwhile. Kept for
    // the service's life, so that nothing this coroutine resumes from outlives it.
    if (!_moveExecutor)
        _moveExecutor = std::make_unique<Executor>(Executor::Limits{.cpuThreads = 1, .diskThreads = 1, .threadExit = {}});
    Executor *executor = _moveExecutor.get();
    // The job keeps its failure (and its kind) as its result: a move that fails is an answer to
    // give, not a fault of the job.
    struct Outcome {
        std::string error;
        FailureKind kind = FailureKind::other;
    };
    const QPointer<StorageService> self(this);
    const auto progress = [executor, self](const MoveFigures &figures) {
        executor->post([self, figures] {
            if (self && self->_moving) {
                self->_moveFigures = figures;
                Q_EMIT self->moveProgressChanged();
            }
        });
    };
    // Each job is named before it is awaited (as everywhere else here): g++ 12 destroys the
    // captures of a lambda written inside a co_await expression twice, which here freed the
    // text of both folder names while the coroutine still used them.
    auto copying = executor->run(Executor::Pool::disk, [from, to, progress] {
        Outcome out;
        try {
            folder_move::copyNodeFolder(from, to, progress);
        } catch (const std::exception &e) {
            out.error = e.what();
            out.kind = failureKindOf(e);
            // The old folder was never touched: what the move put in the new one goes.
            folder_move::discardIncomplete(to);
        }
        return out;
    });
    const Outcome copied = co_await copying;
    _moving = false;
    Q_EMIT moveProgressChanged();

    if (!copied.error.empty()) {
        qCWarning(logService, "the data stays in %s: %s", qUtf8Printable(from), copied.error.c_str());
        QCoro::Task<void> back = _restartAfterFailedMove(from.toStdString(), port, wasRunning, to);
        co_await std::move(back);
        _notify();
        if (copied.kind == FailureKind::diskFull)
            throw StorageFullError(copied.error);
        throw HvnError(copied.kind, copied.error);
    }

    // The move takes here: from now on the settings name the new folder (as a change of folder
    // saves it, also after a run on a folder given for that run only).
    AppSettings::save(_prefs, to.toStdString(), _settings.port);
    _settings = AppSettings::load(_prefs);
    QCoro::Task<std::string> started = _startAfterMove(to.toStdString(), port, wasRunning);
    const std::string startError = co_await std::move(started);
    auto removing = executor->run(Executor::Pool::disk, [from] { folder_move::removeMovedEntries(from); });
    co_await removing;
    _notify();
    if (!startError.empty())
        throw HvnError(startError);
}

QCoro::Task<void> StorageService::_restartAfterFailedMove(std::string from, int port, bool wasRunning, QString to)
{
    try {
        co_await _bootstrapAndStart(from, port);
        if (!wasRunning)
            co_await _stopListening();
        _changeError = QCoreApplication::translate(
                           "StorageService", "Не удалось перенести данные в папку %1 — хранилище продолжает работать в папке %2.")
                           .arg(to, QString::fromStdString(from));
    } catch (const std::exception &e) {
        _changeError = QCoreApplication::translate(
                           "StorageService", "Не удалось перенести данные в папку %1, и хранилище не запустилось в папке %2: %3")
                           .arg(to, QString::fromStdString(from), QString::fromUtf8(e.what()));
    }
}

QCoro::Task<std::string> StorageService::_startAfterMove(std::string folder, int port, bool wasRunning)
{
    try {
        co_await _bootstrapAndStart(folder, port);
        if (!wasRunning)
            co_await _stopListening();
    } catch (const std::exception &e) {
        co_return std::string(e.what());
    }
    co_return std::string();
}

QCoro::Task<void> StorageService::resetOnboarding()
{
    auto turn = co_await _takeTurn();
    _changeError.clear();
    // Stopping first also withdraws a pairing code on screen, which _dropNode() does not do. The
    // storage folder itself is not deleted here.
    co_await _stopListening();
    co_await _dropNode();
    AppSettings::clear(_prefs);
    _settings = AppSettings{};
    _phase = StorageUiPhase::onboarding;
    _notify();
}

QCoro::Task<void> StorageService::setMinimizeToTray(bool on)
{
    // Takes a turn although the node is not involved: a running change may still restore its copy
    // of the settings and would overwrite this one.
    auto turn = co_await _takeTurn();
    AppSettings::setMinimizeToTray(_prefs, on);
    _settings = AppSettings::load(_prefs);
    _notify();
}

// For an owner that is going away and cannot wait. It takes no turn, and _disposed is set first so
// that _notify() and the other guarded signals fall silent.
void StorageService::dispose()
{
    _disposed = true;
    if (!_app)
        return;
    // Not awaited: the task runs on (it keeps the node alive) while the caller goes on.
    [](std::unique_ptr<StorageApp> app) -> QCoro::Task<void> {
        try {
            // Nobody awaits this task, so a failure has no one to go to and is dropped.
            co_await app->shutdown();
        } catch (const std::exception &) {
        }
    }(std::move(_app));
    _running = false;
}

QCoro::Task<void> StorageService::setPeerQuota(std::string userId, std::int64_t quotaBytes)
{
    if (!_app)
        throw HvnError("no storage node");
    QCoro::Task<void> saved = _app->setPeerQuota(std::move(userId), quotaBytes);
    co_await std::move(saved);
    _notify();
}

}  // namespace nookbox
