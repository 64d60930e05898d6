#pragma once
// The desktop application on the real QML, with fakes for the native services that cannot run
// here (tray, folder picker, screens), a key file in a temporary folder and preferences in
// memory. The node is real: it listens on loopback, on a port of its own.

#include "desktop/DesktopApp.h"
#include "platform/FolderPicker.h"
#include "platform/ScreenInfo.h"
#include "platform/SystemTray.h"
#include "platform/UserFolders.h"
#include "storage/SecureKeyStore.h"
#include "support/HttpTestClient.h"
#include "support/MemoryPreferences.h"

#include <QImage>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <memory>
#include <optional>

// Readable texts in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace nookbox::test {

// The text of the QR code in the picture, read by zbar; empty when none is found.
std::string decodeQr(const QImage &picture);

class FakeTray : public SystemTray {
public:
    bool available = true;
    QString icon;
    QString toolTip;
    std::vector<TrayMenuItem> menu;
    int menusInstalled = 0;
    int popUps = 0;
    TrayListener *listener = nullptr;

    bool isAvailable() const override { return available; }
    void setIcon(const QString &imagePath) override { icon = imagePath; }
    void setToolTip(const QString &text) override { toolTip = text; }
    void setContextMenu(const std::vector<TrayMenuItem> &items) override
    {
        menu = items;
        ++menusInstalled;
    }
    void popUpContextMenu() override { ++popUps; }
    void setListener(TrayListener *l) override { listener = l; }

    QStringList labels() const;
    // Chooses the menu item with that label, as a click in the menu would.
    void choose(const QString &label);
};

class FakeFolderPicker : public FolderPicker {
public:
    // What the next dialogs answer (absent: cancelled).
    std::deque<std::optional<QString>> answers;
    QStringList openedAt;
    QCoro::Task<std::optional<QString>> chooseFolder(QString startIn) override;
    // Answers from the same queue.
    QCoro::Task<std::optional<QString>> chooseSaveFile(QString title, QString suggested) override
    {
        return chooseFolder(suggested);
    }
};

class FixedUserFolders : public UserFolders {
public:
    QString folder;
    QString appSupportFolder() const override { return folder; }
};

class FakeScreens : public ScreenInfo {
public:
    std::vector<QRect> areas{QRect(0, 0, 1280, 800)};
    QPoint pointer{640, 400};
    int primary = 0;
    std::vector<QRect> visibleAreas() const override { return areas; }
    int primaryScreen() const override { return primary; }
    QPoint pointerPosition() const override { return pointer; }
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds and starts the application (startEntry false: left in the loading phase), with
    // the relay settings below, if any.
    void launch(bool startEntry = true);
    std::optional<HvnRelayEnvConfig> relay;
    // The window's language.
    QString language = QStringLiteral("ru");
    // Saved settings of a node that was set up before, on the given folder.
    void preconfigure(const QString &folder);
    // Launches a first run and continues its setup into tmp/blocker/store, a folder that cannot
    // be made (a regular file stands where its parent should be): ends on the error screen.
    void onboardIntoABlockedFolder();
    // Pairs a device over HTTP with a fresh code issued through the service.
    SigningClient pair(const std::string &nodeId, const std::string &name);

    QQuickWindow *window() const;
    // The visible item with that objectName (items of hidden pages are skipped unless
    // includeHidden).
    QQuickItem *find(const QString &objectName, bool includeHidden = false) const;
    // Waits until find() sees the item, failing the test after a while.
    QQuickItem *waitFor(const QString &objectName);
    void waitForPhase(const QString &phase);
    // Scrolls the nearest flickable around the item so that the item is in view.
    void ensureVisible(QQuickItem *item);
    // A left click in the middle of the item (scrolled into view first).
    void click(QQuickItem *item);
    // Waits until a visible text below root (the window when absent) reads exactly text.
    bool waitForText(const QString &text, QQuickItem *root = nullptr);
    // Every text shown by visible items below root (Text elements), in tree order.
    QStringList visibleTexts(QQuickItem *root = nullptr) const;
    void resize(int width, int height);

    QTemporaryDir tmp;
    MemoryPreferences prefs;
    std::unique_ptr<SecureKeyStore> keyStore;
    FakeFolderPicker picker;
    FixedUserFolders userFolders;
    FakeScreens screens;
    FakeTray tray;
    std::optional<int> exitCode;
    std::unique_ptr<DesktopApp> app;
};

}  // namespace nookbox::test
