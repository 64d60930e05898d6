#include "desktop/StorageAppEntry.h"

#include "desktop/TrayController.h"
#include "models/Log.h"
#include "platform/SystemTray.h"
#include "services/StorageService.h"

#include <QPointer>

namespace nookbox {

StorageAppEntry::StorageAppEntry(StorageService &service, SystemTray &tray, WindowManager &window,
                                 std::function<void(int)> exit, QObject *parent)
    : QObject(parent), _service(service), _systemTray(tray), _window(window), _exit(std::move(exit))
{
}

StorageAppEntry::~StorageAppEntry() { dispose(); }

void StorageAppEntry::start()
{
    connect(&_service, &StorageService::changed, this, &StorageAppEntry::_onServiceChanged);
    _init();
    _window.setListener(this);
    _window.setPreventClose(true);
}

QCoro::Task<void> StorageAppEntry::_init()
{
    QPointer<StorageAppEntry> self(this);
    co_await _service.init();
    if (self)
        co_await _maybeInitTray();
}

QCoro::Task<void> StorageAppEntry::_maybeInitTray()
{
    if (_service.phase() != StorageUiPhase::ready || _tray || _disposed)
        co_return;
    // Recorded before its initialisation is awaited, so it is never made twice.
    _tray = std::make_unique<TrayController>(_service, _systemTray, _window, [this] { quitApp(); });
    Q_EMIT trayChanged();
    try {
        co_await _tray->init();
    } catch (const std::exception &e) {
        qCWarning(logDesktop, "tray icon: %s", e.what());
    }
}

void StorageAppEntry::_onServiceChanged()
{
    // The window shows a failed start in Russian; the log keeps the node's own words.
    const bool failed = _service.phase() == StorageUiPhase::error;
    if (failed && !_loggedFailure)
        qCWarning(logDesktop, "the node did not start (%s): %s", qUtf8Printable(_service.errorKind()),
                  qUtf8Printable(_service.errorMessage()));
    _loggedFailure = failed;
    if (_tray)
        _tray->syncMenu();
    if (_service.phase() == StorageUiPhase::ready && !_tray)
        _maybeInitTray();
}

void StorageAppEntry::onWindowClose()
{
    // Before the first ready node (onboarding, a failed start) there is no tray icon to bring a
    // hidden window back: the close button quits then.
    if (_service.settings().minimizeToTray && _tray) {
        // A desktop without a tray would leave a hidden window with no way back: the taskbar
        // keeps it reachable.
        if (_systemTray.isAvailable()) {
            _tray->hideWindow();
        } else {
            _window.minimize();
            Q_EMIT minimizedForWantOfTray();
        }
        return;
    }
    quitApp();
}

void StorageAppEntry::quitApp()
{
    if (_quitting)
        return;
    _quitting = true;
    _quitApp();
}

QCoro::Task<void> StorageAppEntry::_quitApp()
{
    try {
        co_await _service.shutdownGracefully();
    } catch (const std::exception &e) {
        // The process ends in any case; the database stays as the failed close left it.
        qCWarning(logDesktop, "shutdown: %s", e.what());
    }
    if (_exit)
        _exit(0);
}

void StorageAppEntry::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    disconnect(&_service, nullptr, this, nullptr);
    if (_tray)
        _tray->dispose();
    _window.setListener(nullptr);
    _window.setPreventClose(false);
    _service.dispose();
}

}  // namespace nookbox
