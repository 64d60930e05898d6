// The storage service as the window drives it: each operation started from QML gets an id and
// ends with its kind and error (operationFinished), and the window's own reads.

#include "services/StorageService.h"
#include "services/LanAddresses.h"
#include "services/StorageServiceTurn.h"

#include "app/StorageApp.h"
#include "pairing/IdentityBackup.h"

#include <QDir>
#include <QPointer>
#include <QUrl>

#include <utility>

namespace nookbox {

// Path and passphrase are taken by value because the coroutine suspends while it waits for its
// turn, and references could dangle by then. A relative path is refused before that wait.
QCoro::Task<std::string> StorageService::exportIdentity(QString path, QByteArray passphrase)
{
    if (!QDir::isAbsolutePath(path))
        throw HvnError("the backup path must be absolute");
    // scrypt runs on the node's executor; the turn keeps the node, and with it those threads,
    // from being replaced until the backup is written.
    auto turn = co_await _takeTurn();
    // Checked only once the turn is held: the node may have gone or been replaced while this call
    // waited.
    if (!_app)
        throw HvnError("no storage node");
    QCoro::Task<std::string> exported =
        identity_backup::exportTo(_keyStore, _app->executor(), QDir::cleanPath(path), std::move(passphrase));
    // Awaited here rather than handed on, so that the turn stays in this coroutine's frame until
    // the export has finished.
    co_return co_await std::move(exported);
}

// Runs the operation as a detached coroutine and returns its id without waiting for the end.
// Whatever std::exception it ends with becomes the error text; an empty text means success. The
// operation's first part, up to its first suspension, runs before this returns.
int StorageService::_startOperation(Operation kind, OperationRun run)
{
    // The counter is shared with _refuseOperation, so started and refused operations never get the
    // same id.
    const int id = ++_nextRunId;
    // The lambda captures nothing and takes everything as parameters, because parameters are
    // copied into the coroutine's frame, while captures would die with the temporary lambda at the
    // end of this statement. The QPointer turns null if the service is destroyed while the
    // operation is suspended.
    [](QPointer<StorageService> self, int id, Operation kind, OperationRun run) -> QCoro::Task<void> {
        QString error;
        try {
            // Called inside the try so that a run which throws before it has a task to return, as
            // changePort's does, is reported like one that fails later.
            QCoro::Task<void> running = run(*self);
            co_await std::move(running);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // Always from the event loop: an operation that ends at once (a refusal) is reported after
        // its id was returned to the caller.
        if (self)
            QMetaObject::invokeMethod(
                self, [self, id, kind, error] {
                    if (self)
                        Q_EMIT self->operationFinished(id, kind, error);
                },
                Qt::QueuedConnection);
    }(QPointer<StorageService>(this), id, kind, std::move(run));
    return id;
}

// Reports input refused before any operation ran in the same way as a failed operation: the caller
// gets an id first and the error follows from the event loop. Qt drops the queued call if the
// service is destroyed before then, so capturing this is enough.
int StorageService::_refuseOperation(Operation kind, const QString &error)
{
    const int id = ++_nextRunId;
    QMetaObject::invokeMethod(
        this, [this, id, kind, error] { Q_EMIT operationFinished(id, kind, error); }, Qt::QueuedConnection);
    return id;
}

namespace {
// Drops the value so that the task fits an OperationRun, which yields nothing. Exceptions still
// pass through to _startOperation.
QCoro::Task<void> withoutResult(QCoro::Task<std::string> task)
{
    co_await std::move(task);
}
QCoro::Task<void> withoutResult(QCoro::Task<StorageApp::Disconnected> task)
{
    co_await std::move(task);
}
}  // namespace

int StorageService::retryInit()
{
    return _startOperation(Operation::Init, [](StorageService &s) { return s.init(); });
}

int StorageService::retryInFolder(const QString &storagePath)
{
    return _startOperation(Operation::RetryWith,
                           [storagePath](StorageService &s) { return s.retryWith(storagePath, 0); });
}

// Text is checked before anything starts: " 8080 " is trimmed and gives 8080, while "80a" fails
// the conversion. The range message is used only for text that did convert.
int StorageService::retryOnPort(const QString &port)
{
    bool ok = false;
    const int value = port.trimmed().toInt(&ok);
    if (!ok || value < kMinPort || value > kMaxPort) {
        const QString why = ok ? QString::fromStdString("port out of range (" + portRangeText() + ")")
                               : QStringLiteral("the port is not a number");
        return _refuseOperation(Operation::RetryWith, why);
    }
    return _startOperation(Operation::RetryWith, [value](StorageService &s) { return s.retryWith(QString(), value); });
}

int StorageService::useFileKeyStore()
{
    return _startOperation(Operation::KeepKeysInFile, [](StorageService &s) { return s.keepKeysInFile(); });
}

int StorageService::beginOnboarding(const QString &storagePath)
{
    return _startOperation(Operation::CompleteOnboarding,
                           [storagePath](StorageService &s) { return s.completeOnboarding(storagePath); });
}

int StorageService::toggleListening()
{
    return _startOperation(Operation::ToggleServer, [](StorageService &s) { return s.toggleServer(); });
}

// Unlike retryOnPort, this parses inside the operation, so text that is not a number comes back as
// the error of a started operation. No range is checked here; the value goes to updatePort as it
// is.
int StorageService::changePort(const QString &port)
{
    return _startOperation(Operation::UpdatePort, [port](StorageService &s) {
        bool ok = false;
        const int value = port.trimmed().toInt(&ok);
        if (!ok)
            throw HvnError("the port is not a number");
        return s.updatePort(value);
    });
}

int StorageService::changeStoragePath(const QString &storagePath)
{
    return _startOperation(Operation::UpdateStoragePath,
                           [storagePath](StorageService &s) { return s.updateStoragePath(storagePath); });
}

int StorageService::moveStorageTo(const QString &storagePath)
{
    return _startOperation(Operation::MoveStoragePath,
                           [storagePath](StorageService &s) { return s.moveStoragePath(storagePath); });
}

int StorageService::resetSetup()
{
    return _startOperation(Operation::ResetOnboarding, [](StorageService &s) { return s.resetOnboarding(); });
}

int StorageService::changeMinimizeToTray(bool on)
{
    return _startOperation(Operation::SetMinimizeToTray, [on](StorageService &s) { return s.setMinimizeToTray(on); });
}

int StorageService::disconnectDevice(const QString &userId, bool wipe)
{
    return _startOperation(Operation::RevokePeer, [userId, wipe](StorageService &s) {
        return withoutResult(s.revokePeer(userId.toStdString(), wipe));
    });
}

int StorageService::backUpKeys(const QString &file, const QString &passphrase)
{
    return _startOperation(Operation::ExportIdentity, [file, passphrase](StorageService &s) {
        const QString path = file.startsWith(u"file:") ? QUrl(file).toLocalFile() : file;
        return withoutResult(s.exportIdentity(path, passphrase.toUtf8()));
    });
}

// Answers directly instead of starting an operation, so there is no id and no signal; a failure
// shows only as an empty string.
QString StorageService::requestPairingCode()
{
    try {
        return QString::fromStdString(issuePairingCode().code);
    } catch (const std::exception &) {
        return {};
    }
}

// Empty when there is no payload to show.
QString StorageService::pairingPayload() const
{
    return QString::fromStdString(pairingPayloadJson().value_or(""));
}

QStringList StorageService::machineAddresses() const
{
    QStringList out;
    for (const std::string &a : reachableAddresses())
        out << QString::fromStdString(a);
    return out;
}

// Built from the same address list as machineAddresses, with the current listening port put into
// each URL.
QStringList StorageService::lanUrls() const
{
    QStringList out;
    for (const std::string &a : reachableAddresses())
        out << lanUrl(QString::fromStdString(a), listenPort());
    return out;
}

}  // namespace nookbox
