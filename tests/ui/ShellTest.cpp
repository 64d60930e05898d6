// The application shell on the real QML: a screen per phase of the service, the onboarding
// screen, what the close button does, the navigation's switch at 900 px, and the tray menu.
#include "UiFixture.h"

#include "desktop/DesktopWindow.h"
#include "desktop/StorageAppEntry.h"
#include "desktop/TrayController.h"
#include "platform/qt/QtWindowManager.h"
#include "platform/backends/FileKeyStore.h"
#include "services/AppSettings.h"
#include "services/StorageService.h"
#include "support/Await.h"
#include "support/HttpTestClient.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QPointer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace nookbox;
using namespace nookbox::test;

namespace {

const QString kOnboardingText =
    QStringLiteral("Выберите папку на этом компьютере для E2EE-блобов мессенджера. ПК видит только шифротекст — ключи "
                   "остаются у клиентов.");
const QString kWarningText =
    QStringLiteral("Не выбирайте папку внутри iCloud, Dropbox или OneDrive — синхронизация может повредить данные.");

// The node answers its health request on that port.
bool serves(int port)
{
    if (port <= 0)
        return false;
    try {
        const auto response = runOffThread([port] {
            return exchangeOnce(port, "GET /hvn/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        });
        return response && response->status == 200;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

TEST_F(UiTest, FirstRunShowsLoadingThenOnboardingAndNoTrayUntilReady)
{
    launch(/*startEntry=*/false);
    EXPECT_EQ(window()->title(), kWindowTitle);
    EXPECT_EQ(window()->size(), kWindowSize);
    EXPECT_EQ(window()->minimumSize(), kMinimumWindowSize);
    // Centred in the visible area under the pointer.
    EXPECT_EQ(window()->framePosition(), QPoint((1280 - 520) / 2, (800 - 720) / 2));
    ASSERT_TRUE(waitFor(QStringLiteral("loadingScreen")));
    EXPECT_TRUE(visibleTexts().isEmpty()) << visibleTexts().join('|').toStdString();

    app->startEntry();
    waitForPhase(QStringLiteral("onboarding"));
    ASSERT_TRUE(waitFor(QStringLiteral("onboardingScreen")));
    const QStringList texts = visibleTexts();
    for (const QString &text : {QStringLiteral("Личное хранилище"), kOnboardingText, kWarningText,
                                QStringLiteral("Папка хранения"), QStringLiteral("Выбрать другую"),
                                QStringLiteral("Продолжить")})
        EXPECT_TRUE(texts.contains(text)) << text.toStdString() << " missing from " << texts.join('|').toStdString();
    EXPECT_EQ(find(QStringLiteral("folderText"))->property("text").toString(),
              QDir(userFolders.folder).filePath(QStringLiteral("nookbox/data")));
    EXPECT_EQ(tray.menusInstalled, 0);
    EXPECT_TRUE(tray.icon.isEmpty());
    EXPECT_FALSE(app->entry().hasTray());
}

TEST_F(UiTest, OnboardingPicksAFolderAndStartsTheNodeThere)
{
    launch();
    waitForPhase(QStringLiteral("onboarding"));
    QQuickItem *pick = waitFor(QStringLiteral("pickButton"));
    QQuickItem *proceed = find(QStringLiteral("continueButton"));
    QQuickItem *folder = find(QStringLiteral("folderText"));
    ASSERT_TRUE(pick && proceed && folder);
    const QString defaultFolder = folder->property("text").toString();
    EXPECT_TRUE(pick->isEnabled());
    EXPECT_TRUE(proceed->isEnabled());

    // A cancelled picker keeps the folder; a chosen one replaces it.
    picker.answers = {std::nullopt};
    click(pick);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.openedAt.isEmpty(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(picker.openedAt.value(0), defaultFolder);
    EXPECT_EQ(folder->property("text").toString(), defaultFolder);
    const QString chosen = tmp.filePath(QStringLiteral("chosen/store"));
    picker.answers = {chosen};
    click(pick);
    EXPECT_TRUE(QTest::qWaitFor([&] { return folder->property("text").toString() == chosen; }, 5000));

    // Continue: busy at once (both buttons off, the spinner in the button) for as long as the
    // screen is still there; the service moves to loading at once and the screen goes.
    QPointer<QQuickItem> guardedProceed(proceed), guardedPick(pick);
    click(proceed);
    if (guardedProceed) {
        EXPECT_TRUE(guardedProceed->property("busy").toBool());
        EXPECT_FALSE(guardedProceed->isEnabled());
        EXPECT_FALSE(guardedPick->isEnabled());
    }
    waitForPhase(QStringLiteral("ready"));
    ASSERT_TRUE(waitFor(QStringLiteral("controlCenter")));
    EXPECT_TRUE(app->service().running());
    EXPECT_EQ(app->service().storagePathInEffect().value_or(""), chosen.toStdString());
    EXPECT_TRUE(QFile::exists(chosen));
    EXPECT_TRUE(serves(app->service().listenPort()));
    // The node is ready: the tray icon comes up with its tooltip and menu.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->entry().hasTray() && app->entry().tray()->initialized(); }, 5000));
    EXPECT_EQ(tray.icon, kTrayIconPath);
    EXPECT_EQ(tray.toolTip, QStringLiteral("nookbox — личное хранилище"));
    EXPECT_EQ(tray.labels(), (QStringList{"Показать окно", "Остановить сервер", "-", "Выход"}));
}

TEST_F(UiTest, OnboardingIntoAFolderThatCannotBeMadeShowsTheErrorAndRetryReturns)
{
    onboardIntoABlockedFolder();
    if (HasFatalFailure())
        return;
    // Russian, with the way on; the English text only under "Подробнее".
    QQuickItem *message = waitFor(QStringLiteral("errorText"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->property("text").toString().contains(QStringLiteral("недоступна")))
        << message->property("text").toString().toStdString();
    EXPECT_FALSE(visibleTexts().contains(app->service().errorMessage()));
    EXPECT_TRUE(visibleTexts().contains(QStringLiteral("Повторить")));
    EXPECT_TRUE(visibleTexts().contains(QStringLiteral("Выбрать другую папку")));
    EXPECT_FALSE(app->entry().hasTray());
    click(find(QStringLiteral("detailsButton")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(QStringLiteral("errorDetails"))->isVisible(); }, 5000));

    // Nothing was saved, so the retry's init returns to the onboarding.
    click(find(QStringLiteral("retryButton")));
    waitForPhase(QStringLiteral("onboarding"));
    EXPECT_TRUE(waitFor(QStringLiteral("onboardingScreen")));
}

TEST_F(UiTest, AFolderErrorOffersAnotherFolderThatStartsTheNodeAndIsSaved)
{
    onboardIntoABlockedFolder();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(app->service().errorAction(), QStringLiteral("chooseFolder"));

    const QString good = tmp.filePath(QStringLiteral("good"));
    picker.answers = {good};
    click(waitFor(QStringLiteral("chooseFolderButton")));
    waitForPhase(QStringLiteral("ready"));
    EXPECT_EQ(app->service().storagePathInEffect().value_or(""), good.toStdString());
    EXPECT_EQ(AppSettings::load(prefs).storagePath.value_or(""), good.toStdString());
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("blocker/store"))));
}

// The error screen without a message from the service.
TEST_F(UiTest, ErrorScreenWithoutAMessageSaysUnknownError)
{
    launch(false);
    QQmlComponent component(&app->engine());
    // The application's service before its first init: no message yet.
    ASSERT_TRUE(app->service().errorMessage().isEmpty());
    component.setData("import QtQuick\nimport Nookbox.Ui\n"
                      "ErrorScreen { width: 400; height: 400; service: App.service }",
                      QUrl(QStringLiteral("qrc:/test/ErrorWithoutMessage.qml")));
    QScopedPointer<QObject> screen(component.create());
    ASSERT_TRUE(screen) << component.errorString().toStdString();
    auto *item = qobject_cast<QQuickItem *>(screen.data());
    item->setParentItem(window()->contentItem());
    item->setZ(100);
    QTest::qWait(20);
    EXPECT_TRUE(visibleTexts(item).contains(QStringLiteral("Неизвестная ошибка"))) << visibleTexts(item).join('|').toStdString();
    EXPECT_TRUE(visibleTexts(item).contains(QStringLiteral("Повторить")));
    QQuickItem *retry = nullptr;
    for (QQuickItem *i : item->findChildren<QQuickItem *>()) {
        if (i->objectName() == QStringLiteral("retryButton"))
            retry = i;
    }
    QSignalSpy finished(&app->service(), &StorageService::operationFinished);
    click(retry);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(5000));
    EXPECT_EQ(finished.at(0).at(1).value<StorageService::Operation>(), StorageService::Operation::Init)
        << "the retry runs init again";
}

TEST_F(UiTest, CloseWithoutTrayIconYetQuits)
{
    // Onboarding and a failed start come before the tray icon: a window hidden there could not
    // be brought back, so the close button ends the application (minimise-to-tray on, the
    // default, changes nothing).
    launch();
    waitForPhase(QStringLiteral("onboarding"));
    EXPECT_FALSE(app->entry().hasTray());
    window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 30000));
    EXPECT_EQ(exitCode.value_or(-1), 0);
}

TEST_F(UiTest, CloseButtonHidesQuitsOrWaitsAsSetAndTrayAllows)
{
    launch();
    waitForPhase(QStringLiteral("onboarding"));

    // Ready: hidden to the tray, the node keeps serving.
    picker.answers = {tmp.filePath(QStringLiteral("store"))};
    click(waitFor(QStringLiteral("pickButton")));
    QTest::qWait(50);
    click(find(QStringLiteral("continueButton")));
    waitForPhase(QStringLiteral("ready"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->entry().hasTray(); }, 5000));
    window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window()->isVisible(); }, 5000));
    EXPECT_FALSE(exitCode);
    EXPECT_TRUE(serves(app->service().listenPort()));
    // The tray brings it back.
    ASSERT_TRUE(tray.listener);
    tray.listener->onTrayIconMouseDown();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->isVisible(); }, 5000));

    // A desktop without a tray: the window goes to the taskbar, not out of reach.
    tray.available = false;
    window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->windowStates() & Qt::WindowMinimized; }, 5000));
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(exitCode);
    window()->showNormal();

    // Minimise-to-tray off: the node is shut down and the application ends with 0.
    await(app->service().setMinimizeToTray(false));
    const int port = app->service().listenPort();
    window()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 30000));
    EXPECT_EQ(exitCode.value_or(-1), 0);
    EXPECT_FALSE(app->service().hasNode());
    EXPECT_FALSE(serves(port));
}

TEST_F(UiTest, NavigationSwitchesAt900PixelsAndKeepsThePage)
{
    preconfigure(tmp.filePath(QStringLiteral("store")));
    launch();
    waitForPhase(QStringLiteral("ready"));
    ASSERT_TRUE(waitFor(QStringLiteral("controlCenter")));

    resize(899, 720);
    EXPECT_TRUE(find(QStringLiteral("bottomBar")));
    EXPECT_FALSE(find(QStringLiteral("navigationRail")));
    // The bar shows all four labels.
    const QStringList barTexts = visibleTexts(find(QStringLiteral("bottomBar")));
    EXPECT_EQ(barTexts, (QStringList{"Обзор", "Устройства", "События", "Настройки"}));
    click(find(QStringLiteral("barItem2")));
    ASSERT_TRUE(waitFor(QStringLiteral("page2")));
    EXPECT_TRUE(visibleTexts(find(QStringLiteral("page2"))).contains(QStringLiteral("События")));

    resize(900, 720);
    ASSERT_TRUE(find(QStringLiteral("navigationRail")));
    EXPECT_FALSE(find(QStringLiteral("bottomBar")));
    EXPECT_TRUE(find(QStringLiteral("page2")));
    EXPECT_FALSE(find(QStringLiteral("page0")));
    // Collapsed: 76 px, only the selected destination labelled, the status as a dot only.
    QQuickItem *rail = find(QStringLiteral("navigationRail"));
    EXPECT_EQ(rail->width(), 76);
    QStringList railTexts = visibleTexts(rail);
    EXPECT_TRUE(railTexts.contains(QStringLiteral("События")));
    EXPECT_FALSE(railTexts.contains(QStringLiteral("Обзор")));
    EXPECT_FALSE(railTexts.contains(QStringLiteral("Нода работает")));
    EXPECT_EQ(find(QStringLiteral("railToggle"))->property("toolTipText").toString(), QStringLiteral("Развернуть меню"));

    // Expanded: at least 232 px, every label, the name and the node status in words.
    click(find(QStringLiteral("railToggle")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return rail->width() >= 232; }, 5000));
    railTexts = visibleTexts(rail);
    for (const char *text : {"QOR Storage", "Обзор", "Устройства", "События", "Настройки", "Нода работает"})
        EXPECT_TRUE(railTexts.contains(QString::fromUtf8(text))) << text;
    EXPECT_EQ(find(QStringLiteral("railToggleExpanded"))->property("toolTipText").toString(),
              QStringLiteral("Свернуть меню"));
    click(find(QStringLiteral("railItem3")));
    ASSERT_TRUE(waitFor(QStringLiteral("page3")));

    // The stop shows in the footer.
    await(app->service().toggleServer());
    QTest::qWait(50);
    EXPECT_TRUE(visibleTexts(rail).contains(QStringLiteral("Нода остановлена")));

    resize(899, 720);
    EXPECT_TRUE(find(QStringLiteral("page3")));
    EXPECT_TRUE(find(QStringLiteral("bottomBar")));
}

TEST_F(UiTest, TrayMenuFollowsTheServerFromTheMenuAndFromElsewhere)
{
    preconfigure(tmp.filePath(QStringLiteral("store")));
    launch();
    waitForPhase(QStringLiteral("ready"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->entry().hasTray() && app->entry().tray()->initialized(); }, 5000));
    EXPECT_EQ(tray.labels(), (QStringList{"Показать окно", "Остановить сервер", "-", "Выход"}));

    // From the menu: stop, then start again.
    const int port = app->service().listenPort();
    tray.choose(QStringLiteral("Остановить сервер"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray.labels().value(1) == QStringLiteral("Запустить сервер"); }, 10000));
    EXPECT_FALSE(app->service().running());
    EXPECT_FALSE(serves(port));
    tray.choose(QStringLiteral("Запустить сервер"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray.labels().value(1) == QStringLiteral("Остановить сервер"); }, 10000));
    EXPECT_TRUE(app->service().running());
    EXPECT_TRUE(serves(app->service().listenPort()));

    // From elsewhere (a screen, ctl): the label follows the service's notification.
    await(app->service().toggleServer());
    EXPECT_EQ(tray.labels().value(1), QStringLiteral("Запустить сервер"));
    await(app->service().toggleServer());
    EXPECT_EQ(tray.labels().value(1), QStringLiteral("Остановить сервер"));

    // A choice from a menu that was replaced since is ignored.
    const int staleId = tray.menu[1].id;
    await(app->service().setMinimizeToTray(true));
    ASSERT_NE(tray.menu[1].id, staleId);
    tray.listener->onTrayMenuItemClick(staleId);
    QTest::qWait(100);
    EXPECT_TRUE(app->service().running());

    // Secondary button: the menu only; primary: the window.
    window()->hide();
    tray.listener->onTrayIconRightMouseDown();
    EXPECT_EQ(tray.popUps, 1);
    EXPECT_FALSE(window()->isVisible());
    tray.listener->onTrayIconMouseDown();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->isVisible(); }, 5000));

    // "Выход": graceful shutdown, status 0.
    tray.choose(QStringLiteral("Выход"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return exitCode.has_value(); }, 30000));
    EXPECT_EQ(exitCode.value_or(-1), 0);
    EXPECT_FALSE(app->service().hasNode());
}

// Before init nothing is built, however often the service notifies.
TEST(TrayController, SyncBeforeInitBuildsNothing)
{
    MemoryPreferences prefs;
    QTemporaryDir tmp;
    SecureKeyStore keys(std::make_shared<FileKeyStore>(tmp.filePath(QStringLiteral("keys")), QByteArray("pw")),
                        SecureKeyStore::Mode::secure);
    StorageService service(prefs, keys);
    FakeTray tray;
    QtWindowManager window;
    TrayController controller(service, tray, window, [] {});
    await(controller.syncMenu());
    await(controller.syncMenu());
    EXPECT_EQ(tray.menusInstalled, 0);
    EXPECT_FALSE(tray.listener);
    await(controller.init());
    EXPECT_EQ(tray.menusInstalled, 1);
    EXPECT_EQ(tray.labels(), (QStringList{"Показать окно", "Запустить сервер", "-", "Выход"}));
    await(controller.syncMenu());
    EXPECT_EQ(tray.menusInstalled, 2);
    controller.dispose();
    EXPECT_FALSE(tray.listener);
}

TEST(DesktopWindow, CentresUnderThePointerElseOnTheMainScreen)
{
    FakeScreens screens;
    screens.areas = {QRect(0, 0, 1920, 1050), QRect(1920, 0, 1280, 1024)};
    screens.primary = 0;
    struct Case {
        QPoint pointer;
        QRect expected;
    } cases[] = {
        {{100, 100}, QRect(0, 0, 1920, 1050)},
        {{2000, 500}, QRect(1920, 0, 1280, 1024)},
        // Outside every screen: the main one.
        {{-50, -50}, QRect(0, 0, 1920, 1050)},
    };
    for (const Case &c : cases) {
        screens.pointer = c.pointer;
        EXPECT_EQ(visibleAreaUnderPointer(screens), c.expected);
    }
    EXPECT_EQ(centredPosition(QSize(520, 720), QRect(1920, 0, 1280, 1024)), QPoint(1920 + 380, 152));
    // Larger than the screen: the title bar stays on it.
    EXPECT_EQ(centredPosition(QSize(520, 720), QRect(0, 24, 400, 500)), QPoint(0, 24));
}

// A kept placement comes back as it was while its title bar can be grabbed on one of today's
// screens; otherwise its size comes back centred where the pointer is.
TEST(DesktopWindow, KeptPlacementComesBackWhileItsTitleBarIsOnAScreen)
{
    FakeScreens screens;
    screens.areas = {QRect(0, 0, 1920, 1050), QRect(1920, 0, 1280, 1024)};
    screens.pointer = {100, 100};
    struct Case {
        const char *what;
        std::optional<WindowPlacement> kept;
        WindowPlacement expected;
    } cases[] = {
        {"nothing kept", std::nullopt, {QRect(700, 165, 520, 720), false}},
        {"on the second screen", WindowPlacement{QRect(2000, 100, 800, 600), true}, {QRect(2000, 100, 800, 600), true}},
        {"title bar partly off the left edge", WindowPlacement{QRect(-300, 10, 520, 720), false},
         {QRect(-300, 10, 520, 720), false}},
        {"larger than its screen", WindowPlacement{QRect(1920, 0, 2000, 1500), false},
         {QRect(1920, 0, 1280, 1024), false}},
        {"below the minimum size", WindowPlacement{QRect(50, 50, 200, 100), false}, {QRect(50, 50, 420, 560), false}},
        {"on a screen that is gone", WindowPlacement{QRect(3500, 200, 600, 700), true},
         {QRect(660, 175, 600, 700), true}},
        {"only its bottom on a screen", WindowPlacement{QRect(100, -600, 600, 700), false},
         {QRect(660, 175, 600, 700), false}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(initialPlacement(c.kept, screens), c.expected) << c.what;

    MemoryPreferences prefs;
    EXPECT_FALSE(loadWindowPlacement(prefs));
    saveWindowPlacement(prefs, {QRect(-20, 30, 640, 700), true});
    EXPECT_EQ(loadWindowPlacement(prefs), (WindowPlacement{QRect(-20, 30, 640, 700), true}));
    for (const char *unreadable : {"1,2,3", "a,b,c,d", "10,10,0,500", ""}) {
        prefs.values.insert(QString::fromLatin1(kKeyWindowFrame), QString::fromLatin1(unreadable));
        EXPECT_FALSE(loadWindowPlacement(prefs)) << unreadable;
    }
}

TEST_F(UiTest, WindowSizePlaceAndMaximisedStateAreKeptAcrossRuns)
{
    const auto relaunch = [this] {
        await(app->service().shutdownGracefully());
        app.reset();
        launch(/*startEntry=*/false);
    };
    launch(/*startEntry=*/false);
    window()->setFramePosition(QPoint(100, 50));
    window()->resize(700, 600);
    // Kept shortly after the move, before the application ends.
    const WindowPlacement moved{QRect(100, 50, 700, 600), false};
    EXPECT_TRUE(QTest::qWaitFor([&] { return loadWindowPlacement(prefs) == moved; }, 3000));

    relaunch();
    EXPECT_EQ(window()->framePosition(), QPoint(100, 50));
    EXPECT_EQ(window()->size(), QSize(700, 600));
    EXPECT_FALSE(window()->windowStates() & Qt::WindowMaximized);

    window()->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(window()->windowStates() & Qt::WindowMaximized); }, 3000));
    relaunch();
    EXPECT_TRUE(window()->windowStates() & Qt::WindowMaximized);
    // The frame it had before stays kept, for when it is restored.
    EXPECT_EQ(loadWindowPlacement(prefs), (WindowPlacement{QRect(100, 50, 700, 600), true}));

    // Restored, moved and ended at once: the end keeps it.
    window()->showNormal();
    window()->setFramePosition(QPoint(300, 60));
    window()->resize(640, 580);
    relaunch();
    EXPECT_FALSE(window()->windowStates() & Qt::WindowMaximized);
    EXPECT_EQ(window()->size(), QSize(640, 580));
    EXPECT_EQ(window()->framePosition(), QPoint(300, 60));
}

// Every control of the onboarding is reached with Tab, shows that it has the focus, and works
// with Enter and Space.
TEST_F(UiTest, OnboardingWorksFromTheKeyboard)
{
    launch();
    waitForPhase(QStringLiteral("onboarding"));
    QQuickItem *pick = waitFor(QStringLiteral("pickButton"));
    QQuickItem *proceed = find(QStringLiteral("continueButton"));
    ASSERT_TRUE(pick && proceed);
    window()->requestActivate();
    // The offscreen platform may not report activation; focus is what the keys need.
    (void)QTest::qWaitFor([&] { return window()->isActive(); }, 2000);

    QTest::keyClick(window(), Qt::Key_Tab);
    EXPECT_EQ(window()->activeFocusItem(), pick);
    EXPECT_TRUE(pick->property("visualFocus").toBool());
    QTest::keyClick(window(), Qt::Key_Tab);
    EXPECT_EQ(window()->activeFocusItem(), proceed);
    EXPECT_TRUE(proceed->property("visualFocus").toBool());
    QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(window()->activeFocusItem(), pick);

    // Enter and Space open the picker.
    QTest::keyClick(window(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return picker.openedAt.size() == 1; }, 5000));
    QTest::keyClick(window(), Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return picker.openedAt.size() == 2; }, 5000));

    // Enter on "Продолжить" sets the node up.
    QTest::keyClick(window(), Qt::Key_Tab);
    ASSERT_EQ(window()->activeFocusItem(), proceed);
    QTest::keyClick(window(), Qt::Key_Return);
    waitForPhase(QStringLiteral("ready"));
    EXPECT_TRUE(app->service().running());
}
