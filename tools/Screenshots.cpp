// Screenshots of the desktop application in each of its states, light and dark in Russian and
// light in English (files ending in -en), at the window's default size and at a wide desktop size. Runs the application's own code (DesktopApp with the
// Qt implementations of the native services, the QML module, a real node on loopback) in a
// fresh home folder; only the folder picker answers by itself.
//
// usage: nookbox-screenshots OUTPUT_DIR   (HOME and XDG_* should point at a fresh folder)

#include "desktop/AppContext.h"
#include "desktop/DesktopApp.h"
#include "desktop/StorageAppEntry.h"
#include "platform/backends/FileKeyStore.h"
#include "platform/backends/SystemBackends.h"
#include "platform/FolderPicker.h"
#include "platform/Preferences.h"
#include "platform/SecureValueStore.h"
#include "platform/UserFolders.h"
#include "platform/qt/QtScreenInfo.h"
#include "platform/qt/QtSystemTray.h"
#include "services/AppSettings.h"
#include "storage/MetaDb.h"
#include "storage/SecureKeyStore.h"
#include "app/StorageApp.h"

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QTcpServer>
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

// A statically linked QML module needs this reference; without it the linker may drop the plugin
// and the QML import would fail at run time.
Q_IMPORT_QML_PLUGIN(Nookbox_UiPlugin)

using namespace nookbox;

namespace {

// A desktop key store whose keyring stays locked.
class LockedKeyring : public SecureValueStore {
public:
    // Reports success, so the locked state first shows when a key is read.
    QCoro::Task<void> ensureReady() override { co_return; }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // The co_return after the throw is unreachable but makes this function a coroutine. The
        // exception is therefore kept in the task and rethrown where it is awaited, instead of
        // leaving the call itself.
        throw KeyStoreError(FailureKind::keyStoreLocked,
                            "key store read of \"" + key.toStdString() + "\" failed: the keyring holding it is locked");
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override { co_return; }
    QString describe() const override { return QStringLiteral("the system key store"); }
};

// Both dialogs return the same string at once. A default answer is an empty path that counts as
// chosen, not as a cancelled dialog, because the optional holds a value.
class AnsweringPicker : public FolderPicker {
public:
    QString answer;
    QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return answer; }
    QCoro::Task<std::optional<QString>> chooseSaveFile(QString, QString) override { co_return answer; }
};

struct Size {
    int width;
    int height;
};
// shoot() takes one picture per entry. A full run has 24 scenes in each of 3 tours, so two sizes
// give 24 x 3 x 2 = 144 files; one more size adds 72.
const Size kSizes[] = {{520, 720}, {1280, 800}};

// Set by main() before the event loop starts; shoot() builds file paths from it.
QString g_out;
// The language of the tour under way: "ru" or "en".
QString g_language = QStringLiteral("ru");
int g_written = 0;
// Set when a picture cannot be saved. The tour goes on to the remaining pictures, and main() turns
// the flag into exit code 1.
bool g_failed = false;

// Suspends the coroutine instead of blocking, so the window keeps painting and animating. The
// timer lives in the coroutine frame and so survives the suspension.
QCoro::Task<void> sleep(int ms)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

// Checks before the first sleep, so a condition that already holds costs no time; afterwards it
// polls about every 20 ms. cond is held by reference, so the task has to be awaited in the same
// expression that creates it, as the callers do: a stored task would outlive the temporary
// function.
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

// Resizes the window, lets animations settle, and writes NAME-THEME-WxH.png. prepare runs after
// each resize (to scroll to what the picture is about).
QCoro::Task<void> shoot(DesktopApp &app, const QString &name, bool dark, std::function<void()> prepare = {})
{
    QQuickWindow *window = app.window();
    for (const Size &size : kSizes) {
        window->resize(size.width, size.height);
        // The window system applies a resize later, if at all. The result is not checked, so a
        // size that is not granted costs 5 seconds and the tour carries on.
        co_await waitUntil([&] { return window->width() == size.width && window->height() == size.height; }, 5000);
        co_await sleep(100);
        // Runs once per size because the layout, and with it the scroll range, differs between a
        // narrow and a wide window.
        if (prepare)
            prepare();
        // Colour animations (200 ms), dialogs and the layout switch settle.
        co_await sleep(450);
        const QImage image = window->grabWindow();
        // The three-string arg() fills %1 to %3 in one go, and the two numbers then take %4 and
        // %5. "devices" in the light English tour at the first size becomes
        // devices-light-en-520x720.png; the Russian one has no language part.
        const QString file = QDir(g_out).filePath(QStringLiteral("%1-%2%3-%4x%5.png")
                                                      .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                                           g_language == u"ru" ? QString() : QStringLiteral("-en"))
                                                      .arg(size.width)
                                                      .arg(size.height));
        if (image.isNull() || !image.save(file)) {
            std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(file));
            g_failed = true;
        } else {
            // Only the paths of written pictures go to standard output; errors and the final count
            // go to standard error, so the list can be piped.
            std::printf("%s\n", qPrintable(file));
            ++g_written;
        }
    }
}

// Unlike a search for what the user sees, this ignores visibility, so items on pages that are not
// current are found too. The first match in depth-first order wins.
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

// A missing item throws, and the exception passes through the awaiting coroutines to main(), which
// ends the run with exit code 1 instead of photographing the wrong state.
QQuickItem *requireItem(DesktopApp &app, const QString &name)
{
    QQuickItem *item = findItem(app.window()->contentItem(), name);
    if (!item)
        throw std::runtime_error("no item " + name.toStdString());
    return item;
}

// One application with its own set of services, living for one block of run(). app is declared
// last so that it is destroyed before the services handed to it.
struct Session {
    QSettingsPreferences prefs;
    std::unique_ptr<SecureKeyStore> keys;
    AnsweringPicker picker;
    StandardUserFolders folders;
    QtScreenInfo screens;
    QtSystemTray tray;
    std::unique_ptr<DesktopApp> app;

    Session(bool dark, bool startEntry, std::shared_ptr<SecureValueStore> backend = {})
    {
        // Has to be read before the default backend is filled in, since from then on backend is
        // set in both cases.
        const bool locked = backend != nullptr;
        if (!backend)
            backend = std::make_shared<FileKeyStore>(FileKeyStore::defaultPath(), QByteArray("screenshots"));
        keys = std::make_unique<SecureKeyStore>(std::move(backend), SecureKeyStore::Mode::secure);
        DesktopOptions options;
        // The way out into a key file is offered only in the scene with a given backend, the
        // locked keyring; the other sessions already keep their keys in a file.
        if (locked)
            options.service.useFileKeyStore = [] { return FileKeyStore::defaultPath(); };
        options.service.bindHost = "127.0.0.1";
        // A free port, as a real first run's 7345 would look.
        QTcpServer probe;
        // Port 0 lets the system pick a free port, which serverPort() then reports. The probe
        // closes when the constructor ends, so the port is free again before the caller starts the
        // application.
        probe.listen(QHostAddress::LocalHost, 0);
        options.service.onboardingPort = probe.serverPort();
        options.forcedDark = dark;
        options.language = g_language;
        options.controlSocket = false;
        options.startEntry = startEntry;
        // A quit requested by the application is ignored, because run() decides when a session
        // ends.
        options.exit = [](int) {};
        app = std::make_unique<DesktopApp>(DesktopServices{prefs, *keys, picker, folders, screens, tray, nullptr}, options);
    }
};

// Scrolls the page's flickable so that the item is near its top.
void scrollTo(DesktopApp &app, const QString &page, const QString &item)
{
    QQuickItem *p = requireItem(app, page);
    auto *flick = p->property("flickable").value<QQuickItem *>();
    // Looked up before the flickable is tested, so a wrong item name throws even on a page that
    // does not scroll.
    QQuickItem *target = requireItem(app, item);
    if (!flick)
        return;
    const QPointF at = target->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0));
    // The furthest scroll position, and 0 when everything fits. With content 900 high in a view of
    // 600 it is 300: an item at y 200 scrolls to 184, one at y 500 stops at 300 and sits lower in
    // the picture.
    const qreal most = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
    flick->setProperty("contentY", std::clamp<qreal>(at.y() - 16, 0, most));
}

// Every page of the main window in its states, with demonstration data written straight into the
// node's database (two devices with blobs, audit entries of every result colour).
QCoro::Task<void> mainWindowTour(DesktopApp &app, bool dark)
{
    StorageService &service = app.service();
    QQuickItem *center = requireItem(app, QStringLiteral("controlCenter"));
    const auto page = [&](int i) { center->setProperty("currentIndex", i); };

    page(0);
    co_await shoot(app, QStringLiteral("overview-running"), dark);
    // This call stops the running node and the one after the picture starts it again, so the
    // pairing code below is requested from a running node.
    co_await service.toggleServer();
    co_await shoot(app, QStringLiteral("overview-stopped"), dark);
    co_await service.toggleServer();
    service.requestPairingCode();
    co_await shoot(app, QStringLiteral("overview-code"), dark,
                   [&] { scrollTo(app, QStringLiteral("page0"), QStringLiteral("pairingArea")); });
    // The message the overview's copy button shows, in the tour's language.
    const QString copied = QCoreApplication::translate("HomeScreen", "%1 скопировано")
                               .arg(QCoreApplication::translate("HomeScreen", "Ключ"));
    // A QML function with untyped parameters takes them as QVariant, so the argument has to be
    // passed as exactly that type or the call finds no match.
    QMetaObject::invokeMethod(center, "showMessage", Q_ARG(QVariant, copied));
    co_await shoot(app, QStringLiteral("overview-snackbar"), dark);
    // Leaves the message time to disappear, so it does not show in the next picture of the same
    // page.
    co_await sleep(4500);
    // A device pairs with the code on screen: the code gives way to its name.
    Q_EMIT service.app()->devicePaired(QString::fromStdString(service.currentPairCode()->code),
                                       QStringLiteral("3f1c9a2e-phone"), QStringLiteral("Pixel 8"));
    co_await shoot(app, QStringLiteral("overview-paired"), dark,
                   [&] { scrollTo(app, QStringLiteral("page0"), QStringLiteral("pairingArea")); });
    {
        // A port change to a port another program holds: refused, and the card says so until
        // the next action.
        QTcpServer holder;
        // The holder stays in scope until the picture is taken, which keeps the port occupied for
        // both the attempt and the shot.
        holder.listen(QHostAddress::Any, 0);
        // The refusal is what this scene is about, so its exception must not end the tour.
        try {
            co_await service.updatePort(holder.serverPort());
        } catch (const std::exception &) {
        }
        co_await shoot(app, QStringLiteral("overview-port-busy"), dark);
    }
    // Stop and start: the node runs again as before, and the refused port is no longer the latest
    // action.
    co_await service.toggleServer();
    co_await service.toggleServer();

    // Both empty lists have to be photographed before the demonstration rows go in below.
    page(1);
    co_await shoot(app, QStringLiteral("devices-empty"), dark);
    page(2);
    co_await shoot(app, QStringLiteral("events-empty"), dark);

    MetaDb &db = service.app()->db();
    // In seconds, and the base of the times below, so ages look the same on whatever day the tool
    // runs: now - 86400 * 3 is three days ago.
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    db.upsertPeer(Peer{.userUuid = "3f1c9a2e-phone", .pubkey = "ed25519:Qm9iJ3MgcGhvbmUga2V5IGZvciBzY3JlZW5zaG90cw==",
                       .name = "Pixel 8", .addedAt = now - 86400 * 3});
    // An empty name shows how a device that gave none is listed.
    db.upsertPeer(Peer{.userUuid = "b7e0d4c1-laptop", .pubkey = "ed25519:TGFwdG9wIGtleSBmb3Igc2NyZWVuc2hvdHMgb25seQ==",
                       .name = "", .addedAt = now - 3600});
    db.notePeerTls("3f1c9a2e-phone");
    const std::string hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    // 1572864 and 524288 bytes are 1.5 MiB and 512 KiB, so the phone holds 2 MiB in two blobs.
    db.insertBlob("3f1c9a2e-phone", hash, 1572864, now - 600);
    db.insertBlob("3f1c9a2e-phone", "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae", 524288, now - 300);
    db.appendAudit(AuditOp::pair, AuditResult::ok, std::string("3f1c9a2e-phone"), now - 86400 * 3, "");
    db.appendAudit(AuditOp::put, AuditResult::ok, std::string("3f1c9a2e-phone"), now - 600, "", hash, 1572864);
    db.appendAudit(AuditOp::get, AuditResult::range, std::string("3f1c9a2e-phone"), now - 500, "bytes=900000000-", hash, 0);
    db.appendAudit(AuditOp::pair, AuditResult::badCode, std::nullopt, now - 400, "");
    db.appendAudit(AuditOp::put, AuditResult::quotaExceeded, std::string("b7e0d4c1-laptop"), now - 300, "", hash, 9000000);
    db.appendAudit(AuditOp::put, AuditResult::integrity, std::string("b7e0d4c1-laptop"), now - 200, "", hash, 4096);
    // This device has no peer row, so the event list has to show an entry whose device is not
    // among the paired ones.
    db.appendAudit(AuditOp::revoke, AuditResult::ok, std::string("0a1b2c3d-tablet"), now - 100, "ui+wipe");
    // Guessers on the LAN, shut out after their tries: every refused attempt of the code window
    // counted on one row.
    const std::int64_t flood = db.appendAudit(AuditOp::pair, AuditResult::badCode, std::string("guess"), now - 90, "");
    // The row appended above is the first attempt and i runs from 1 to 509, which makes 510 in
    // all. Only the last pass, where i + 1 is 510, carries the summary text.
    for (int i = 1; i < 510; ++i)
        db.repeatAudit(flood, now - 60,
                       i + 1 < 510 ? std::string()
                                   : "510 refused attempts from 3 sources, 3 shut out after too many wrong codes");
    db.appendAudit(AuditOp::remove, AuditResult::ok, std::string("3f1c9a2e-phone"), now - 30, "", hash, 0);
    // One device active right now, the other an hour ago.
    db.setPeerLastSeen("3f1c9a2e-phone", now - 20);
    db.setPeerLastSeen("b7e0d4c1-laptop", now - 3600);
    // The rows went straight into the database, past the service, so the pages have to be told to
    // read them again.
    Q_EMIT service.changed();

    page(1);
    co_await shoot(app, QStringLiteral("devices"), dark);
    // Opens the confirmation for the nameless laptop. The dialog is closed after the picture
    // without being confirmed, so the device stays in the list.
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page1")), "revoke",
                              Q_ARG(QVariant, QStringLiteral("b7e0d4c1-laptop")), Q_ARG(QVariant, QString()));
    co_await shoot(app, QStringLiteral("dialog-revoke"), dark);
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page1")), "closeDialogs");
    page(2);
    co_await shoot(app, QStringLiteral("events"), dark);
    // Emits the button's signal directly, without a mouse event, so no control ends up hovered or
    // pressed in the picture.
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("filter_errors")), "clicked");
    co_await shoot(app, QStringLiteral("events-errors"), dark);
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("filter_all")), "clicked");

    page(3);
    // Set for the settings pictures and taken back at the end of the tour.
    center->setProperty("expanded", true);
    co_await shoot(app, QStringLiteral("settings"), dark);
    // Written into the page by hand so the dialog has a path to show without going through the
    // picker.
    requireItem(app, QStringLiteral("page3"))->setProperty("pickedFolder", QStringLiteral("/srv/nookbox"));
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "openFolderDialog");
    co_await shoot(app, QStringLiteral("dialog-folder"), dark);
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "closeDialogs");
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "openResetDialog");
    co_await shoot(app, QStringLiteral("dialog-reset"), dark);
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "closeDialogs");
    co_await shoot(app, QStringLiteral("settings-keys"), dark,
                   [&] { scrollTo(app, QStringLiteral("page3"), QStringLiteral("loginStartSwitch")); });
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "openBackupDialog",
                              Q_ARG(QVariant, QStringLiteral("/home/anna/nookbox-keys.backup")));
    co_await shoot(app, QStringLiteral("dialog-backup"), dark);
    QMetaObject::invokeMethod(requireItem(app, QStringLiteral("page3")), "closeDialogs");
    center->setProperty("expanded", false);
    page(0);
}

QCoro::Task<void> clearSettings()
{
    QSettingsPreferences prefs;
    // These settings outlive a tour: without removing them, the second one would find a node
    // already set up and skip onboarding. A new setting that affects startup belongs in this list
    // too.
    for (const char *k : {AppSettings::kKeyStoragePath, AppSettings::kKeyPort, AppSettings::kKeyOnboarded,
                          AppSettings::kKeyMinimizeToTray})
        prefs.remove(QString::fromLatin1(k));
    co_return;
}

QCoro::Task<void> run()
{
    const struct {
        const char *language;
        bool dark;
    } tours[] = {{"ru", false}, {"ru", true}, {"en", false}};
    for (const auto &tour : tours) {
        const bool dark = tour.dark;
        // Has to be set before the Session is built, which passes it to the application; shoot()
        // also names the files by it.
        g_language = QString::fromLatin1(tour.language);
        co_await clearSettings();
        // Each tour starts from an empty store.
        QDir(StorageService::defaultStoragePath()).removeRecursively();
        {
            // Loading, then the first-run onboarding, then the main window.
            Session s(dark, /*startEntry=*/false);
            // With startEntry false the application stays in its loading phase, which would
            // otherwise pass too quickly to photograph; startEntry() then lets it move on.
            co_await s.app->start();
            co_await shoot(*s.app, QStringLiteral("loading"), dark);
            s.app->startEntry();
            if (!co_await waitUntil([&] { return s.app->service().phaseName() == QLatin1String("onboarding"); }))
                throw std::runtime_error("no onboarding phase");
            co_await shoot(*s.app, QStringLiteral("onboarding"), dark);
            // The keyboard focus ring, as Tab leaves it on "Продолжить".
            s.app->window()->requestActivate();
            // The Tab reason matters: Qt Quick Controls draw the focus ring for keyboard focus,
            // not for focus gained in other ways.
            QMetaObject::invokeMethod(requireItem(*s.app, QStringLiteral("continueButton")), "forceActiveFocus",
                                      Q_ARG(Qt::FocusReason, Qt::TabFocusReason));
            co_await shoot(*s.app, QStringLiteral("onboarding-focus"), dark);
            co_await s.app->service().completeOnboarding(s.app->service().defaultFolder());
            // Setup can end in another phase without throwing, so the phase is checked before the
            // tour relies on a running node.
            if (s.app->service().phaseName() != QLatin1String("ready"))
                throw std::runtime_error("the node did not start: " + s.app->service().errorMessage().toStdString());
            co_await mainWindowTour(*s.app, dark);
            // Awaited before the session goes away, because later scenes of this tour point at the
            // same store folder.
            co_await s.app->service().shutdownGracefully();
        }
        {
            // A saved folder that cannot be made: a file stands where its parent should be.
            const QString blocker = QDir::home().filePath(QStringLiteral("not-a-folder"));
            QFile f(blocker);
            // Opening for writing creates the file, or empties the one an earlier tour left, so
            // the scene can be repeated.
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
            QMetaObject::invokeMethod(requireItem(*s.app, QStringLiteral("detailsButton")), "clicked");
            co_await shoot(*s.app, QStringLiteral("error-details"), dark);
        }
        {
            // The desktop's keyring is locked: the way on is to unlock it or keep the keys in a file.
            QSettingsPreferences prefs;
            // The onboarded flag is still saved from the scene before, so only the folder has to
            // be pointed back at a usable place.
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyStoragePath), StorageService::defaultStoragePath());
            Session s(dark, true, std::make_shared<LockedKeyring>());
            co_await s.app->start();
            if (!co_await waitUntil([&] { return s.app->service().phaseName() == QLatin1String("error"); }))
                throw std::runtime_error("no error phase");
            co_await shoot(*s.app, QStringLiteral("error-keyring"), dark);
        }
        {
            // The saved port is held by another program.
            QTcpServer holder;
            // Listens on loopback, the address the node binds to, so the two collide. Declared
            // before the session, the holder also outlives it and keeps the port taken throughout.
            holder.listen(QHostAddress::LocalHost, 0);
            QSettingsPreferences prefs;
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyStoragePath), StorageService::defaultStoragePath());
            prefs.setValue(QString::fromLatin1(AppSettings::kKeyPort), int(holder.serverPort()));
            Session s(dark, true);
            co_await s.app->start();
            if (!co_await waitUntil([&] { return s.app->service().phaseName() == QLatin1String("error"); }))
                throw std::runtime_error("no error phase");
            co_await shoot(*s.app, QStringLiteral("error-port"), dark);
            co_await s.app->service().shutdownGracefully();
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Wrong usage exits with 2, while a run that failed or could not write a picture exits with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: nookbox-screenshots OUTPUT_DIR\n");
        return 2;
    }
    QApplication qapp(argc, argv);
    // Has to precede any use of settings or standard folders, since Qt derives their locations
    // from the application name.
    QCoreApplication::setApplicationName(QStringLiteral("nookbox"));
    DesktopApp::prepareProcess();
    registerSystemBackends();
    g_out = QString::fromLocal8Bit(argv[1]);
    // The pointer out of the way, so no control is shown hovered.
    QCursor::setPos(0, 0);
    QDir().mkpath(g_out);
    int code = 0;
    // Fires once exec() runs the event loop, which the tour's timers and windows depend on.
    QTimer::singleShot(0, [&] {
        // The lambda captures nothing and gets code as a parameter on purpose. Captures live in
        // the lambda object, a temporary that is gone after the first suspension, while parameters
        // are kept in the coroutine frame.
        [](int *code) -> QCoro::Task<void> {
            try {
                co_await run();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "screenshots: %s\n", e.what());
                *code = 1;
            }
            // Reached after success and after a caught exception alike; without it exec() might
            // not return. The outcome travels through code, not through this argument.
            QCoreApplication::exit(0);
        }(&code);
    });
    QApplication::exec();
    std::fprintf(stderr, "screenshots: %d images in %s\n", g_written, qPrintable(g_out));
    return code != 0 || g_failed ? 1 : 0;
}
