/*
 * Turns tray events into window and server actions. init puts up the icon, tooltip and menu and
 * then registers the controller as the tray's listener, after which clicks arrive through the
 * private onTray handlers. The menu is built from whether the service is running, with _items and
 * _keys as parallel lists through which a clicked id finds its action. dispose, which the
 * destructor also runs, ends the listening and can be called twice.
 */
#include "desktop/TrayController.h"

#include "models/Log.h"
#include "platform/WindowManager.h"
#include "services/StorageService.h"

namespace nookbox {

const QString kTrayIconPath = QStringLiteral(":/qt/qml/Nookbox/Ui/assets/icons/tray.png");
const QString kTrayToolTip = QStringLiteral("nookbox — личное хранилище");
const QString TrayController::kShowLabel = QStringLiteral("Показать окно");
const QString TrayController::kStopLabel = QStringLiteral("Остановить сервер");
const QString TrayController::kStartLabel = QStringLiteral("Запустить сервер");
const QString TrayController::kQuitLabel = QStringLiteral("Выход");

TrayController::TrayController(StorageService &service, SystemTray &tray, WindowManager &window,
                               std::function<void()> onQuit, QObject *parent)
    : QObject(parent), _service(service), _tray(tray), _window(window), _onQuit(std::move(onQuit))
{
}

TrayController::~TrayController() { dispose(); }

QCoro::Task<void> TrayController::init()
{
    _tray.setIcon(kTrayIconPath);
    _tray.setToolTip(kTrayToolTip);
    _rebuildMenu();
    // The menu is in place by now, so the first click that arrives finds _items filled.
    _tray.setListener(this);
    _listening = true;
    _initialized = true;
    co_return;
}

QCoro::Task<void> TrayController::syncMenu()
{
    if (_initialized)
        _rebuildMenu();
    co_return;
}

QCoro::Task<void> TrayController::showWindow()
{
    _window.show();
    _window.focus();
    co_return;
}

QCoro::Task<void> TrayController::hideWindow()
{
    _window.hide();
    co_return;
}

void TrayController::dispose()
{
    if (_listening) {
        _tray.setListener(nullptr);
        _listening = false;
    }
}

void TrayController::_rebuildMenu()
{
    const bool running = _service.running();
    _items = {
        {.id = _nextItemId++, .label = kShowLabel},
        {.id = _nextItemId++, .label = running ? kStopLabel : kStartLabel},
        {.id = _nextItemId++, .label = {}, .separator = true},
        {.id = _nextItemId++, .label = kQuitLabel},
    };
    // One key per item, matched by index. The separator's entry only keeps the indexes aligned;
    // clicks on separators are skipped before the key is read.
    _keys = {Key::show, Key::toggle, Key::quit, Key::quit};
    _tray.setContextMenu(_items);
}

void TrayController::onTrayIconMouseDown() { showWindow(); }

void TrayController::onTrayIconRightMouseDown() { _tray.popUpContextMenu(); }

void TrayController::onTrayMenuItemClick(int itemId)
{
    // If a rebuild replaced ids 1 to 4 with 5 to 8, a late click on 2 matches nothing and the loop
    // ends without an action.
    for (std::size_t i = 0; i < _items.size(); ++i) {
        if (_items[i].id != itemId || _items[i].separator)
            continue;
        switch (_keys[i]) {
        case Key::show:
            showWindow();
            return;
        case Key::toggle:
            _toggle();
            return;
        case Key::quit:
            if (_onQuit)
                _onQuit();
            return;
        }
    }
}

QCoro::Task<void> TrayController::_toggle()
{
    // The controller can be destroyed while the toggle is awaited. The pointer then turns null,
    // and it is checked before any member is used again.
    QPointer<TrayController> self(this);
    QString error;
    try {
        co_await _service.toggleServer();
    } catch (const std::exception &e) {
        error = QString::fromStdString(e.what());
        qCWarning(logDesktop, "tray: %s", e.what());
    }
    if (!self)
        co_return;
    co_await syncMenu();
    Q_EMIT toggleFinished(error);
}

}  // namespace nookbox
