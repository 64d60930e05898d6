#pragma once
// SystemTray on QSystemTrayIcon with a QMenu (StatusNotifier over D-Bus where the desktop has
// it, else the XEmbed tray protocol).

#include "platform/SystemTray.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace nookbox {

class QtSystemTray : public QObject, public SystemTray {
    Q_OBJECT
public:
    explicit QtSystemTray(QObject *parent = nullptr);
    ~QtSystemTray() override;

    bool isAvailable() const override;
    void setIcon(const QString &imagePath) override;
    void setToolTip(const QString &text) override;
    void setContextMenu(const std::vector<TrayMenuItem> &items) override;
    void popUpContextMenu() override;
    void setListener(TrayListener *listener) override { _listener = listener; }

    // The labels of the installed menu, separators as empty texts (for diagnostics and tests).
    QStringList menuLabels() const;

private:
    QSystemTrayIcon *_icon = nullptr;
    std::unique_ptr<QMenu> _menu;
    TrayListener *_listener = nullptr;
};

}  // namespace nookbox
