#pragma once
// The tray icon and its menu: bring the window back, start or stop the server, quit.

#include "platform/SystemTray.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <vector>

namespace nookbox {

class StorageService;
class WindowManager;

extern const QString kTrayIconPath;
extern const char *const kTrayToolTip;

class TrayController : public QObject, private TrayListener {
    Q_OBJECT
public:
    // Menu texts, as written (Russian); the menu shows their translations.
    static const char *const kShowLabel;
    static const char *const kStopLabel;
    static const char *const kStartLabel;
    static const char *const kQuitLabel;

    // service, tray and window are not owned and must outlive the controller.
    TrayController(StorageService &service, SystemTray &tray, WindowManager &window, std::function<void()> onQuit,
                   QObject *parent = nullptr);
    ~TrayController() override;

    bool initialized() const { return _initialized; }
    // Icon, tooltip and menu; starts listening to the tray.
    QCoro::Task<void> init();
    // Rebuilds the menu once init has completed; nothing before.
    QCoro::Task<void> syncMenu();
    QCoro::Task<void> showWindow();
    QCoro::Task<void> hideWindow();
    // Stops listening to the tray.
    void dispose();

    // The menu installed last (empty before init).
    const std::vector<TrayMenuItem> &menu() const { return _items; }

Q_SIGNALS:
    // A toggle chosen from the menu has finished (its error text, empty on success).
    void toggleFinished(const QString &error);

private:
    enum class Key { show, toggle, quit };
    void _rebuildMenu();

    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(int itemId) override;
    QCoro::Task<void> _toggle();

    StorageService &_service;
    SystemTray &_tray;
    WindowManager &_window;
    std::function<void()> _onQuit;
    bool _initialized = false;
    bool _listening = false;
    std::vector<TrayMenuItem> _items;
    std::vector<Key> _keys;
    // Item ids grow with every rebuild, so a choice from a menu that was replaced meanwhile is
    // recognised and ignored.
    int _nextItemId = 1;
};

}  // namespace nookbox
