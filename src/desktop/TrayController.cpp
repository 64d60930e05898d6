/*
 * Connects a tray icon to the window, the storage service and a quit callback. init() fills the
 * tray and then registers this object as its listener; from there clicks arrive in the onTray
 * handlers, and a menu choice is looked up in _items and acted on by the key at the same index in
 * _keys. The menu reflects the service's state only at the moment it is built, so syncMenu() must
 * follow a change of that state.
 */
#include "desktop/TrayController.h"

#include "models/Log.h"
#include "platform/WindowManager.h"
#include "services/StorageService.h"

#include <QCoreApplication>

namespace nookbox {

const QString kTrayIconPath = QStringLiteral(":/qt/qml/Nookbox/Ui/assets/icons/tray.png");
// These are only marked for translation: they are set before main() runs, when no translator is
// installed yet, so text() translates them at each use.
const char *const kTrayToolTip = QT_TRANSLATE_NOOP("TrayController", "nookbox — личное хранилище");
const char *const TrayController::kShowLabel = QT_TRANSLATE_NOOP("TrayController", "Показать окно");
const char *const TrayController::kStopLabel = QT_TRANSLATE_NOOP("TrayController", "Остановить сервер");
const char *const TrayController::kStartLabel = QT_TRANSLATE_NOOP("TrayController", "Запустить сервер");
const char *const TrayController::kQuitLabel = QT_TRANSLATE_NOOP("TrayController", "Выход");

namespace {
QString text(const char *source) { return QCoreApplication::translate("TrayController", source); }
}  // namespace

TrayController::TrayController(StorageService &service, SystemTray &tray, WindowManager &window,
                               std::function<void()> onQuit, QObject *parent)
    : QObject(parent), _service(service), _tray(tray), _window(window), _onQuit(std::move(onQuit))
{
}

TrayController::~TrayController() { dispose(); }

QCoro::Task<void> TrayController::init()
{
    // The menu is built before the listener is set, so the first click already finds its item.
    _tray.setIcon(kTrayIconPath);
    _tray.setToolTip(text(kTrayToolTip));
    _rebuildMenu();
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
    // The destructor calls this again after an explicit dispose; the flag keeps the second call
    // from removing a listener set by someone else since.
    if (_listening) {
        _tray.setListener(nullptr);
        _listening = false;
    }
}

void TrayController::_rebuildMenu()
{
    const bool running = _service.running();
    _items = {
        {.id = _nextItemId++, .label = text(kShowLabel)},
        {.id = _nextItemId++, .label = text(running ? kStopLabel : kStartLabel)},
        {.id = _nextItemId++, .label = {}, .separator = true},
        {.id = _nextItemId++, .label = text(kQuitLabel)},
    };
    // One key per item, in the same order; the separator's entry is a filler that the click
    // handler skips.
    _keys = {Key::show, Key::toggle, Key::quit, Key::quit};
    _tray.setContextMenu(_items);
}

void TrayController::onTrayIconMouseDown() { showWindow(); }

void TrayController::onTrayIconRightMouseDown() { _tray.popUpContextMenu(); }

void TrayController::onTrayMenuItemClick(int itemId)
{
    // The first menu has ids 1 to 4, the next 5 to 8: a late click on 2 then matches nothing and
    // is dropped.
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
    // The controller may be destroyed while the service works, so no member is touched after the
    // wait until self is checked.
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
    // Done after a failure too, so the label follows the state the service really ended in.
    co_await syncMenu();
    Q_EMIT toggleFinished(error);
}

}  // namespace nookbox
