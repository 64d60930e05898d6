// The nookbox executable. `--headless` runs the node without window or tray until SIGINT/SIGTERM.

#include "app/StorageApp.h"
#include "pairing/StorageKeys.h"
#include "models/Models.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <QCoroTask>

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
    "  --storage DIR    storage folder (created with missing parents); default: the per-user\n"
    "                   application-data folder joined with nookbox/data\n"
    "  --port N         TCP port of the API, 0 for any free port (default 7345)\n"
    "  --bind ADDRESS   IPv4 address to listen on (default 0.0.0.0, all interfaces)\n";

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

QCoro::Task<void> runHeadless(Options opts, int *exitCode)
{
    const QString folder = opts.storage ? QDir::cleanPath(QDir::current().absoluteFilePath(QString::fromStdString(*opts.storage)))
                                        : defaultStorageFolder();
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
    std::string startError;
    try {
        co_await app->start();
    } catch (const std::exception &e) {
        startError = e.what();
    }
    if (!startError.empty()) {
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
    std::fprintf(stderr, "nookbox: listening on %s port %d (storage %s, fingerprint %s)\n", opts.bind.c_str(),
                 app->port(), qPrintable(folder), app->keys().fingerprint().c_str());
    std::fflush(stderr);

    // Wait for SIGINT or SIGTERM (unless one came during the start).
    if (!gStopRequested) {
        QEventLoop loop;
        gWaitLoop = &loop;
        loop.exec();
        gWaitLoop = nullptr;
    }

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

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kSoftwareVersion));

    const auto opts = parseArgs(QCoreApplication::arguments());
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
