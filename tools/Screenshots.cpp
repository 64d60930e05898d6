// Screenshots of the desktop application in each of its states, light and dark, at the window's
// default size and at a wide desktop size. Runs the application's own code (DesktopApp with the
// Qt implementations of the native services, the QML module, a real node on loopback) in a
// fresh home folder; only the folder picker answers by itself.
//
// usage: nookbox-screenshots OUTPUT_DIR   (HOME and XDG_* should point at a fresh folder)

#include "desktop/AppContext.h"
#include "desktop/DesktopApp.h"
#include "desktop/StorageAppEntry.h"
#include "platform/FileKeyStore.h"
#include "platform/FolderPicker.h"
#include "platform/Preferences.h"
#include "platform/UserFolders.h"
#include "platform/qt/QtScreenInfo.h"
#include "platform/qt/QtSystemTray.h"
#include "services/AppSettings.h"
#include "storage/SecureKeyStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <QCoroTask>
#include <QCoroTimer>

#include <cstdio>
#include <functional>
#include <memory>

Q_IMPORT_QML_PLUGIN(Nookbox_UiPlugin)

using namespace nookbox;

namespace {

class AnsweringPicker : public FolderPicker {
public:
    QString answer;
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return answer; }
};

struct Size {
    int width;
    int height;
};
const Size kSizes[] = {{520, 720}, {1280, 800}};

QString g_out;
int g_written = 0;
bool g_failed = false;

QCoro::Task<void> sleep(int ms)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

QCoro::Task<bool> waitUntil(const std::function<bool()> &cond, int limitMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!cond()) {
        if (clock.elapsed() > limitMs)
            co_return false;
        co_await sleep(20);
    }
    co_return true;
}

// Resizes the window, lets animations settle, and writes NAME-THEME-WxH.png.
QCoro::Task<void> shoot(DesktopApp &app, const QString &name, bool dark)
{
    QQuickWindow *window = app.window();
    for (const Size &size : kSizes) {
        window->resize(size.width, size.height);
        co_await waitUntil([&] { return window->width() == size.width && window->height() == size.height; }, 5000);
        // Colour animations (200 ms) and the layout switch settle.
        co_await sleep(450);
        const QImage image = window->grabWindow();
        const QString file = QDir(g_out).filePath(QStringLiteral("%1-%2-%3x%4.png")
                                                      .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                                      .arg(size.width)
                                                      .arg(size.height));
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
            g_failed = true;
        } else {
            std::printf("%s\n", qPrintable(file));
            ++g_written;
        }
    }
}

QQuickItem *findItem(QQuickItem *item, const QString &name)
{
    if (!item)
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem *requireItem(DesktopApp &app, const QString &name)
{
    QQuickItem *item = findItem(app.window()->contentItem(), name);
    if (!item)
        throw std::runtime_error("no item " + name.toStdString());
    return item;
}

struct Session {
    QSettingsPreferences prefs;
    std::unique_ptr<SecureKeyStore> keys;
    AnsweringPicker picker;
    StandardUserFolders folders;
    QtScreenInfo screens;
    QtSystemTray tray;
    std::unique_ptr<DesktopApp> app;

    Session(bool dark, bool startEntry)
    {
        keys = std::make_unique<SecureKeyStore>(
            std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), QByteArray("screenshots")),
            SecureKeyStore::Mode::secure);
        DesktopOptions options;
        options.service.bindHost = "127.0.0.1";
        options.service.onboardingPort = 0;
        options.forcedDark = dark;
        options.controlSocket = false;
        options.startEntry = startEntry;
        options.exit = [](int) {};
        app = std::make_unique<DesktopApp>(DesktopServices{prefs, *keys, picker, folders, screens, tray}, options);
    }
};

QCoro::Task<void> clearSettings()
{
    QSettingsPreferences prefs;
    for (const char *k : {AppSettings::kKeyStoragePath, AppSettings::kKeyPort, AppSettings::kKeyOnboarded,
                          AppSettings::kKeyMinimizeToTray})
        prefs.remove(QString::fromLatin1(k));
    co_return;
}

QCoro::Task<void> run()
{
    for (const bool dark : {false, true}) {
        co_await clearSettings();
        {
            // Loading, then the first-run onboarding, then the main window.
            Session s(dark, /*startEntry=*/false);
            co_await s.app->start();
            co_await shoot(*s.app, QStringLiteral("loading"), dark);
            s.app->startEntry();
            if (!co_await waitUntil([&] { return s.app->service().phaseName() == QLatin1String("onboarding"); }))
                throw std::runtime_error("no onboarding phase");
            co_await shoot(*s.app, QStringLiteral("onboarding"), dark);
            // The keyboard focus ring, as Tab leaves it on "Продолжить".
            s.app->window()->requestActivate();
            QMetaObject::invokeMethod(requireItem(*s.app, QStringLiteral("continueButton")), "forceActiveFocus",
                                      Q_ARG(Qt::FocusReason, Qt::TabFocusReason));
            co_await shoot(*s.app, QStringLiteral("onboarding-focus"), dark);
            co_await s.app->service().completeOnboarding(s.app->service().defaultFolder());
            if (s.app->service().phaseName() != QLatin1String("ready"))
                throw std::runtime_error("the node did not start: " + s.app->service().errorMessage().toStdString());
            co_await shoot(*s.app, QStringLiteral("main"), dark);
            // The side navigation expanded, on the settings page.
            QQuickItem *center = requireItem(*s.app, QStringLiteral("controlCenter"));
            center->setProperty("expanded", true);
            center->setProperty("currentIndex", 3);
            co_await shoot(*s.app, QStringLiteral("settings-expanded"), dark);
            co_await s.app->service().shutdownGracefully();
        }
        {
            // A saved folder that cannot be made: a file stands where its parent should be.
            const QString blocker = QDir::home().filePath(QStringLiteral("not-a-folder"));
            QFile f(blocker);
            f.open(QIODevice::WriteOnly);
            f.close();
            QSettingsPreferences prefs;
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyStoragePath), blocker + QStringLiteral("/store"));
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyPort), 0);
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyOnboarded), true);
            Session s(dark, true);
            co_await s.app->start();
            if (!co_await waitUntil([&] { return s.app->service().phaseName() == QLatin1String("error"); }))
                throw std::runtime_error("no error phase");
            co_await shoot(*s.app, QStringLiteral("error"), dark);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: nookbox-screenshots OUTPUT_DIR\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    DesktopApp::prepareProcess();
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    int code = 0;
    QTimer::singleShot(0, [&] {
        [](int *code) -> QCoro::Task<void> {
            try {
                co_await run();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "screenshots: %s\n", e.what());
                *code = 1;
            }
            QCoreApplication::exit(0);
        }(&code);
    });
    QApplication::exec();
    std::fprintf(stderr, "screenshots: %d images in %s\n", g_written, qPrintable(g_out));
    return code != 0 || g_failed ? 1 : 0;
}
