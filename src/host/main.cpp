// The nookbox executable. `--headless` runs the node without window or tray until SIGINT/SIGTERM
// (or `ctl stop`); `ctl` sends one request to the running node of a storage folder.

#include "app/StorageApp.h"
#include "pairing/StorageKeys.h"
#include "models/Models.h"
#include "net/TlsTrust.h"
#include "services/ControlClient.h"
#include "services/ControlServer.h"
#include "services/TextQrCode.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

using namespace nookbox;

namespace {

constexpr const char *kUsage =
    "usage: nookbox --headless [--storage DIR] [--port N] [--bind ADDRESS]\n"
    "       nookbox ctl [--storage DIR] COMMAND\n"
    "  --storage DIR    storage folder (created with missing parents); default: the per-user\n"
    "                   application-data folder joined with nookbox/data\n"
    "  --port N         TCP port of the API, 0 for any free port (default 7345)\n"
    "  --bind ADDRESS   IPv4 address to listen on (default 0.0.0.0, all interfaces)\n"
    "ctl commands (answered by the running node of the storage folder, as JSON):\n"
    "  status                       the node's state\n"
    "  pair-code [--qr]             a new pairing code and its payload (--qr: QR code on stderr)\n"
    "  peers                        paired devices, newest first\n"
    "  revoke USER_ID [--wipe]      disconnect a device (--wipe: delete its blobs too)\n"
    "  set-quota USER_ID BYTES      the device's quota in bytes, 0 for none\n"
    "  audit                        the newest 200 audit entries\n"
    "  stop                         shut the node down\n";

int gSignalPipe[2] = {-1, -1};
// Set by SIGINT/SIGTERM. While the node starts, the request is kept and honoured as soon as
// the start is over; a second signal during a start that does not finish ends the process.
bool gStopRequested = false;
QEventLoop *gWaitLoop = nullptr;

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
}

struct Options {
    bool headless = false;
    std::optional<std::string> storage;
    int port = kDefaultPort;
    std::string bind = kDefaultBindHost;
};

// Returns nullopt (after printing why) on a usage error.
std::optional<Options> parseArgs(const QStringList &args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        auto value = [&](const char *name) -> std::optional<QString> {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "nookbox: %s needs a value\n", name);
                return std::nullopt;
            }
            return args[++i];
        };
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--storage") {
            auto v = value("--storage");
            if (!v || v->isEmpty())
                return std::nullopt;
            o.storage = v->toStdString();
        } else if (a == "--port") {
            auto v = value("--port");
            if (!v)
                return std::nullopt;
            bool ok = false;
            const int p = v->toInt(&ok);
            if (!ok || p < 0 || p > 65535) {
                std::fprintf(stderr, "nookbox: --port must be a number from 0 to 65535\n");
                return std::nullopt;
            }
            o.port = p;
        } else if (a == "--bind") {
            auto v = value("--bind");
            if (!v)
                return std::nullopt;
            o.bind = v->toStdString();
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "nookbox: unknown argument: %s\n", qPrintable(a));
            return std::nullopt;
        }
    }
    if (!o.headless) {
        std::fprintf(stderr, "nookbox: only headless mode is available in this build; pass --headless\n");
        return std::nullopt;
    }
    return o;
}

QString defaultStorageFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(base).filePath(QStringLiteral("nookbox/data"));
}

// The storage folder both the node and ctl use: --storage made absolute, else the default.
QString storageFolder(const std::optional<std::string> &storage)
{
    return storage ? QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(*storage)))
                   : defaultStorageFolder();
}

void requestStop()
{
    if (gWaitLoop)
        gWaitLoop->quit();
    gStopRequested = true;
}

QCoro::Task<void> runHeadless(Options opts, int *exitCode)
{
    const QString folder = storageFolder(opts.storage);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "nookbox: cannot create storage folder %s\n", qPrintable(folder));
        *exitCode = 1;
        QCoreApplication::exit(1);
        co_return;
    }
    StorageConfig config;
    config.storagePath = folder.toStdString();
    config.port = opts.port;
    config.bindHost = opts.bind;

    std::unique_ptr<StorageApp> app;
    try {
        app = co_await StorageApp::bootstrap(config);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: cannot open storage %s: %s\n", qPrintable(folder), e.what());
        QCoreApplication::exit(1);
        co_return;
    }
    // The control socket answers from here on, before the API accepts its first connection, so
    // that a script can use `ctl` as soon as the port answers. Requests during the start see the
    // node as it is so far; a "stop" is honoured once the start is over. The node serves
    // without its control socket when that cannot be set up; signals still work.
    ControlServer control(*app, folder);
    control.setStopHandler(requestStop);
    try {
        control.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: control socket unavailable: %s\n", e.what());
    }

    // Announced as soon as the port is bound, not after the reach channels have come up.
    bool announced = false;
    QObject::connect(app.get(), &StorageApp::changed, app.get(), [&, a = app.get()] {
        if (announced || !a->isListening())
            return;
        announced = true;
        std::fprintf(stderr, "nookbox: listening on %s port %d (storage %s, fingerprint %s)\n", opts.bind.c_str(),
                     a->port(), qPrintable(folder), a->keys().fingerprint().c_str());
        std::fflush(stderr);
    });

    std::string startError;
    try {
        co_await app->start();
    } catch (const std::exception &e) {
        startError = e.what();
    }
    if (!startError.empty()) {
        control.stop();
        std::fprintf(stderr, "nookbox: cannot start server: %s\n", startError.c_str());
        // The database is open: close it (and encrypt it at rest) before leaving.
        try {
            co_await app->shutdown();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "nookbox: shutdown failed: %s\n", e.what());
        }
        QCoreApplication::exit(1);
        co_return;
    }

    // Wait for SIGINT, SIGTERM or `ctl stop` (unless a stop came during the start).
    if (!gStopRequested) {
        QEventLoop loop;
        gWaitLoop = &loop;
        loop.exec();
        gWaitLoop = nullptr;
    }

    control.stop();
    std::fprintf(stderr, "nookbox: shutting down\n");
    int code = 0;
    try {
        co_await app->shutdown();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: shutdown failed: %s\n", e.what());
        code = 1;
    }
    app.reset();
    QCoreApplication::exit(code);
}

// `nookbox ctl [--storage DIR] COMMAND ...`: 0 on success, 1 on failure, 2 on a usage error.
int runCtl(const QStringList &args)
{
    using nlohmann::ordered_json;
    const auto usageError = [](const std::string &why) {
        std::fprintf(stderr, "nookbox: %s\n", why.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    };
    std::optional<std::string> storage;
    QStringList words;
    for (int i = 2; i < args.size(); ++i) {
        if (args[i] == "--storage") {
            if (i + 1 >= args.size() || args[i + 1].isEmpty())
                return usageError("--storage needs a value");
            storage = args[++i].toStdString();
        } else {
            words << args[i];
        }
    }
    if (words.isEmpty())
        return usageError("ctl needs a command");
    const QString command = words.takeFirst();
    const auto takeFlag = [&](const char *flag) { return words.removeAll(QString::fromLatin1(flag)) > 0; };

    ordered_json request{{"command", command.toStdString()}};
    bool qr = false;
    if (command == "status" || command == "peers" || command == "audit" || command == "stop") {
    } else if (command == "pair-code") {
        qr = takeFlag("--qr");
    } else if (command == "revoke") {
        const bool wipe = takeFlag("--wipe");
        if (words.size() != 1 || words[0].isEmpty() || words[0].startsWith("--"))
            return usageError("revoke needs one USER_ID");
        request["user_id"] = words.takeFirst().toStdString();
        request["wipe"] = wipe;
    } else if (command == "set-quota") {
        if (words.size() != 2 || words[0].isEmpty() || words[0].startsWith("--"))
            return usageError("set-quota needs USER_ID and BYTES");
        const std::string text = words[1].toStdString();
        std::int64_t bytes = -1;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bytes < 0)
            return usageError("BYTES must be a whole number of bytes, 0 or more");
        request["user_id"] = words[0].toStdString();
        request["bytes"] = bytes;
        words.clear();
    } else {
        return usageError("unknown ctl command: " + command.toStdString());
    }
    if (!words.isEmpty())
        return usageError("unexpected argument: " + words[0].toStdString());

    try {
        const ordered_json result = sendControlRequest(storageFolder(storage), request);
        const std::string text = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        if (qr)
            std::fputs(qrCodeText(text).c_str(), stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "nookbox: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kSoftwareVersion));
    // Extra certificate authorities (HVN_EXTRA_CA_CERTS) for a self-hosted relay or registry.
    installExtraCaCertificates();

    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1 && args[1] == QStringLiteral("ctl"))
        return runCtl(args);

    const auto opts = parseArgs(args);
    if (!opts) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("nookbox: pipe");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QSocketNotifier notifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        [[maybe_unused]] auto n = ::read(gSignalPipe[0], buf, sizeof buf);
        if (gWaitLoop) {
            gWaitLoop->quit();
        } else if (gStopRequested) {
            std::fprintf(stderr, "nookbox: interrupted again while starting; exiting now\n");
            std::_Exit(1);
        }
        gStopRequested = true;
    });

    int exitCode = 0;
    QTimer::singleShot(0, [&] { runHeadless(*opts, &exitCode); });
    const int rc = qapp.exec();
    return rc != 0 ? rc : exitCode;
}
