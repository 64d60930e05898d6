#pragma once
// The application's one window as the desktop sees it: show, hide, focus, size, place, title,
// and the interception of its close button.

#include <QPoint>
#include <QSize>
#include <QString>

#include <QCoroTask>

namespace nookbox {

class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The close button was used while prevent-close is on; the window is still open.
    virtual void onWindowClose() = 0;
};

class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual void ensureInitialized() = 0;
    // Completes once the window exists and can be shown.
    virtual QCoro::Task<void> waitUntilReadyToShow() = 0;

    virtual bool isFullScreen() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isVisible() const = 0;
    // Out of full-screen, maximised or minimised state.
    virtual void restore() = 0;
    virtual void setSize(QSize size) = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void setPosition(QPoint topLeft) = 0;
    virtual void setTitle(const QString &title) = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    // Raises the window and gives it the keyboard focus.
    virtual void focus() = 0;
    // To the taskbar (iconified).
    virtual void minimize() = 0;
    // Fills the screen's free area; a hidden window comes up so when it is next shown.
    virtual void maximize() = 0;

    // On: the close button reports onWindowClose instead of closing the window.
    virtual void setPreventClose(bool on) = 0;
    // nullptr stops the events.
    virtual void setListener(WindowListener *listener) = 0;
};

}  // namespace nookbox
