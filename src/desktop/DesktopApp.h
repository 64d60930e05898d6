#pragma once
// The desktop application put together: the window (from the QML module), the storage service
// behind it, the root entry with its tray, the look that follows the desktop, and the control
// socket. The host makes the QApplication and the native services; tests and the screenshot
// tool pass fakes for the ones that cannot run where they are.

#include "services/StorageService.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;

namespace nookbox {

class AppContext;
class ControlServer;
class DesktopNotifications;
class DesktopNotifier;
class FolderPicker;
class Preferences;
class QtWindowManager;
class ScreenInfo;
class SecureKeyStore;
class StorageAppEntry;
class SystemAppearance;
class SystemTray;
class Translations;
class UserFolders;
class WindowPlacementKeeper;

// The native services, registered by the host before the QML entry first uses them. Not owned;
// they must outlive the application.
struct DesktopServices {
    Preferences &prefs;
    SecureKeyStore &keyStore;
    FolderPicker &folderPicker;
    UserFolders &userFolders;
    ScreenInfo &screens;
    SystemTray &tray;
    // Where notifications go while the window is out of sight; none: they are not shown.
    DesktopNotifications *notifications = nullptr;
};

struct DesktopOptions {
    StorageService::Options service{};
    // The look to keep whatever the desktop prefers (--theme light|dark).
    std::optional<bool> forcedDark;
    // The window's language, "ru" or "en" (the host chooses it: --lang, else the system locale).
    QString language = QStringLiteral("ru");
    // The node's control socket for `nookbox ctl`.
    bool controlSocket = true;
    // False: the window is shown but the service is not initialised (it stays in its loading
    // phase until startEntry()).
    bool startEntry = true;
    // The start at login (--minimized): the window stays hidden where the desktop has a tray and
    // is shown minimised where it has none. It comes up as usual when the node does not become
    // ready (first-run setup, an error), since then no tray icon is there to bring it back.
    bool startMinimized = false;
    // The program the start at login runs; this process's own when empty.
    QString loginProgram;
    // Ends the process after a graceful quit; QCoreApplication::exit when absent.
    std::function<void(int)> exit;
};

class DesktopApp : public QObject {
    Q_OBJECT
public:
    DesktopApp(DesktopServices services, DesktopOptions options, QObject *parent = nullptr);
    ~DesktopApp() override;

    // Once per process, after the QGuiApplication exists and before any engine: the bundled
    // fonts, the Quick Controls style and the application's names and icon.
    static void prepareProcess();

    // Loads the QML, prepares and shows the window, then starts the root entry. HvnError when
    // the QML cannot be loaded.
    QCoro::Task<void> start();
    void startEntry();
    // Shows the window and gives it the focus (a second launch of the application).
    void bringToFront();

    QQuickWindow *window() const;
    QQmlApplicationEngine &engine() const { return *_engine; }
    StorageService &service() const { return *_service; }
    StorageAppEntry &entry() const { return *_entry; }
    QtWindowManager &windowManager() const { return *_windowManager; }
    AppContext &context() const { return *_context; }

private:
    DesktopServices _services;
    DesktopOptions _options;
    // First in, last out: every text made while the application lives is in its language.
    std::unique_ptr<Translations> _translations;
    std::unique_ptr<QtWindowManager> _windowManager;
    std::unique_ptr<StorageService> _service;
    std::unique_ptr<ControlServer> _control;
    std::unique_ptr<StorageAppEntry> _entry;
    std::unique_ptr<SystemAppearance> _appearance;
    std::unique_ptr<AppContext> _context;
    std::unique_ptr<DesktopNotifier> _notifier;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<WindowPlacementKeeper> _placement;
    bool _entryStarted = false;
};

}  // namespace nookbox
