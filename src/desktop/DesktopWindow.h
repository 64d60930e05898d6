#pragma once
// The application window's first geometry, set once before the first screen is shown, and the
// size, place and maximised state it is left with, kept for the next run.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <optional>
#include <vector>

class QWindow;

namespace nookbox {

class Preferences;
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

// Where the window was left: its frame's top-left corner and its size while neither maximised
// nor minimised, and whether it was maximised.
struct WindowPlacement {
    QRect frame;
    bool maximized = false;
    bool operator==(const WindowPlacement &) const = default;
};

inline constexpr const char *kKeyWindowFrame = "window_frame";
inline constexpr const char *kKeyWindowMaximized = "window_maximized";

// The placement the last run left; none when nothing (or nothing readable) was kept.
std::optional<WindowPlacement> loadWindowPlacement(const Preferences &prefs);
// PreferencesError when the settings cannot be written.
void saveWindowPlacement(Preferences &prefs, const WindowPlacement &placement);

// Where the window comes up. Without a kept placement: the default size centred on the screen
// under the pointer. A kept one is taken as it was while enough of its title bar lies on one of
// today's screens (its size kept between the minimum and that screen); otherwise (a screen that
// is gone, another resolution) its size is centred on the screen under the pointer.
WindowPlacement initialPlacement(const std::optional<WindowPlacement> &kept, const ScreenInfo &screens);

// Waits for the window, takes it out of full-screen, maximised or minimised state, gives it its
// size, position (initialPlacement), minimum size and title, maximises it when it was left so,
// then shows it as asked.
QCoro::Task<void> initDesktopWindow(WindowManager &window, const ScreenInfo &screens,
                                    FirstShow first = FirstShow::shown,
                                    std::optional<WindowPlacement> kept = std::nullopt);

// Keeps the window's placement in the preferences: half a second after the user last moved,
// resized, maximised or restored it, and once more by flush() (the application's end). A
// minimised or full-screen window changes nothing; a maximised one keeps the frame it had
// before. Settings that cannot be written are logged, never thrown.
class WindowPlacementKeeper : public QObject {
    Q_OBJECT
public:
    WindowPlacementKeeper(QWindow *window, Preferences &prefs, std::optional<WindowPlacement> kept,
                          QObject *parent = nullptr);
    void flush();

private:
    QPointer<QWindow> _window;
    Preferences &_prefs;
    std::optional<WindowPlacement> _saved;
    QTimer _timer;
};

}  // namespace nookbox
