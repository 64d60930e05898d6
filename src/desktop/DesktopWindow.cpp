/*
 * Decides where the window first appears and records where it is left. At start,
 * loadWindowPlacement parses the stored frame, initialPlacement fits it to the screens present,
 * and initDesktopWindow applies the result before the window is shown. Afterwards
 * WindowPlacementKeeper listens to the window's geometry and state signals and writes through
 * saveWindowPlacement after a quiet interval or on flush. Loading and saving share one text format
 * for the frame, so they must change together.
 */
#include "desktop/DesktopWindow.h"

#include "models/Log.h"
#include "platform/Preferences.h"
#include "platform/ScreenInfo.h"
#include "platform/WindowManager.h"

#include <QWindow>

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
    // The clamp keeps the index valid whatever the screen service reports: with two areas, -1
    // gives the first and 5 gives the second.
    return areas[std::size_t(std::clamp(primary, 0, int(areas.size()) - 1))];
}

QPoint centredPosition(QSize size, const QRect &area)
{
    // A 520x720 window in a 1920x1040 area at 0,0 lands at 700,160. In an area 600 high the
    // vertical offset would be -60, and is raised to 0.
    const int x = area.x() + std::max(0, (area.width() - size.width()) / 2);
    const int y = area.y() + std::max(0, (area.height() - size.height()) / 2);
    return {x, y};
}

std::optional<WindowPlacement> loadWindowPlacement(const Preferences &prefs)
{
    const QStringList parts =
        prefs.value(QString::fromLatin1(kKeyWindowFrame)).toString().split(QLatin1Char(','));
    // An empty string splits into one empty part, so it is refused here as well as a text with too
    // few or too many numbers.
    if (parts.size() != 4)
        return std::nullopt;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    // Only the size must be positive. A negative x or y is valid, since a screen left of or above
    // the main one has such coordinates.
    if (numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    WindowPlacement placement;
    placement.frame = QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
    placement.maximized = prefs.value(QString::fromLatin1(kKeyWindowMaximized)).toBool();
    return placement;
}

void saveWindowPlacement(Preferences &prefs, const WindowPlacement &placement)
{
    const QRect &f = placement.frame;
    prefs.setValue(QString::fromLatin1(kKeyWindowFrame),
                   QStringLiteral("%1,%2,%3,%4").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()));
    prefs.setValue(QString::fromLatin1(kKeyWindowMaximized), placement.maximized);
}

namespace {
// The strip of the frame that carries the title bar, and how much of it must lie on one screen
// for the window to be grabbed and moved there.
constexpr int kTitleBarHeight = 32;
constexpr int kReachableWidth = 100;
constexpr int kReachableHeight = 16;

QSize boundedSize(QSize size, const QRect &area)
{
    // The minimum is applied last and therefore wins: a width of 2000 on a 1366 wide area becomes
    // 1366, but on a 400 wide area it becomes 420, wider than the area.
    return QSize(std::max(kMinimumWindowSize.width(), std::min(size.width(), area.width())),
                 std::max(kMinimumWindowSize.height(), std::min(size.height(), area.height())));
}
}  // namespace

WindowPlacement initialPlacement(const std::optional<WindowPlacement> &kept, const ScreenInfo &screens)
{
    const QRect pointerArea = visibleAreaUnderPointer(screens);
    if (!kept)
        return {QRect(centredPosition(kWindowSize, pointerArea), kWindowSize), false};
    const QRect titleBar(kept->frame.topLeft(), QSize(kept->frame.width(), kTitleBarHeight));
    for (const QRect &area : screens.visibleAreas()) {
        const QRect onScreen = area.intersected(titleBar);
        // Each screen is tested by itself, so parts on two screens are not added up. On a 1920
        // wide screen a 520 wide frame at x 1850 shows 70 pixels and fails; at x 1800 it shows 120
        // and passes. The smaller of the two widths lets a frame narrower than 100 pass when it is
        // fully visible.
        if (onScreen.width() >= std::min(kReachableWidth, titleBar.width()) && onScreen.height() >= kReachableHeight)
            return {QRect(kept->frame.topLeft(), boundedSize(kept->frame.size(), area)), kept->maximized};
    }
    const QSize size = boundedSize(kept->frame.size(), pointerArea);
    return {QRect(centredPosition(size, pointerArea), size), kept->maximized};
}

QCoro::Task<void> initDesktopWindow(WindowManager &window, const ScreenInfo &screens, FirstShow first,
                                    std::optional<WindowPlacement> kept)
{
    window.ensureInitialized();
    co_await window.waitUntilReadyToShow();
    // Done before the geometry is set, so that size and position apply to a normal window.
    if (window.isFullScreen() || window.isMaximized() || window.isMinimized())
        window.restore();
    const WindowPlacement placement = initialPlacement(kept, screens);
    window.setSize(placement.frame.size());
    window.setPosition(placement.frame.topLeft());
    window.setMinimumSize(kMinimumWindowSize);
    window.setTitle(kWindowTitle);
    // Comes after the size and position, which give the window a normal frame to return to from
    // the maximised state.
    if (placement.maximized)
        window.maximize();
    // The geometry is already in place here, so a later show needs no further preparation.
    if (first == FirstShow::hidden)
        co_return;
    window.show();
    if (first == FirstShow::minimized)
        window.minimize();
    else
        window.focus();
}

WindowPlacementKeeper::WindowPlacementKeeper(QWindow *window, Preferences &prefs,
                                             std::optional<WindowPlacement> kept, QObject *parent)
    : QObject(parent), _window(window), _prefs(prefs), _saved(std::move(kept))
{
    _timer.setSingleShot(true);
    _timer.setInterval(500);
    connect(&_timer, &QTimer::timeout, this, &WindowPlacementKeeper::flush);
    if (!_window)
        return;
    // Every change restarts the single-shot timer, so a drag that sends many position changes
    // leads to one write, 500 ms after the last of them.
    const auto later = [this] { _timer.start(); };
    connect(_window, &QWindow::xChanged, this, later);
    connect(_window, &QWindow::yChanged, this, later);
    connect(_window, &QWindow::widthChanged, this, later);
    connect(_window, &QWindow::heightChanged, this, later);
    connect(_window, &QWindow::windowStateChanged, this, later);
}

void WindowPlacementKeeper::flush()
{
    // A direct call takes over from a pending timeout, which would otherwise run the same work
    // again.
    _timer.stop();
    if (!_window)
        return;
    const Qt::WindowStates states = _window->windowStates();
    if (states & (Qt::WindowMinimized | Qt::WindowFullScreen))
        return;
    WindowPlacement now;
    now.maximized = bool(states & Qt::WindowMaximized);
    if (now.maximized) {
        // The frame to come back to when it is restored: the one it had before.
        if (!_saved)
            return;
        now.frame = _saved->frame;
    } else {
        now.frame = QRect(_window->framePosition(), _window->size());
    }
    // An empty _saved equals no placement, so the first one is written; after that, an unchanged
    // placement costs no write.
    if (_saved == now)
        return;
    try {
        saveWindowPlacement(_prefs, now);
        // Updated after the write has succeeded. If it throws, the old value stays and the next
        // flush tries again.
        _saved = now;
    } catch (const std::exception &e) {
        qCWarning(logDesktop, "the window's size and place are not kept: %s", e.what());
    }
}

}  // namespace nookbox
