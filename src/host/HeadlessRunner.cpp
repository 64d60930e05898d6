#include "host/HeadlessRunner.h"

#include "app/StorageApp.h"
#include "host/CtlCommand.h"
#include "host/KeyStoreChoice.h"
#include "host/SignalWatcher.h"
#include "models/Config.h"
#include "pairing/StorageKeys.h"
#include "platform/Preferences.h"
#include "storage/SecureKeyStore.h"
#include "services/ControlServer.h"
#include "services/StorageService.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>

#include <cstdio>

namespace nookbox {

namespace {

void say(const char *format, const std::string &a = {}, const std::string &b = {})
{
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fflush(stderr);
}

}  // namespace

QCoro::Task<int> runHeadless(HostOptions opts)
{
    // A stop (signal or `ctl stop`) that comes while the node starts is honoured once the
    // start is over; a second signal during a start that does not finish ends the process.
    bool stopRequested = false;
    QEventLoop *waiting = nullptr;
    const auto requestStop = [&] {
        if (waiting)
            waiting->quit();
        stopRequested = true;
    };
    SignalWatcher watcher([&] {
        if (!waiting && stopRequested) {
            say("nookbox: interrupted again while starting; exiting now\n");
            std::_Exit(1);
        }
        requestStop();
    });

    // An address this machine cannot listen on is refused before any folder or identity is made.
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(QString::fromStdString(opts.bind)), 0)) {
            say("nookbox: cannot listen on %s: %s\n", opts.bind, probe.errorString().toStdString());
            co_return 1;
        }
    }

    // Without its control socket a headless node cannot be driven: say so and stop, rather than
    // run a node nobody can reach.
    try {
        ControlServer::socketDirectory(true);
    } catch (const std::exception &e) {
        say("nookbox: no control socket: %s\n", e.what());
        co_return 1;
    }

    // The key store and the environment are picked here, once, for every node of this run.
    QSettingsPreferences prefs;
    KeyStoreChoice keys;
    try {
        keys = chooseKeyStore(opts.keyStore, prefs, opts.saveKeyStore);
    } catch (const std::exception &e) {
        say("nookbox: %s\n", e.what());
        co_return 1;
    }
    const std::string keyStoreKind = keys.kind;
    SecureKeyStore keyStore(keys.backend, keys.mode);
    StorageService service(prefs, keyStore,
                           StorageService::Options{.bindHost = opts.bind,
                                                   .environment = NodeEnvironment::fromProcess(),
                                                   .findKeyStore = keyStoreFinder(keys, opts.keyStore, prefs, keyStore)});
    // Follows the service's nodes from folder to folder (see ControlServer).
    ControlServer control(service);
    control.setStopHandler(requestStop);

    // Each node gets the control socket of its folder before its port accepts a connection, so
    // that `ctl` works as soon as the API answers (requests during the start see the node as
    // it is so far). The node serves without its control socket when that cannot be set up.
    QObject::connect(&service, &StorageService::nodeAssembled, &service, [&](StorageApp *app) {
        // Announced once the port is bound, before the reach channels have come up.
        QObject::connect(app, &StorageApp::changed, app, [app, bind = opts.bind] {
            if (!app->isListening() || app->property("announced").toBool())
                return;
            app->setProperty("announced", true);
            std::fprintf(stderr, "nookbox: listening on %s port %d (storage %s, fingerprint %s)\n", bind.c_str(),
                         app->port(), app->config().storagePath.c_str(), app->keys().fingerprint().c_str());
            std::fflush(stderr);
        });
    });

    // The folder of a run with --storage or --port: for this run only, so in no setting.
    std::optional<QString> runFolder;
    if (opts.storage || opts.port) {
        // For this run only: the saved settings stay as they are.
        const AppSettings saved = AppSettings::load(prefs);
        const int port = opts.port.value_or(saved.isConfigured() ? saved.port : kDefaultPort);
        runFolder = effectiveStorageFolder(opts.storage);
        co_await service.startUnsaved(*runFolder, port);
    } else {
        co_await service.init();
        // A first run completes the setup itself, with the default folder and port.
        if (service.phase() == StorageUiPhase::onboarding)
            co_await service.completeOnboarding(StorageService::defaultStoragePath());
    }

    if (service.phase() == StorageUiPhase::error) {
        const std::string error = service.errorMessage().toStdString();
        control.stop();
        const FailureKind kind = service.failureKind();
        const bool portFailed = kind == FailureKind::portInUse || kind == FailureKind::portNotAllowed;
        if (service.hasNode() || portFailed) {
            say("nookbox: cannot start server: %s\n", error);
            if (kind == FailureKind::portInUse)
                say("nookbox: another program uses port %s; choose another with --port N (on a running node: "
                    "nookbox ctl set-port N)\n", std::to_string(service.failedPort()));
            else if (kind == FailureKind::portNotAllowed)
                say("nookbox: port %s needs administrator rights; choose one from %s with --port N\n",
                    std::to_string(service.failedPort()), portRangeText());
        }
        if (service.hasNode()) {
            // The database is open: close it (and encrypt it at rest) before leaving.
            try {
                co_await service.shutdownGracefully();
            } catch (const std::exception &e) {
                say("nookbox: shutdown failed: %s\n", e.what());
            }
        } else if (!portFailed) {
            const std::string folder = runFolder ? runFolder->toStdString() : service.storagePathInEffect().value_or("");
            say("nookbox: cannot open storage %s: %s\n", folder, error);
            const bool keyStoreFailed = kind == FailureKind::keyStoreLocked || kind == FailureKind::keyStoreNoCollection
                                        || kind == FailureKind::keyStoreUnreachable;
            if (keyStoreKind != "file" && keyStoreFailed) {
                say("nookbox: the system key store (Secret Service) is not usable here. Either unlock a keyring, e.g.\n"
                    "  dbus-run-session -- sh -c 'printf %%s PASSWORD | gnome-keyring-daemon --unlock --components=secrets"
                    " >/dev/null; nookbox --headless'\n"
                    "or keep the keys in a file of your own: nookbox --headless --key-store file"
                    " (see \"Running on a server\" in the README)\n");
            }
        }
        co_return 1;
    }

    if (!stopRequested) {
        QEventLoop loop;
        waiting = &loop;
        loop.exec();
        waiting = nullptr;
    }

    control.stop();
    say("nookbox: shutting down\n");
    int code = 0;
    try {
        co_await service.shutdownGracefully();
    } catch (const std::exception &e) {
        say("nookbox: shutdown failed: %s\n", e.what());
        code = 1;
    }
    co_return code;
}

}  // namespace nookbox
