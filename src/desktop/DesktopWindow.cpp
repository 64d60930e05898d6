#include "desktop/DesktopWindow.h"

#include "platform/ScreenInfo.h"
#include "platform/WindowManager.h"

#include <algorithm>

namespace nookbox {

const QString kWindowTitle = QStringLiteral("nookbox");

QRect visibleAreaUnderPointer(const ScreenInfo &screens)
{
    const std::vector<QRect> areas = screens.visibleAreas();
    if (areas.empty())
        return QRect(QPoint(0, 0), kWindowSize);
    const QPoint pointer = screens.pointerPosition();
    for (const QRect &area : areas) {
        if (area.contains(pointer))
            return area;
    }
    const int primary = screens.primaryScreen();
    return areas[std::size_t(std::clamp(primary, 0, int(areas.size()) - 1))];
}

QPoint centredPosition(QSize size, const QRect &area)
{
    const int x = area.x() + std::max(0, (area.width() - size.width()) / 2);
    const int y = area.y() + std::max(0, (area.height() - size.height()) / 2);
    return {x, y};
}

QCoro::Task<void> initDesktopWindow(WindowManager &window, const ScreenInfo &screens, FirstShow first)
{
    window.ensureInitialized();
    co_await window.waitUntilReadyToShow();
    if (window.isFullScreen() || window.isMaximized() || window.isMinimized())
        window.restore();
    window.setSize(kWindowSize);
    window.setPosition(centredPosition(kWindowSize, visibleAreaUnderPointer(screens)));
    window.setMinimumSize(kMinimumWindowSize);
    window.setTitle(kWindowTitle);
    if (first == FirstShow::hidden)
        co_return;
    window.show();
    if (first == FirstShow::minimized)
        window.minimize();
    else
        window.focus();
}

}  // namespace nookbox
