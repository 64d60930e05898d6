#pragma once
// DesktopNotifications through the freedesktop notification service on the session bus
// (org.freedesktop.Notifications): Notify with a default action, whose ActionInvoked is the
// click.

#include "platform/DesktopNotifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

class QDBusPendingCallWatcher;

namespace nookbox {

class DBusNotifications : public QObject, public DesktopNotifications {
    Q_OBJECT
public:
    // The session bus by default; a bus that is not connected shows nothing.
    explicit DBusNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~DBusNotifications() override;

    void show(int tag, const QString &title, const QString &body) override;
    void setListener(NotificationListener *listener) override { _listener = listener; }

private Q_SLOTS:
    void _actionInvoked(uint id, const QString &action);
    void _closed(uint id, uint reason);

private:
    void _shown(QDBusPendingCallWatcher *call, int tag);

    QDBusConnection _bus;
    NotificationListener *_listener = nullptr;
    // The tags of the notifications on screen, by the service's ids.
    QHash<uint, int> _tags;
    // A failure is logged once, not with every notification.
    bool _loggedFailure = false;
};

}  // namespace nookbox
