#include "platform/backends/QtKeychainStore.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QtGlobal>

#include <qt6keychain/keychain.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#define NOOKBOX_SECRET_SERVICE 1
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#endif

#include <utility>

namespace nookbox {

namespace {

// A job is awaited while it lives on the coroutine frame; QCoro resumes through a queued
// connection, so the job is no longer emitting when the frame lets go of it.
void prepare(QKeychain::Job &job, const QString &key)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
}

// What the user can do about a failed job: a locked keyring, a desktop without a default
// collection to keep entries in, or no key store service at all.
FailureKind jobFailureKind(const QKeychain::Job &job)
{
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
        return FailureKind::keyStoreUnreachable;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return FailureKind::keyStoreLocked;
    default:
        break;
    }
    const QString text = job.errorString();
    if (text.contains(QLatin1String("collection"), Qt::CaseInsensitive))
        return FailureKind::keyStoreNoCollection;
    if (text.contains(QLatin1String("locked"), Qt::CaseInsensitive))
        return FailureKind::keyStoreLocked;
    // No key store service, or whatever else went wrong: the key store cannot be used here as it is.
    return FailureKind::keyStoreUnreachable;
}

KeyStoreError jobError(const char *what, const QString &key, const QKeychain::Job &job)
{
    return KeyStoreError(jobFailureKind(job), QStringLiteral("key store %1 of \"%2\" failed (error %3): %4")
                             .arg(QLatin1String(what), key)
                             .arg(static_cast<int>(job.error()))
                             .arg(job.errorString())
                             .toStdString());
}

#ifdef NOOKBOX_SECRET_SERVICE
// QtKeychain reports an entry in a locked Secret Service collection as "entry not found".
// Taken at its word, a locked keyring would look like a first start and a fresh secret
// would be written over the real one as soon as the user unlocks at the write's prompt.
// The service's SearchItems lists locked items without unlocking them, so ask it.
// Attribute names are those QtKeychain files its entries under.
QCoro::Task<bool> lockedEntryExists(QString service, QString key)
{
    static const bool registered = (qDBusRegisterMetaType<QMap<QString, QString>>(), true);
    Q_UNUSED(registered);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}};
    call << QVariant::fromValue(attributes);
    QDBusPendingCallWatcher watcher(bus.asyncCall(call));
    co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = watcher;
    // No Secret Service answering (another backend): nothing more can be learnt here.
    if (reply.isError())
        co_return false;
    co_return !reply.argumentAt<1>().isEmpty();
}
#endif

}  // namespace

QtKeychainStore::QtKeychainStore(QString service)
    : _service(std::move(service))
{
}

QCoro::Task<void> QtKeychainStore::ensureReady()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    // Without a session bus address libdbus falls back to autolaunching a bus of its own
    // (when a display is set); a keyring daemon activated there is locked and the job never
    // finishes. Refuse early instead of hanging the start.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    const bool userBus = !runtimeDir.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtimeDir) + "/bus").exists();
    if (address.isEmpty() && !userBus)
        throw KeyStoreError(FailureKind::keyStoreUnreachable, "the key store is unreachable: no D-Bus session bus is available");
#endif
    co_return;
}

QCoro::Task<std::optional<QString>> QtKeychainStore::read(QString key)
{
    QKeychain::ReadPasswordJob job(_service);
    prepare(job, key);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    if (job.error() == QKeychain::EntryNotFound) {
#ifdef NOOKBOX_SECRET_SERVICE
        if (co_await lockedEntryExists(_service, key))
            throw KeyStoreError(FailureKind::keyStoreLocked, QStringLiteral("key store read of \"%1\" failed: the keyring holding it is locked (%2)")
                                    .arg(key, job.errorString())
                                    .toStdString());
#endif
        co_return std::nullopt;
    }
    if (job.error() != QKeychain::NoError)
        throw jobError("read", key, job);
    co_return job.textData();
}

QCoro::Task<void> QtKeychainStore::write(QString key, QString value)
{
    QKeychain::WritePasswordJob job(_service);
    prepare(job, key);
    job.setTextData(value);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    if (job.error() != QKeychain::NoError)
        throw jobError("write", key, job);
}

}  // namespace nookbox
