/*
 * Sends notifications to the desktop's notification service and turns clicks on them back into the
 * caller's tags. show issues an asynchronous Notify; the reply brings the service's id, which
 * _shown files with the tag. A later ActionInvoked signal looks up that id and tells the listener,
 * and NotificationClosed drops the entry. A failed call is logged and leaves no entry behind.
 */
#include "platform/qt/DBusNotifications.h"

#include "models/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <utility>

namespace nookbox {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The action a click on the notification's body invokes.
const QString kDefaultAction = QStringLiteral("default");
// Only marked for translation here; the lookup happens in show, so the label follows the
// translators installed at that time.
const char *const kOpenLabel = QT_TRANSLATE_NOOP("DBusNotifications", "Открыть");
const QString kAppName = QStringLiteral("nookbox");
}  // namespace

DBusNotifications::DBusNotifications(QDBusConnection bus, QObject *parent) : QObject(parent), _bus(std::move(bus))
{
    // Without a bus there is nothing to subscribe to; show checks the connection again for itself.
    if (!_bus.isConnected())
        return;
    // The service sends these to every client; the ids tell ours apart.
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(_actionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(_closed(uint, uint)));
}

DBusNotifications::~DBusNotifications() = default;

void DBusNotifications::show(int tag, const QString &title, const QString &body)
{
    if (!_bus.isConnected()) {
        if (!std::exchange(_loggedFailure, true))
            qCInfo(logDesktop, "no session bus: desktop notifications are not shown");
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The desktop file names the application and its icon where the service looks them up.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kAppName}};
    // Notify has a fixed signature, so the integer types are spelled out. The 0 asks for a new
    // notification instead of replacing one, the action list alternates key and label, and -1
    // leaves the display time to the service.
    call << kAppName << uint(0) << kAppName << title << body << QStringList{kDefaultAction, QCoreApplication::translate("DBusNotifications", kOpenLabel)} << hints
         << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, tag](QDBusPendingCallWatcher *w) { _shown(w, tag); });
}

void DBusNotifications::_shown(QDBusPendingCallWatcher *call, int tag)
{
    // Deferred because this runs inside the watcher's own finished signal.
    call->deleteLater();
    const QDBusPendingReply<uint> reply = *call;
    if (reply.isError()) {
        if (!std::exchange(_loggedFailure, true))
            qCWarning(logDesktop, "desktop notification not shown: %s", qUtf8Printable(reply.error().message()));
        return;
    }
    // A success re-arms the log, so a failure after a working spell is reported again.
    _loggedFailure = false;
    _tags.insert(reply.value(), tag);
}

void DBusNotifications::_actionInvoked(uint id, const QString &action)
{
    // Ids of other programs' notifications are not in the map and end here, as do actions other
    // than the default one.
    const auto it = _tags.constFind(id);
    if (it == _tags.cend() || action != kDefaultAction)
        return;
    const int tag = *it;
    if (_listener)
        _listener->onNotificationClicked(tag);
}

// Clicking does not remove the entry; it goes when the service reports the notification closed,
// whatever the reason.
void DBusNotifications::_closed(uint id, uint) { _tags.remove(id); }

}  // namespace nookbox
