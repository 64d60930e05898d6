/*
 * Lets the host control a window that is created later and may be destroyed earlier than this
 * object. Commands act on the attached window, while close requests travel the other way, through
 * the event filter to the listener.
 */
#pragma once
// WindowManager over a QWindow (the QML engine's root window), attached once it exists.

#include "platform/WindowManager.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

namespace nookbox {

class QtWindowManager : public QObject, public WindowManager {
    Q_OBJECT
public:
    explicit QtWindowManager(QObject *parent = nullptr);
    // The window to manage; waitUntilReadyToShow completes from here on.
    void attach(QWindow *window);
    // Null before attach and again after the window is destroyed.
    QWindow *window() const { return _window; }

    void ensureInitialized() override;
    QCoro::Task<void> waitUntilReadyToShow() override;
    bool isFullScreen() const override;
    bool isMaximized() const override;
    bool isMinimized() const override;
    bool isVisible() const override;
    void restore() override;
    void setSize(QSize size) override;
    void setMinimumSize(QSize size) override;
    void setPosition(QPoint topLeft) override;
    void setTitle(const QString &title) override;
    void show() override;
    void hide() override;
    void focus() override;
    void minimize() override;
    void maximize() override;
    void setPreventClose(bool on) override;
    void setListener(WindowListener *listener) override { _listener = listener; }

Q_SIGNALS:
    void attached();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Not owned; QPointer becomes null when the window is destroyed, which the null checks in the
    // methods rely on.
    QPointer<QWindow> _window;
    // Not owned and not tracked: it must stay valid until replaced or set to null.
    WindowListener *_listener = nullptr;
    bool _preventClose = false;
};

}  // namespace nookbox
