#pragma once
// An icon with a context menu in the desktop's system tray (the menu bar's status area on macOS).

#include <QString>

#include <vector>

namespace nookbox {

struct TrayMenuItem {
    // Identifies the item when it is chosen; unique among the items of one menu.
    int id = 0;
    QString label;
    bool separator = false;
};

class TrayListener {
public:
    virtual ~TrayListener() = default;
    // Primary button pressed on the icon.
    virtual void onTrayIconMouseDown() = 0;
    // Secondary button pressed on the icon.
    virtual void onTrayIconRightMouseDown() = 0;
    // An item of the installed menu chosen.
    virtual void onTrayMenuItemClick(int itemId) = 0;
};

class SystemTray {
public:
    virtual ~SystemTray() = default;
    // Whether the desktop shows tray icons at all right now.
    virtual bool isAvailable() const = 0;
    // Image file (or resource path) of the icon; the icon is shown from then on.
    virtual void setIcon(const QString &imagePath) = 0;
    virtual void setToolTip(const QString &text) = 0;
    // Replaces the icon's context menu.
    virtual void setContextMenu(const std::vector<TrayMenuItem> &items) = 0;
    // Opens the context menu at the icon.
    virtual void popUpContextMenu() = 0;
    // nullptr stops the events.
    virtual void setListener(TrayListener *listener) = 0;
};

}  // namespace nookbox
