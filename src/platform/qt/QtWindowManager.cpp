/*
 * Forwards window commands and state queries to the attached QWindow and watches its events to
 * catch a close. Without a window, commands do nothing and state queries answer false, so callers
 * that need an effect first await waitUntilReadyToShow, which attach releases. A close request
 * passes through eventFilter, where it is either left to Qt or turned into a listener call.
 */
#include "platform/qt/QtWindowManager.h"

#include <QCloseEvent>
#include <QGuiApplication>

#include <QCoroSignal>

namespace nookbox {

QtWindowManager::QtWindowManager(QObject *parent) : QObject(parent) {}

void QtWindowManager::attach(QWindow *window)
{
    // The filter comes off the former window first, so its close requests no longer reach this
    // object.
    if (_window)
        _window->removeEventFilter(this);
    _window = window;
    if (_window)
        _window->installEventFilter(this);
    Q_EMIT attached();
}

void QtWindowManager::ensureInitialized()
{
    // Hiding the window to the tray must not end the application; it ends through its own quit.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

QCoro::Task<void> QtWindowManager::waitUntilReadyToShow()
{
    // With a window attached already there is no signal to come, so waiting would not end.
    if (!_window)
        co_await qCoro(this, &QtWindowManager::attached);
}

bool QtWindowManager::isFullScreen() const { return _window && (_window->windowStates() & Qt::WindowFullScreen); }
bool QtWindowManager::isMaximized() const { return _window && (_window->windowStates() & Qt::WindowMaximized); }
bool QtWindowManager::isMinimized() const { return _window && (_window->windowStates() & Qt::WindowMinimized); }
bool QtWindowManager::isVisible() const { return _window && _window->isVisible(); }

void QtWindowManager::restore()
{
    // Clears minimized, maximized and full screen together.
    if (_window)
        _window->setWindowStates(Qt::WindowNoState);
}

void QtWindowManager::setSize(QSize size)
{
    if (_window)
        _window->resize(size);
}

void QtWindowManager::setMinimumSize(QSize size)
{
    if (_window)
        _window->setMinimumSize(size);
}

void QtWindowManager::setPosition(QPoint topLeft)
{
    // The position is that of the window frame, title bar included, not of the content.
    if (_window)
        _window->setFramePosition(topLeft);
}

void QtWindowManager::setTitle(const QString &title)
{
    if (_window)
        _window->setTitle(title);
}

void QtWindowManager::show()
{
    if (!_window)
        return;
    // Only the minimized bit is cleared, so a window that was maximized before comes back
    // maximized.
    if (_window->windowStates() & Qt::WindowMinimized)
        _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    // Not QWindow::show(): that is showNormal(), which would take a maximised window out of it.
    if (!_window->isVisible())
        _window->setVisible(true);
}

void QtWindowManager::hide()
{
    if (_window)
        _window->hide();
}

void QtWindowManager::focus()
{
    if (!_window)
        return;
    // Raising has no use while the window is hidden or minimized, so it is shown first.
    show();
    _window->raise();
    _window->requestActivate();
}

void QtWindowManager::minimize()
{
    if (_window)
        _window->showMinimized();
}

void QtWindowManager::maximize()
{
    if (_window)
        _window->setWindowStates(Qt::WindowMaximized);
}

void QtWindowManager::setPreventClose(bool on) { _preventClose = on; }

bool QtWindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        event->ignore();
        if (_listener)
            _listener->onWindowClose();
        // Returning true keeps the event from the window; the ignored event tells Qt that the
        // close was refused.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace nookbox
