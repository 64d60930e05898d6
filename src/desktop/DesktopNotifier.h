#pragma once
// What needs the user while the window is out of sight (closed to the tray or minimised),
// told as a desktop notification: a device paired, pairing refused after too many wrong codes,
// the disk nearly full or full, the node stopped by an error. Each cause is told once until it
// changes: every pairing is a cause of its own, a disk that stays full is not, a disk that was
// full, then not, then full again is told twice. A click brings the window up on the page the
// notification is about.

#include "platform/DesktopNotifications.h"

#include <QObject>
#include <QString>

#include <functional>

namespace nookbox {

class StorageService;

class DesktopNotifier : public QObject, private NotificationListener {
    Q_OBJECT
public:
    // The pages a click opens, by their index in the main window's navigation.
    enum class Page { overview = 0, devices = 1 };

    static const QString kPairedTitle;
    static const QString kShutOutTitle;
    static const QString kShutOutBody;
    static const QString kDiskLowTitle;
    static const QString kDiskLowBody;  // %1: the free space
    static const QString kDiskFullTitle;
    static const QString kDiskFullBody;
    static const QString kStoppedTitle;

    // service and notifications are not owned and must outlive the notifier. windowHidden tells
    // whether the window is out of sight now; showPage brings it up on a page.
    DesktopNotifier(StorageService &service, DesktopNotifications &notifications, std::function<bool()> windowHidden,
                    std::function<void(Page)> showPage, QObject *parent = nullptr);
    ~DesktopNotifier() override;

private:
    enum Tag { pairedTag = 1, shutOutTag, diskLowTag, diskFullTag, stoppedTag };
    enum class Space { roomy, low, full };

    void _post(Tag tag, const QString &title, const QString &body);
    void _usageChanged();
    void _stateChanged();
    void onNotificationClicked(int tag) override;

    StorageService &_service;
    DesktopNotifications &_notifications;
    std::function<bool()> _windowHidden;
    std::function<void(Page)> _showPage;
    Space _space = Space::roomy;
    bool _failed = false;
};

}  // namespace nookbox
