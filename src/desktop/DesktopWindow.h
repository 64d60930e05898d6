#pragma once
// The application window's first geometry, set once before the first screen is shown.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <QCoroTask>

#include <vector>

namespace nookbox {

class ScreenInfo;
class WindowManager;

inline constexpr QSize kWindowSize{520, 720};
inline constexpr QSize kMinimumWindowSize{420, 560};
extern const QString kWindowTitle;

// The visible area of the screen that holds the pointer, else of the main screen, else a
// default area.
QRect visibleAreaUnderPointer(const ScreenInfo &screens);
// Top-left corner that centres size in area (a window larger than the area starts at its
// top-left corner so that its title bar stays reachable).
QPoint centredPosition(QSize size, const QRect &area);

// How the window first appears.
enum class FirstShow {
    // Shown and focused.
    shown,
    // Left hidden (a start at login where the tray keeps it within reach).
    hidden,
    // Shown minimised (a start at login on a desktop without a tray).
    minimized,
};

// Waits for the window, takes it out of full-screen, maximised or minimised state, gives it its
// size, centred position, minimum size and title, then shows it as asked.
QCoro::Task<void> initDesktopWindow(WindowManager &window, const ScreenInfo &screens,
                                    FirstShow first = FirstShow::shown);

}  // namespace nookbox
