/*
 * Drives the real desktop application from inside a test. SetUp() prepares the temporary folder
 * and key store, launch() builds the application from them and from the fakes, and TearDown()
 * stops the node before destroying it. Between those, the helpers find QML items by objectName in
 * the window's item tree, wait while Qt's event loop runs, and click through synthesized mouse
 * events. Whatever launch() reads, such as relay, language and saved preferences, has to be set
 * before it is called.
 */
#include "UiFixture.h"

#include "crypto/Crypto.h"
#include "platform/backends/FileKeyStore.h"
#include "services/StorageService.h"
#include "support/Await.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

#include <zbar.h>
#include <QQuickWindow>
#include <QTest>

namespace nookbox::test {

std::string decodeQr(const QImage &picture)
{
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    // QImage pads scan lines to a multiple of four bytes, while zbar's Y800 wants rows packed.
    // Copying width bytes per row drops the padding: a picture 41 pixels wide has 44-byte lines,
    // so the raw buffer would shift each row by 3 more bytes.
    std::vector<unsigned char> pixels(std::size_t(gray.width()) * std::size_t(gray.height()));
    for (int y = 0; y < gray.height(); ++y)
        std::memcpy(pixels.data() + std::size_t(y) * std::size_t(gray.width()), gray.constScanLine(y), std::size_t(gray.width()));
    zbar::ImageScanner scanner;
    // ZBAR_NONE addresses all symbologies at once, so this must come before enabling QR; otherwise
    // it would switch QR off again.
    scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    // The zbar image refers to pixels without copying them, so the vector has to outlive it.
    zbar::Image image(unsigned(gray.width()), unsigned(gray.height()), "Y800", pixels.data(), pixels.size());
    // A negative result is an error and zero means no symbol; both come out as an empty string.
    // With several codes, only the first is returned.
    if (scanner.scan(image) <= 0)
        return {};
    return image.symbol_begin()->get_data();
}

QStringList FakeTray::labels() const
{
    QStringList out;
    for (const auto &item : menu)
        out << (item.separator ? QStringLiteral("-") : item.label);
    return out;
}

// The first matching label wins. Returning right after the call matters, because the listener may
// install a new menu and so replace the vector this loop walks.
void FakeTray::choose(const QString &label)
{
    for (const auto &item : menu) {
        if (!item.separator && item.label == label) {
            ASSERT_TRUE(listener) << "nobody listens to the tray";
            listener->onTrayMenuItemClick(item.id);
            return;
        }
    }
    FAIL() << "no menu item " << label.toStdString() << " in " << labels().join('|').toStdString();
}

// Answers are used up in order, and an empty queue counts as a cancelled dialog. With one path
// queued, the first call returns it and the second returns nothing; both are recorded in openedAt.
QCoro::Task<std::optional<QString>> FakeFolderPicker::chooseFolder(QString startIn)
{
    openedAt << startIn;
    std::optional<QString> answer;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    co_return answer;
}

void UiTest::SetUp()
{
    ASSERT_TRUE(tmp.isValid());
    keyStore = std::make_unique<SecureKeyStore>(
        std::make_shared<FileKeyStore>(tmp.filePath(QStringLiteral("keys/keys")), QByteArray("test passphrase")),
        SecureKeyStore::Mode::secure);
    userFolders.folder = tmp.filePath(QStringLiteral("appdata"));
}

void UiTest::TearDown()
{
    if (app) {
        // The service is awaited while the application still exists; destroying it first would
        // leave nothing to finish the shutdown.
        await(app->service().shutdownGracefully());
        app.reset();
    }
}

void UiTest::launch(bool startEntry)
{
    DesktopOptions options;
    options.service.bindHost = "127.0.0.1";
    options.service.onboardingPort = 0;
    options.service.environment.relay = relay;
    options.forcedDark = false;
    options.language = language;
    options.controlSocket = false;
    options.startEntry = startEntry;
    // Only records the code, so a test can check that the application asked to quit while the test
    // process lives on.
    options.exit = [this](int code) { exitCode = code; };
    app = std::make_unique<DesktopApp>(DesktopServices{prefs, *keyStore, picker, userFolders, screens, tray, nullptr}, options);
    await(app->start());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
}

void UiTest::onboardIntoABlockedFolder()
{
    launch();
    waitForPhase(QStringLiteral("onboarding"));
    // A path below a regular file cannot be created even by root, whereas a folder blocked by
    // permissions could be.
    QFile blocker(tmp.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    picker.answers = {tmp.filePath(QStringLiteral("blocker/store"))};
    click(waitFor(QStringLiteral("pickButton")));
    QQuickItem *folder = find(QStringLiteral("folderText"));
    // The picker answers through a coroutine, so the chosen path may reach the page after click()
    // has returned; continuing has to wait for it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return folder->property("text").toString().endsWith(QStringLiteral("blocker/store")); }, 5000));
    click(find(QStringLiteral("continueButton")));
    waitForPhase(QStringLiteral("error"));
}

SigningClient UiTest::pair(const std::string &nodeId, const std::string &name)
{
    const std::string code = app->service().issuePairingCode().code;
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string body =
        nlohmann::ordered_json{{"code", code}, {"peer_pubkey", publicKeyText(key)}, {"node_id", nodeId}, {"name", name}}.dump();
    const int port = app->service().listenPort();
    const auto paired = runOffThread([&] {
        return exchangeOnce(port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    // ASSERT needs a function returning void, so a refused pairing is recorded here and the client
    // is returned all the same.
    EXPECT_TRUE(paired && paired->status == 200);
    return SigningClient(port, key, nodeId);
}

void UiTest::preconfigure(const QString &folder)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    prefs.values.insert(QString::fromLatin1(AppSettings::kKeyStoragePath), folder);
    prefs.values.insert(QString::fromLatin1(AppSettings::kKeyPort), 0);
    prefs.values.insert(QString::fromLatin1(AppSettings::kKeyOnboarded), true);
}

QQuickWindow *UiTest::window() const { return app ? app->window() : nullptr; }

namespace {
// Depth first, parent before children, so the first match in tree order wins. Skipping an
// invisible item's subtree loses nothing: Qt Quick reports children of an invisible parent as
// invisible too.
QQuickItem *findIn(QQuickItem *item, const QString &name, bool includeHidden)
{
    if (!item || (!includeHidden && !item->isVisible()))
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = findIn(child, name, includeHidden))
            return found;
    }
    return nullptr;
}

// opacity() is the item's own value and is not inherited, so a fully faded parent has to end the
// descent here or its children's texts would still be listed.
void textsIn(QQuickItem *item, QStringList &out)
{
    if (!item || !item->isVisible() || item->opacity() == 0)
        return;
    if (item->inherits("QQuickText")) {
        const QString text = item->property("text").toString();
        // Icon glyphs live in the private-use area: they are pictures, not texts.
        const bool glyph = text.size() == 1 && text.at(0).unicode() >= 0xE000 && text.at(0).unicode() <= 0xF8FF;
        if (!text.isEmpty() && !glyph)
            out << text;
    }
    for (QQuickItem *child : item->childItems())
        textsIn(child, out);
}
}  // namespace

QQuickItem *UiTest::find(const QString &objectName, bool includeHidden) const
{
    return window() ? findIn(window()->contentItem(), objectName, includeHidden) : nullptr;
}

QQuickItem *UiTest::waitFor(const QString &objectName)
{
    QQuickItem *item = nullptr;
    // The lambda stores its latest result in item, so a timeout leaves null, which click() rejects
    // with a failure of its own.
    const bool seen = QTest::qWaitFor([&] { return (item = find(objectName)) != nullptr; }, 30000);
    EXPECT_TRUE(seen) << "no visible item " << objectName.toStdString() << "; texts: "
                      << visibleTexts().join(" | ").toStdString();
    return item;
}

void UiTest::waitForPhase(const QString &phase)
{
    // An error counts as final only once the service is idle. Waiting for "ready" while the node
    // fails thus ends early instead of after 60 seconds, and the check below reports the error
    // message.
    const auto settled = [&] {
        const QString now = app->service().phaseName();
        // An error ends the wait at once: it will not turn into another phase by itself.
        return now == phase || (now == QStringLiteral("error") && !app->service().busy());
    };
    (void)QTest::qWaitFor(settled, 60000);  // judged just below, with the reason
    const bool reached = app->service().phaseName() == phase;
    ASSERT_TRUE(reached) << "phase " << app->service().phaseName().toStdString() << ", wanted "
                         << phase.toStdString() << " (" << app->service().errorMessage().toStdString() << ")";
    // Let the screens follow.
    QTest::qWait(50);
}

void UiTest::ensureVisible(QQuickItem *item)
{
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        auto *content = p->property("contentItem").value<QQuickItem *>();
        // Measured in the content item, which itself moves when scrolling, so the position does
        // not depend on the current contentY.
        const QPointF at = item->mapToItem(content, QPointF(0, 0));
        const qreal top = p->property("contentY").toReal();
        if (at.y() >= top && at.y() + item->height() <= top + p->height())
            return;
        // Example: a view 400 high over content 600 high gives most = 200. An item at y 480 asks
        // for 464 and gets 200, which shows 200 to 600. The lower bound of 0 keeps clamp's limits
        // in order when the content is shorter than the view.
        const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        p->setProperty("contentY", std::clamp<qreal>(at.y() - 16, 0, most));
        QTest::qWait(20);
        return;
    }
}

void UiTest::click(QQuickItem *item)
{
    ASSERT_TRUE(item);
    ensureVisible(item);
    // Mapped only after ensureVisible(), since scrolling moves the item within the scene.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

QStringList UiTest::visibleTexts(QQuickItem *root) const
{
    QStringList out;
    textsIn(root ? root : (window() ? window()->contentItem() : nullptr), out);
    return out;
}

bool UiTest::waitForText(const QString &text, QQuickItem *root)
{
    // A timeout returns false and records no failure, so the caller has to check the result.
    return QTest::qWaitFor([&] { return visibleTexts(root).contains(text); }, 5000);
}

void UiTest::resize(int width, int height)
{
    window()->resize(width, height);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->contentItem()->width() == width; }, 5000));
    QTest::qWait(20);
}

}  // namespace nookbox::test
