/*
 * Runs the desktop node from process setup to the end of the event loop. A launch that finds a
 * running window wakes it and returns 0; otherwise the key store is chosen and the platform
 * services are made as locals ahead of the application that uses them, so they are destroyed after
 * it. The node's start is queued and runs inside the event loop, which therefore reports both a
 * normal quit and a failed start.
 */
#include "host/DesktopRunner.h"

#include "desktop/DesktopApp.h"
#include "desktop/SingleInstance.h"
#include "desktop/StorageAppEntry.h"
#include "desktop/Translations.h"
#include "host/KeyStoreChoice.h"
#include "host/SignalWatcher.h"
#include "platform/Preferences.h"
#include "platform/UserFolders.h"
#include "platform/backends/FileKeyStore.h"
#include "platform/qt/DBusNotifications.h"
#include "platform/qt/QtFolderPicker.h"
#include "platform/qt/QtScreenInfo.h"
#include "platform/qt/QtSystemTray.h"

#include <QApplication>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>
#include <memory>

namespace nookbox {

int runDesktop(const HostOptions &opts, const QString &loginProgram)
{
    DesktopApp::prepareProcess();

    // A second launch shows the running window instead of starting a second node.
    std::unique_ptr<SingleInstance> single;
    try {
        single = std::make_unique<SingleInstance>(SingleInstance::defaultSocketPath());
        if (single->activateRunning()) {
            std::fprintf(stderr, "nookbox: already running; its window was brought to the front\n");
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: cannot tell whether another window runs: %s\n", e.what());
        // Not knowing does not stop the launch. The empty pointer makes the listen() step below be
        // skipped, so later launches cannot raise this window.
        single.reset();
    }

    // The native services, in place before the screens first use them.
    QSettingsPreferences prefs;
    KeyStoreChoice keys;
    try {
        keys = chooseKeyStore(opts.keyStore, prefs, opts.saveKeyStore);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", e.what());
        return 1;
    }
    SecureKeyStore keyStore(keys.backend, keys.mode);
    QtFolderPicker folderPicker;
    StandardUserFolders userFolders;
    QtScreenInfo screens;
    QtSystemTray tray;
    DBusNotifications notifications;

    DesktopOptions options;
    options.service.bindHost = opts.bind;
    options.service.environment = NodeEnvironment::fromProcess();
    // This is an empty function when the flag or the saved preference already decided; otherwise
    // it refers to prefs and keyStore, which must outlive its use.
    options.service.findKeyStore = keyStoreFinder(keys, opts.keyStore, prefs, keyStore);
    // Where the desktop's key store cannot be used, the error screen offers a file of the user's
    // own instead: chosen for this installation from then on.
    if (keys.kind == "system" && keys.mode == SecureKeyStore::Mode::secure) {
        // The key file is set up first and the choice saved next, so an exception from either
        // leaves the current backend in use. The path is read before the move empties the pointer.
        options.service.useFileKeyStore = [&prefs, &keyStore] {
            auto file = std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), FileKeyStore::passphraseFromEnvironment());
            const QString path = file->path();
            prefs.setValue(QStringLiteral("key_store"), QStringLiteral("file"));
            keyStore.useBackend(std::move(file));
            return path;
        };
    }
    if (opts.theme)
        options.forcedDark = *opts.theme == "dark";
    options.language = opts.language ? QString::fromStdString(*opts.language) : Translations::systemLanguage();
    options.startMinimized = opts.minimized;
    options.loginProgram = loginProgram;
    DesktopApp desktop({prefs, keyStore, folderPicker, userFolders, screens, tray, &notifications}, options);
    if (single)
        single->listen([&desktop] { desktop.bringToFront(); });
    // SIGINT/SIGTERM/SIGHUP end the application as its quit command does: node shut down first.
    SignalWatcher stopSignals([&desktop] { desktop.entry().quitApp(); });

    int failed = 0;
    // exit() has no effect before exec() runs, so the start waits for the loop's first pass.
    QTimer::singleShot(0, &desktop, [&desktop, &failed] {
        // The coroutine takes its pointers as parameters, which live in its own frame; captures
        // would die with this temporary lambda at the first suspension.
        [](DesktopApp *app, int *failed) -> QCoro::Task<void> {
            try {
                co_await app->start();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "nookbox: %s\n", e.what());
                *failed = 1;
                QCoreApplication::exit(1);
            }
        }(&desktop, &failed);
    });
    const int rc = QApplication::exec();
    // A loop that ended with 0 still gives 1 when the start failed.
    return rc != 0 ? rc : failed;
}

}  // namespace nookbox
