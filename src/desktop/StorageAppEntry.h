#pragma once
// The application's root: follows the storage service's phase, brings up the tray icon once the
// node is first ready, decides what the window's close button does, and quits gracefully.

#include "platform/WindowManager.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace nookbox {

class StorageService;
class SystemTray;
class TrayController;

class StorageAppEntry : public QObject, private WindowListener {
    Q_OBJECT
    Q_PROPERTY(bool hasTray READ hasTray NOTIFY trayChanged)

public:
    // service, tray and window are not owned and must outlive the entry. exit ends the process
    // with the status given (after a graceful shutdown).
    StorageAppEntry(StorageService &service, SystemTray &tray, WindowManager &window, std::function<void(int)> exit,
                    QObject *parent = nullptr);
    ~StorageAppEntry() override;

    StorageService &service() const { return _service; }
    TrayController *tray() const { return _tray.get(); }
    bool hasTray() const { return _tray != nullptr; }

    // Subscribes to the service, starts its init (without waiting) and intercepts the window's
    // close button.
    void start();
    // Shuts the node down gracefully, then ends the process with status 0.
    Q_INVOKABLE void quitApp();
    // Unsubscribes, disposes the tray controller, stops listening to the window and disposes
    // the service.
    void dispose();

    // The close button (also reachable from tests).
    void onWindowClose() override;

Q_SIGNALS:
    void trayChanged();
    // The window went to the taskbar instead of the tray, because the desktop shows no tray.
    void minimizedForWantOfTray();

private:
    QCoro::Task<void> _init();
    QCoro::Task<void> _maybeInitTray();
    void _onServiceChanged();
    QCoro::Task<void> _quitApp();

    StorageService &_service;
    SystemTray &_systemTray;
    WindowManager &_window;
    std::function<void(int)> _exit;
    std::unique_ptr<TrayController> _tray;
    bool _quitting = false;
    // A failed start was logged; the next one is logged again once the node left the error phase.
    bool _loggedFailure = false;
    bool _disposed = false;
};

}  // namespace nookbox
