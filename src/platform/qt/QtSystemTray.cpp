#include "platform/qt/QtSystemTray.h"

#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace nookbox {

QtSystemTray::QtSystemTray(QObject *parent) : QObject(parent), _icon(new QSystemTrayIcon(this))
{
    connect(_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!_listener)
            return;
        if (reason == QSystemTrayIcon::Trigger)
            _listener->onTrayIconMouseDown();
        else if (reason == QSystemTrayIcon::Context)
            _listener->onTrayIconRightMouseDown();
    });
}

QtSystemTray::~QtSystemTray()
{
    _icon->setContextMenu(nullptr);
}

bool QtSystemTray::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtSystemTray::setIcon(const QString &imagePath)
{
    _icon->setIcon(QIcon(imagePath));
    // Shown even before a tray exists: the icon is embedded once one appears.
    _icon->show();
}

void QtSystemTray::setToolTip(const QString &text) { _icon->setToolTip(text); }

void QtSystemTray::setContextMenu(const std::vector<TrayMenuItem> &items)
{
    auto menu = std::make_unique<QMenu>();
    // A popup without a title of its own is named after the application, as the main window is:
    // window lists and tools that look for the window by its name would take one for the other.
    menu->setWindowTitle(QCoreApplication::translate("QtSystemTray", "Меню"));
    for (const TrayMenuItem &item : items) {
        if (item.separator) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        connect(action, &QAction::triggered, this, [this, id = item.id] {
            if (_listener)
                _listener->onTrayMenuItemClick(id);
        });
    }
    _icon->setContextMenu(menu.get());
    // The old menu may be the one an event is being delivered from: let it go on the next turn.
    if (_menu)
        _menu.release()->deleteLater();
    _menu = std::move(menu);
}

void QtSystemTray::popUpContextMenu()
{
    // Where the tray shows the menu by itself on the secondary button it is open already.
    if (_menu && !_menu->isVisible())
        _menu->popup(QCursor::pos());
}

QStringList QtSystemTray::menuLabels() const
{
    QStringList labels;
    if (_menu) {
        for (const QAction *a : _menu->actions())
            labels << (a->isSeparator() ? QString() : a->text());
    }
    return labels;
}

}  // namespace nookbox
