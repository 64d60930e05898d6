#pragma once
// Messages that the desktop shows outside the application's window (a bubble or a banner that
// goes away by itself), and the click on one of them.

#include <QString>

namespace nookbox {

class NotificationListener {
public:
    virtual ~NotificationListener() = default;
    // The user clicked the notification shown with this tag.
    virtual void onNotificationClicked(int tag) = 0;
};

class DesktopNotifications {
public:
    virtual ~DesktopNotifications() = default;
    // Shows a notification; tag comes back with its click. Never throws: a desktop without a
    // notification service shows nothing.
    virtual void show(int tag, const QString &title, const QString &body) = 0;
    // nullptr stops the events.
    virtual void setListener(NotificationListener *listener) = 0;
};

}  // namespace nookbox
