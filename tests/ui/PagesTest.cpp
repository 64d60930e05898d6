// The four pages of the main window on the real QML with a real node behind the service:
// overview (status, pairing code, QR, copies, breakpoints), devices (list, disconnect dialog),
// events (colours, hash cut, the 200 newest) and settings (port, folder, reset).
#include "UiFixture.h"

#include "app/StorageApp.h"
#include "crypto/Crypto.h"
#include "desktop/ListModels.h"
#include "desktop/QrCodeItem.h"
#include "models/Format.h"
#include "services/StorageService.h"
#include "storage/MetaDb.h"
#include "support/Await.h"
#include "support/HttpTestClient.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <functional>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

using namespace nookbox;
using namespace nookbox::test;

namespace {

class PagesTest : public UiTest {
protected:
    // The order matters: the base class comes first because tmp is used right after it, and the
    // folder is configured before the launch so that the program comes up as "ready" and not in
    // onboarding.
    void SetUp() override
    {
        UiTest::SetUp();
        store = tmp.filePath(QStringLiteral("store"));
        preconfigure(store);
        launch();
        waitForPhase(QStringLiteral("ready"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // center without checking it for null.
        ASSERT_TRUE(waitFor(QStringLiteral("controlCenter")));
        center = find(QStringLiteral("controlCenter"));
    }

    // Switches by index, without a click on the navigation: 0 is the overview, 1 the devices, 2
    // the events and 3 the settings. The short wait runs the event loop so that the new page is
    // laid out before it is read.
    void showPage(int index)
    {
        center->setProperty("currentIndex", index);
        QTest::qWait(30);
    }

    // A missing or hidden item reads as an empty string, so a comparison with a real text fails
    // cleanly and does not dereference null.
    QString textOf(const QString &name) { return find(name) ? find(name)->property("text").toString() : QString(); }

    // Waits for a dialog's control and for its opening animation to end.
    QQuickItem *waitForDialog(const QString &controlName)
    {
        // This may be null when the control does not appear in time, so callers assert on the
        // result. The animation wait follows in either case; a click aimed while the dialog still
        // moves could miss its control.
        QQuickItem *item = waitFor(controlName);
        QTest::qWait(350);
        return item;
    }

    // The texts of the visible items with that objectName below root, top to bottom as shown (a
    // list's delegates are not kept in the order of their rows).
    QStringList namedTexts(QQuickItem *root, const QString &name)
    {
        // Each text is kept with its vertical position in the scene. Scene coordinates are needed
        // because positions inside different parents cannot be compared.
        std::vector<std::pair<qreal, QString>> found;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
            // Returning here skips the whole subtree, as the children of an invisible item are not
            // shown either.
            if (!i->isVisible())
                return;
            if (i->objectName() == name)
                found.emplace_back(i->mapToScene(QPointF(0, 0)).y(), i->property("text").toString());
            for (QQuickItem *c : i->childItems())
                walk(c);
        };
        walk(root);
        // The comparison looks at the height alone, and the stable sort keeps items at the same
        // height in the order the walk met them.
        std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        QStringList out;
        for (const auto &f : found)
            out << f.second;
        return out;
    }

    // Sends the blob under its own SHA-256 in hex, signed by the device, and returns that hash.
    // The hash has to be taken from exactly the bytes in the body, because it is the blob's name
    // in the target.
    std::string upload(const SigningClient &device, const std::string &blob)
    {
        const std::string hash = crypto::Sha256::hex(QByteArray::fromStdString(blob));
        const auto result = device.send({.method = "PUT", .target = "/hvn/blob/" + device.nodeId() + "/" + hash, .body = blob});
        EXPECT_EQ(result.status, 200) << result.body;
        return hash;
    }

    // The node's first folder, kept so that tests can look at what is on the disk.
    QString store;
    // Belongs to the QML scene; the fixture only points to it.
    QQuickItem *center = nullptr;
};

// An https address on this machine that nobody answers on (a port just given up).
std::string unansweredAddress()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return "https://127.0.0.1:" + std::to_string(probe.serverPort());
}

}  // namespace

TEST_F(PagesTest, OverviewFollowsTheNodeStoppedAndRunning)
{
    // The same switch item is used for both clicks, so it has to survive the stop and the restart
    // of the node.
    QQuickItem *sw = waitFor(QStringLiteral("serverSwitch"));
    ASSERT_TRUE(sw);
    EXPECT_EQ(textOf(QStringLiteral("liveBadgeText")), QStringLiteral("В сети"));
    EXPECT_EQ(textOf(QStringLiteral("statusTitle")), QStringLiteral("Хранилище готово"));
    const QStringList running = visibleTexts(find(QStringLiteral("statusCard")));
    // Each line must be present word for word, but their order on the card is left open. The port
    // is asked from the service, because it is not a constant of the test.
    const QStringList expected{QStringLiteral("Порт: %1").arg(app->service().listenPort()),
                               QStringLiteral("mDNS: выключен или недоступен"),
                               QStringLiteral("Relay agent: не подключён (задайте HVN_RELAY_URL)"),
                               QStringLiteral("Discovery: не активен (HVN_DISCOVERY_URL / HVN_STORAGE_NODE_ID)")};
    for (const QString &line : expected)
        EXPECT_TRUE(running.contains(line)) << line.toStdString() << " in " << running.join('|').toStdString();
    // Bound to loopback: no address on the LAN, so no "LAN: " line.
    EXPECT_FALSE(find(QStringLiteral("lanLine")));
    EXPECT_EQ(textOf(QStringLiteral("usageValue")), QStringLiteral("0 B · 0 файлов"));
    // The free space of the folder's disk, as the node last read it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->service().freeBytes() > 0; }, 10000));
    // The expected text goes through the same formatBytes as the node's figures, so this checks
    // the wording and the value, not the unit rules. The wait before it is needed because the
    // figure is 0 until the disk has been read.
    EXPECT_EQ(textOf(QStringLiteral("freeSpaceValue")),
              QStringLiteral("Свободно: ") + QString::fromStdString(formatBytes(app->service().freeBytes())));
    EXPECT_TRUE(find(QStringLiteral("codeButton"))->isEnabled());

    // The switch stops the node: no detail lines, the code button off; and starts it again.
    click(sw);
    // The node stops after the click has returned, so the state is polled. The 50 ms that follow
    // let the bindings of the page catch up with the service before the texts are read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->service().running(); }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(textOf(QStringLiteral("liveBadgeText")), QStringLiteral("Остановлено"));
    EXPECT_EQ(textOf(QStringLiteral("statusTitle")), QStringLiteral("Хранилище остановлено"));
    EXPECT_EQ(textOf(QStringLiteral("statusSentence")), QStringLiteral("Нода остановлена. Запустите её для синхронизации."));
    // find passes over hidden items unless told otherwise, so null here means that the details are
    // not on screen, whether removed or just invisible.
    EXPECT_FALSE(find(QStringLiteral("statusDetails")));
    EXPECT_FALSE(find(QStringLiteral("codeButton"))->isEnabled());
    click(sw);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->service().running(); }, 10000));
    QTest::qWait(50);
    EXPECT_TRUE(find(QStringLiteral("statusDetails")));
    EXPECT_TRUE(find(QStringLiteral("codeButton"))->isEnabled());
}

// A relay and a registry that are set up but do not answer: the overview says so and what to
// check, instead of asking for settings that are there.
TEST_F(UiTest, OverviewSaysWhenTheRelayIsSetUpButNotReached)
{
    const std::string unused = unansweredAddress();
    relay = HvnRelayEnvConfig{unused, unused, "node-1", "token-1"};
    preconfigure(tmp.filePath(QStringLiteral("store")));
    launch();
    waitForPhase(QStringLiteral("ready"));
    ASSERT_TRUE(waitFor(QStringLiteral("statusCard")));
    const QStringList expected{QStringLiteral("Relay agent: нет связи с relay (проверьте HVN_RELAY_URL и сеть)"),
                               QStringLiteral("Discovery: нет регистрации в каталоге (проверьте HVN_DISCOVERY_URL, HVN_STORAGE_NODE_ID и токен)")};
    for (const QString &line : expected) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return visibleTexts(find(QStringLiteral("statusCard"))).contains(line); }, 20000))
            << line.toStdString() << " in " << visibleTexts(find(QStringLiteral("statusCard"))).join('|').toStdString();
    }
}

// The reach lines follow the channels in place: with a relay and a registry that are set up but
// do not answer (and no DNS-SD daemon), every channel has failed and says why; a stop turns them
// all off without a reason, a start brings the failures back. Rows are only ever changed, so the
// lines keep their place.
TEST_F(UiTest, ReachLinesFollowTheChannelsInPlace)
{
    const std::string unused = unansweredAddress();
    relay = HvnRelayEnvConfig{unused, unused, "node-1", "token-1"};
    preconfigure(tmp.filePath(QStringLiteral("store")));
    launch();
    waitForPhase(QStringLiteral("ready"));
    QQuickItem *lines = waitFor(QStringLiteral("reachLines"));
    ASSERT_TRUE(lines);
    auto *model = qobject_cast<QAbstractItemModel *>(lines->property("model").value<QObject *>());
    ASSERT_TRUE(model);
    const auto column = [&](const QByteArray &role) {
        const int id = model->roleNames().key(role, -1);
        QStringList out;
        for (int row = 0; row < model->rowCount(); ++row)
            out << model->data(model->index(row, 0), id).toString();
        return out;
    };
    const auto allAre = [&](const QString &state) {
        return column("state") == QStringList{state, state, state};
    };
    EXPECT_EQ(column("name"), (QStringList{"mdns", "relay", "discovery"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return allAre(QStringLiteral("failed")); }, 20000)) << column("state").join('|').toStdString();
    for (const QString &reason : column("reason"))
        EXPECT_FALSE(reason.isEmpty());
    const QStringList failed{QStringLiteral("mDNS: выключен или недоступен"),
                             QStringLiteral("Relay agent: нет связи с relay (проверьте HVN_RELAY_URL и сеть)"),
                             QStringLiteral("Discovery: нет регистрации в каталоге (проверьте HVN_DISCOVERY_URL, HVN_STORAGE_NODE_ID и токен)")};
    EXPECT_EQ(column("summary"), failed);

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removals(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    QQuickItem *sw = find(QStringLiteral("serverSwitch"));
    ASSERT_TRUE(sw);
    click(sw);
    ASSERT_TRUE(QTest::qWaitFor([&] { return allAre(QStringLiteral("off")); }, 10000)) << column("state").join('|').toStdString();
    EXPECT_EQ(column("reason"), (QStringList{"", "", ""}));
    EXPECT_EQ(column("summary"),
              (QStringList{QStringLiteral("mDNS: выключен или недоступен"), QStringLiteral("Relay agent: не подключён (задайте HVN_RELAY_URL)"),
                           QStringLiteral("Discovery: не активен (HVN_DISCOVERY_URL / HVN_STORAGE_NODE_ID)")}));
    click(sw);
    ASSERT_TRUE(QTest::qWaitFor([&] { return allAre(QStringLiteral("failed")); }, 20000)) << column("state").join('|').toStdString();
    EXPECT_EQ(column("summary"), failed);
    for (const QString &line : failed)
        EXPECT_TRUE(QTest::qWaitFor([&] { return visibleTexts(find(QStringLiteral("statusCard"))).contains(line); }, 3000))
            << line.toStdString();
    EXPECT_GE(changes.count(), 2);
    EXPECT_EQ(resets.count() + inserts.count() + removals.count(), 0);
}

TEST_F(PagesTest, PairingCodeCountsDownReplacesAndGoesAtExpiry)
{
    // One button serves the whole test; only its caption tells whether a code is open.
    QQuickItem *button = waitFor(QStringLiteral("codeButton"));
    EXPECT_EQ(button->property("text").toString(), QStringLiteral("Сгенерировать код"));
    EXPECT_FALSE(find(QStringLiteral("pairingArea")));
    click(button);
    ASSERT_TRUE(waitFor(QStringLiteral("pairingArea")));
    const QString first = textOf(QStringLiteral("pairCode"));
    EXPECT_EQ(first.toStdString(), app->service().currentPairCode()->code);
    EXPECT_EQ(button->property("text").toString(), QStringLiteral("Новый код"));
    // Cuts the number out of the shown text, so "осталось 299 с" gives 299. If the label is gone
    // or has other words, toInt yields 0.
    const auto seconds = [&] {
        return textOf(QStringLiteral("pairCountdown")).remove(QStringLiteral("осталось ")).remove(QStringLiteral(" с")).toInt();
    };
    const int start = seconds();
    // A code lives for 300 seconds. The range 298 to 300 leaves room for up to two seconds between
    // issuing the code and reading the label.
    EXPECT_LE(start, 300);
    EXPECT_GE(start, 298);
    EXPECT_TRUE(QTest::qWaitFor([&] { return seconds() < start; }, 2500)) << "the countdown did not move";
    // The countdown ticks only while the code is on screen, and is right again when it comes back.
    QQuickItem *home = find(QStringLiteral("page0"));
    // A QML Timer is not a visual item, so it is found through the object tree of the page and not
    // with find.
    QObject *countdown = home->findChild<QObject *>(QStringLiteral("countdownTimer"));
    ASSERT_TRUE(countdown);
    EXPECT_TRUE(countdown->property("running").toBool());
    // Read before leaving the page. With 299 shown here, the label must say 297 or less after 2.1
    // seconds away; a counter that had merely been paused would still say 299 on return.
    const int shown = seconds();
    showPage(2);
    EXPECT_FALSE(countdown->property("running").toBool());
    QTest::qWait(2100);
    showPage(0);
    EXPECT_TRUE(countdown->property("running").toBool());
    EXPECT_LE(seconds(), shown - 2);

    // The QR is the payload the copy button copies.
    QQuickItem *qr = find(QStringLiteral("pairingQr"));
    ASSERT_TRUE(qr);
    // A copy of the payload as it is now. It is compared with the QR and the clipboard, and later
    // shows that the second code gives a different payload.
    const QString payload = app->service().pairingPayload();
    EXPECT_EQ(qr->property("text").toString(), payload);
    // At least 3 pixels a module at 1x (the symbol grows for a long payload), read from a
    // screenshot of the window.
    ASSERT_GT(qr->property("modules").toInt(), 0);
    // The division is in whole numbers: a width of 180 with 57 modules gives 3 and passes, while
    // 61 modules would give 2 and fail.
    EXPECT_GE(int(qr->width()) / qr->property("modules").toInt(), 3) << qr->width();
    // The screenshot holds only what is on screen, so the QR is scrolled into view first and given
    // a moment to be drawn there.
    ensureVisible(qr);
    QTest::qWait(50);
    EXPECT_EQ(decodeQr(window()->grabWindow()), payload.toStdString());
    click(find(QStringLiteral("copyJsonButton")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), payload);
    // Hidden items are included because the bar need not be visible at the moment it is looked up.
    // The text is then polled, as it may change shortly after the click.
    QQuickItem *snack = find(QStringLiteral("snackBar"), /*includeHidden=*/true);
    ASSERT_TRUE(snack);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return snack->property("currentText").toString() == QStringLiteral("Pairing JSON скопировано"); }, 3000));

    // "Новый код": new digits, new QR.
    click(button);
    QTest::qWait(50);
    EXPECT_EQ(textOf(QStringLiteral("pairCode")).toStdString(), app->service().currentPairCode()->code);
    // The same item is read as before the click: a new code changes the QR in place and does not
    // rebuild it.
    EXPECT_EQ(qr->property("text").toString(), app->service().pairingPayload());
    EXPECT_NE(qr->property("text").toString(), payload);

    // At expiry the service drops the code and the area goes.
    app->service().clearExpiredPairCode(app->service().currentPairCode()->expiresAt);
    // Handing the service the code's own expiry as the time makes it run out now, so the test does
    // not wait 300 seconds. Nothing else is clicked, so the page has to notice the change by
    // itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("pairingArea")); }, 1500));
    EXPECT_EQ(button->property("text").toString(), QStringLiteral("Сгенерировать код"));
}

TEST_F(PagesTest, CopiesTheIdentityWithTheirOwnLabels)
{
    // The signal is named as text because it is declared in QML and has no C++ member to point to.
    QSignalSpy messages(find(QStringLiteral("page0")), SIGNAL(message(QString)));
    // The button's objectName is "copy" followed by the label of its card. The message checked
    // below uses the shorter word "Ключ", so the two labels are separate.
    click(waitFor(QStringLiteral("copyПубличный ключ")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), app->service().storagePubkey().value_or("").c_str());
    click(find(QStringLiteral("copyFingerprint")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), app->service().fingerprint().value_or("").c_str());
    // Fatal, because the lines below index the recorded signals: the first index is the emission,
    // the second its argument.
    ASSERT_EQ(messages.count(), 2);
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Ключ скопировано"));
    EXPECT_EQ(messages[1][0].toString(), QStringLiteral("Fingerprint скопировано"));
}

TEST_F(PagesTest, OverviewBreakpointsAt620And680)
{
    // Both rows are held as pointers through every resize, so the layout must change its
    // properties and keep the items.
    QQuickItem *quick = waitFor(QStringLiteral("quickActions"));
    QQuickItem *info = find(QStringLiteral("infoCards"));
    ASSERT_TRUE(quick && info);
    // Window widths that give the rows exactly these widths.
    const auto widthFor = [&](QQuickItem *item, int wanted) { return int(window()->width() - item->width()) + wanted; };
    // Each breakpoint is tested from both sides, one pixel below it and exactly on it: 619 is
    // stacked and 620 is not, 679 is stacked and 680 is not.
    struct Case {
        QQuickItem *item;
        int width;
        bool stacked;
    } cases[] = {{quick, 619, true}, {quick, 620, false}, {info, 679, true}, {info, 680, false}};
    for (const Case &c : cases) {
        // The page padding and the navigation change with the width: close in on it.
        for (int i = 0; i < 5 && int(c.item->width()) != c.width; ++i)
            resize(widthFor(c.item, c.width), 720);
        // If five rounds did not reach the exact width, the test stops here, since a result at
        // another width would say nothing about the breakpoint.
        ASSERT_EQ(int(c.item->width()), c.width);
        EXPECT_EQ(c.item->property("stacked").toBool(), c.stacked) << c.item->objectName().toStdString() << " " << c.width;
        // Stacked means one column for either row; side by side, the quick actions have three and
        // the info cards two.
        EXPECT_EQ(c.item->property("columns").toInt(), c.stacked ? 1 : (c.item == quick ? 3 : 2));
    }
}

TEST(QrCode, DecodesToThePayloadAtDevicePixelRatios1And2)
{
    // A payload of the real size: a code, a key, addresses, relay.
    const QString payload = QStringLiteral(
        R"({"v":1,"kind":"qor-hvn-pair","code":"482913","exp":1798000000,"fp":"5e:34:eb:46:70:36:2f:f3",)"
        R"("reach":{"lan":["192.168.1.20","fd00::1c2b:3a4d:5e6f:7081"],"mdns":true,"port":7345,)"
        R"("relay":{"url":"wss://relay.example.net/hvn","node_id":"node-7f3a"}},)"
        R"("pk":"ed25519:XjTrRnA2L/N6mtNzrQjoqaJjVVRP6PPRoODTXIVtltg="})");
    // 21 modules is the side of the smallest QR symbol. Requiring more makes sure that the payload
    // really exercises a larger one.
    const int modules = int(QrCodeItem::encode(payload).size());
    ASSERT_GT(modules, 21);
    for (const qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        // The picture is the 180 of the symbol plus a margin of 10 on both sides, times the ratio:
        // 200 pixels at ratio 1 and 400 at ratio 2.
        const QImage picture = QrCodeItem::render(payload, 180, 10, dpr);
        EXPECT_EQ(picture.width(), int(200 * dpr));
        EXPECT_EQ(decodeQr(picture), payload.toStdString());
        // Whole device pixels per module: every pixel is pure black or white.
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
        // Both loops stop at the first grey or coloured pixel. Such pixels appear when a module
        // edge falls between two device pixels and is smoothed.
        bool pure = true;
        for (int y = 0; y < rgb.height() && pure; ++y)
            for (int x = 0; x < rgb.width() && pure; ++x)
                pure = rgb.pixel(x, y) == qRgb(0, 0, 0) || rgb.pixel(x, y) == qRgb(255, 255, 255);
        EXPECT_TRUE(pure);
        // The quiet zone stays white.
        const int zone = int(10 * dpr);
        for (int i = 0; i < rgb.width(); ++i) {
            ASSERT_EQ(rgb.pixel(i, zone - 1), qRgb(255, 255, 255));
            ASSERT_EQ(rgb.pixel(zone - 1, i), qRgb(255, 255, 255));
        }
    }
    // An empty text gives no modules at all, not a symbol that holds nothing.
    EXPECT_TRUE(QrCodeItem::encode(QString()).empty());
}

TEST_F(PagesTest, DevicesListAndDisconnectWithAndWithoutBlobs)
{
    showPage(1);
    EXPECT_EQ(textOf(QStringLiteral("peersEmpty")),
              QStringLiteral("Пока нет подключённых устройств.\nСгенерируйте код на главном экране и подтвердите подключение."));
    const SigningClient phone = pair("phone-1", "My phone");
    const SigningClient laptop = pair("laptop-2", "");
    upload(phone, "first encrypted photo");
    upload(phone, "second encrypted photo");
    upload(laptop, "laptop ciphertext");
    const SigningClient idle = pair("tablet-3", "Tablet");
    click(find(QStringLiteral("peersRefresh")));
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_phone-1")));
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_tablet-3")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return visibleTexts(find(QStringLiteral("peerRow_phone-1"))).contains(QStringLiteral("43 B · 2 файла")); }, 3000));

    // The name, else the id; no activity line without accesses; the usage line.
    const QStringList phoneTexts = visibleTexts(find(QStringLiteral("peerRow_phone-1")));
    EXPECT_EQ(phoneTexts.value(0), QStringLiteral("My phone"));
    EXPECT_TRUE(phoneTexts.contains(QStringLiteral("ID: phone-1")));
    EXPECT_TRUE(phoneTexts.contains(QStringLiteral("43 B · 2 файла"))) << phoneTexts.join('|').toStdString();
    EXPECT_EQ(visibleTexts(find(QStringLiteral("peerRow_laptop-2"))).value(0), QStringLiteral("laptop-2"));
    {
        // A name an older version stored with a right-to-left override and a terminal control is
        // shown with them written out, never applied.
        MetaDb &db = app->service().app()->db();
        Peer renamed = db.listPeers().back();
        for (const Peer &p : db.listPeers())
            if (p.userUuid == "laptop-2")
                renamed = p;
        renamed.name = "evil\u202Egpj.exe\u009B";
        db.upsertPeer(renamed);
        click(find(QStringLiteral("peersRefresh")));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return visibleTexts(find(QStringLiteral("peerRow_laptop-2"))).value(0)
                    == QStringLiteral("evil\\u202egpj.exe\\u009b");
            },
            3000))
            << visibleTexts(find(QStringLiteral("peerRow_laptop-2"))).join('|').toStdString();
        renamed.name.clear();
        db.upsertPeer(renamed);
        click(find(QStringLiteral("peersRefresh")));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return visibleTexts(find(QStringLiteral("peerRow_laptop-2"))).value(0) == QStringLiteral("laptop-2"); },
            3000));
    }
    const QStringList tabletTexts = visibleTexts(find(QStringLiteral("peerRow_tablet-3")));
    EXPECT_TRUE(tabletTexts.contains(QStringLiteral("0 B · 0 файлов")));
    EXPECT_FALSE(std::any_of(tabletTexts.begin(), tabletTexts.end(), [](const QString &t) { return t.startsWith(QStringLiteral("Активность: ")); }));
    EXPECT_TRUE(std::any_of(phoneTexts.begin(), phoneTexts.end(), [](const QString &t) { return t.startsWith(QStringLiteral("Ключ: ")) && t.endsWith(QStringLiteral("…")); }));

    // Ticked, then cancelled (with the button, then with Escape): nothing changes.
    QQuickItem *page = find(QStringLiteral("page1"));
    for (const bool escape : {false, true}) {
        click(find(QStringLiteral("revoke_laptop-2")));
        ASSERT_TRUE(waitForDialog(QStringLiteral("wipeCheck")));
        EXPECT_TRUE(waitForText(QStringLiteral("Устройство «laptop-2» потеряет доступ.")));
        EXPECT_TRUE(waitForText(QStringLiteral("Папка users/<id>/ на диске")));
        click(find(QStringLiteral("wipeCheck")));
        if (escape)
            QTest::keyClick(window(), Qt::Key_Escape);
        else
            click(find(QStringLiteral("revokeCancel")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("wipeCheck")); }, 3000));
        QTest::qWait(100);
        EXPECT_EQ(app->service().listPeers().size(), 3u);
    }
    EXPECT_EQ(app->service().globalUsage(), (std::pair<std::int64_t, std::int64_t>{60, 3}));

    // Without the box: the device goes, its blobs stay (and count).
    click(find(QStringLiteral("revoke_laptop-2")));
    ASSERT_TRUE(waitForDialog(QStringLiteral("revokeConfirm")));
    click(find(QStringLiteral("revokeConfirm")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("peerRow_laptop-2")); }, 10000));
    EXPECT_EQ(app->service().globalUsage(), (std::pair<std::int64_t, std::int64_t>{60, 3}));
    EXPECT_TRUE(QDir(store + QStringLiteral("/users/laptop-2")).exists());
    // With it, from the keyboard (Tab to the box, Space ticks it, Enter is the dialog's action):
    // the blobs go from the disk and the figures.
    QTest::qWait(300);
    click(find(QStringLiteral("revoke_phone-1")));
    ASSERT_TRUE(waitForDialog(QStringLiteral("wipeCheck")));
    QQuickItem *wipeBox = find(QStringLiteral("wipeCheck"));
    QTest::keyClick(window(), Qt::Key_Tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wipeBox->hasActiveFocus(); }, 3000)) << "Tab reaches the box";
    QTest::keyClick(window(), Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return wipeBox->property("checked").toBool(); }, 3000));
    QTest::keyClick(window(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("peerRow_phone-1")); }, 10000));
    EXPECT_EQ(app->service().globalUsage(), (std::pair<std::int64_t, std::int64_t>{17, 1}));
    EXPECT_FALSE(QDir(store + QStringLiteral("/users/phone-1")).exists());
    EXPECT_TRUE(page->isVisible());

    // Both are REVOKE · ok in green on the events page, "ui" and "ui+wipe".
    showPage(2);
    QQuickItem *list = waitFor(QStringLiteral("eventsList"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return namedTexts(list, QStringLiteral("eventTitle")).value(1) == QStringLiteral("REVOKE · ok"); }, 3000));
    const QStringList titles = namedTexts(list, QStringLiteral("eventTitle"));
    const QStringList subtitles = namedTexts(list, QStringLiteral("eventSubtitle"));
    ASSERT_GE(titles.size(), 2);
    ASSERT_GE(subtitles.size(), 2);
    EXPECT_EQ(titles[0], QStringLiteral("REVOKE · ok"));
    EXPECT_TRUE(subtitles[0].endsWith(QStringLiteral(" · peer: phone-1 · ui+wipe"))) << subtitles[0].toStdString();
    EXPECT_EQ(titles[1], QStringLiteral("REVOKE · ok"));
    EXPECT_TRUE(subtitles[1].endsWith(QStringLiteral(" · peer: laptop-2 · ui"))) << subtitles[1].toStdString();
    QQuickItem *title = nullptr;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
        if (!title && i->isVisible() && i->objectName() == QStringLiteral("eventTitle"))
            title = i;
        for (QQuickItem *c : i->childItems())
            walk(c);
    };
    walk(list);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("color").value<QColor>(), QColor(QStringLiteral("#388E3C")));
}

// The header counts the devices; the search keeps those whose name or id holds the typed text
// (any case) and says so when none does; a device that spoke TLS wears the chip, the others not.
TEST_F(PagesTest, DevicesAreCountedSearchedAndShowTls)
{
    showPage(1);
    EXPECT_FALSE(find(QStringLiteral("peersSearch"))) << "nothing to search yet";
    const SigningClient phone = pair("phone-1", "My phone");
    pair("laptop-2", "");
    pair("tablet-3", "Tablet");
    upload(phone.over(Transport::overTls()), "sent over tls");
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_tablet-3")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return find(QStringLiteral("tls_phone-1")); }, 5000)) << "the TLS chip of the phone";
    EXPECT_FALSE(find(QStringLiteral("tls_laptop-2")));
    EXPECT_FALSE(find(QStringLiteral("tls_tablet-3")));
    EXPECT_EQ(textOf(QStringLiteral("peersCount")), QStringLiteral("3 устройства"));

    const auto shown = [&] {
        QStringList ids;
        for (const char *id : {"phone-1", "laptop-2", "tablet-3"})
            if (find(QStringLiteral("peerRow_") + QLatin1String(id)))
                ids << QLatin1String(id);
        return ids;
    };
    click(find(QStringLiteral("peersSearch")));
    struct Case {
        QString typed;
        QStringList ids;
        QString count;
    } cases[] = {
        {QStringLiteral("PHONE"), {QStringLiteral("phone-1")}, QStringLiteral("1 из 3")},
        // The id of a device without a name.
        {QStringLiteral("top-2"), {QStringLiteral("laptop-2")}, QStringLiteral("1 из 3")},
        // "-" is in every id.
        {QStringLiteral("-"), {QStringLiteral("phone-1"), QStringLiteral("laptop-2"), QStringLiteral("tablet-3")}, QStringLiteral("3 из 3")},
        {QStringLiteral("watch"), {}, QStringLiteral("0 из 3")},
    };
    QQuickItem *field = find(QStringLiteral("peersSearch"));
    for (const Case &c : cases) {
        field->setProperty("text", QString());
        for (const QChar ch : c.typed)
            QTest::keyClick(window(), ch.toLatin1());
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == c.ids; }, 3000)) << c.typed.toStdString() << ": " << shown().join('|').toStdString();
        EXPECT_EQ(textOf(QStringLiteral("peersCount")), c.count) << c.typed.toStdString();
    }
    EXPECT_EQ(textOf(QStringLiteral("peersNotFound")), QStringLiteral("Нет устройств с «watch» в имени или ID."));
    EXPECT_FALSE(find(QStringLiteral("peersEmpty")));
    // Escape clears the search: all are back.
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown().size() == 3; }, 3000)) << shown().join('|').toStdString();
    EXPECT_EQ(textOf(QStringLiteral("peersCount")), QStringLiteral("3 устройства"));
}

TEST(AuditRows, SubtitlePartsColoursAndHashCut)
{
    struct Case {
        AuditEntry entry;
        QString title;
        QString kind;
        QString subtitleAfterTime;
    } cases[] = {
        {{.ts = 0, .op = "PUT", .userUuid = "u1", .hash = std::string(12, 'a'), .size = 1536, .result = "ok", .detail = ""},
         "PUT · ok", "ok", " · peer: u1 · hash: aaaaaaaaaaaa · 1.5 KB"},
        {{.ts = 0, .op = "GET", .userUuid = "u1", .hash = std::string(13, 'b'), .size = 0, .result = "range", .detail = "bytes=9-"},
         "GET · range", "other", " · peer: u1 · hash: bbbbbbbbbbbb… · bytes=9-"},
        {{.ts = 0, .op = "PAIR", .userUuid = std::nullopt, .hash = std::nullopt, .size = 0, .result = "bad_code", .detail = ""},
         "PAIR · bad_code", "error", ""},
        {{.ts = 0, .op = "PUT", .userUuid = std::nullopt, .hash = std::nullopt, .size = 10, .result = "quota_exceeded", .detail = "x"},
         "PUT · quota_exceeded", "error", " · 10 B · x"},
        {{.ts = 0, .op = "PUT", .userUuid = std::nullopt, .hash = std::nullopt, .size = 0, .result = "integrity", .detail = ""},
         "PUT · integrity", "error", ""},
        // An operation and a result of a later version: shown as stored, in the neutral colour.
        {{.ts = 0, .op = "MOVE", .userUuid = std::nullopt, .hash = std::nullopt, .size = 0, .result = "moved", .detail = ""},
         "MOVE · moved", "other", ""},
    };
    for (const Case &c : cases) {
        const AuditRow row = auditRow(c.entry);
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.avatar, QString::fromStdString(c.entry.op.substr(0, 1)));
        EXPECT_EQ(row.resultKind, c.kind) << c.entry.result;
        EXPECT_EQ(row.subtitle, QString::fromStdString(formatTimestamp(0)) + c.subtitleAfterTime);
    }
}

// A disconnect the database refuses is said at the device, which stays listed; once the database
// takes it, disconnecting again works and the device goes.
TEST_F(PagesTest, AFailedDisconnectIsShownAtTheDevice)
{
    showPage(1);
    const SigningClient phone = pair("phone-1", "My phone");
    click(find(QStringLiteral("peersRefresh")));
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_phone-1")));
    const auto disconnect = [&] {
        click(find(QStringLiteral("revoke_phone-1")));
        ASSERT_TRUE(waitForDialog(QStringLiteral("revokeConfirm")));
        click(find(QStringLiteral("revokeConfirm")));
    };
    const auto shownError = [&] {
        QQuickItem *error = find(QStringLiteral("revokeError_phone-1"));
        return error && error->isVisible() ? error->property("text").toString() : QString();
    };

    // A trigger of this connection only (nothing on disk) that refuses every change of a device.
    sqlite3 *connection = app->service().app()->db().connection();
    ASSERT_EQ(sqlite3_exec(connection,
                           "CREATE TEMP TRIGGER refuse_revoke BEFORE UPDATE ON peers "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    disconnect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shownError().isEmpty(); }, 10000));
    EXPECT_TRUE(shownError().startsWith(QStringLiteral("Не удалось отключить устройство: "))
                && shownError().contains(QStringLiteral("refused by the test")))
        << shownError().toStdString();
    QTest::qWait(2 * StorageService::kChangeDelayMs);
    EXPECT_TRUE(find(QStringLiteral("peerRow_phone-1")));
    EXPECT_EQ(app->service().listPeers().size(), 1u);

    ASSERT_EQ(sqlite3_exec(connection, "DROP TRIGGER refuse_revoke;", nullptr, nullptr, nullptr), SQLITE_OK);
    disconnect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("peerRow_phone-1")); }, 10000));
    EXPECT_TRUE(app->service().listPeers().empty());
}

TEST_F(PagesTest, EventsShowTheNewest200AndTheEmptyText)
{
    showPage(2);
    EXPECT_EQ(textOf(QStringLiteral("eventsEmpty")),
              QStringLiteral("Пока нет событий.\nЗагрузка, скачивание, удаление и подключение устройств появятся здесь."));
    MetaDb &db = app->service().app()->db();
    for (int i = 0; i < 250; ++i)
        db.appendAudit(AuditOp::get, AuditResult::ok, std::string("u"), 1700000000 + i, "n" + std::to_string(i));
    click(find(QStringLiteral("eventsRefresh")));
    QQuickItem *list = waitFor(QStringLiteral("eventsList"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->property("count").toInt(), 200);
    // The rows are drawn a frame after the list has its count.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !namedTexts(list, QStringLiteral("eventSubtitle")).isEmpty(); }, 3000));
    const QStringList subtitles = namedTexts(list, QStringLiteral("eventSubtitle"));
    ASSERT_FALSE(subtitles.isEmpty());
    EXPECT_TRUE(subtitles[0].endsWith(QStringLiteral(" · n249"))) << subtitles[0].toStdString();
}

// Rows name their device as it is named now (by its id when it has no name); the downloads chip
// keeps the GET rows, and the device choice (all, then the paired devices newest first) one
// device's rows.
TEST_F(PagesTest, EventsNameTheDevicesAndFilterDownloadsAndByDevice)
{
    const SigningClient phone = pair("phone-1", "My phone");
    const SigningClient laptop = pair("laptop-2", "");
    const std::string hash = upload(phone, "phone ciphertext");
    const auto got = phone.send({.method = "GET", .target = "/hvn/blob/" + phone.nodeId() + "/" + hash});
    ASSERT_EQ(got.status, 200) << got.body;
    upload(laptop, "laptop ciphertext");
    showPage(2);
    QQuickItem *list = waitFor(QStringLiteral("eventsList"));
    ASSERT_TRUE(list);
    // The rows as the model gives them to the list (its delegates are reused, so what they show
    // lags a frame): the title and the subtitle from its device on.
    auto *model = qobject_cast<QAbstractItemModel *>(list->property("model").value<QObject *>());
    ASSERT_TRUE(model);
    const auto rows = [&] {
        QStringList out;
        const int title = model->roleNames().key("title"), subtitle = model->roleNames().key("subtitle");
        for (int row = 0; row < model->rowCount(); ++row) {
            const QString sub = model->data(model->index(row, 0), subtitle).toString();
            out << model->data(model->index(row, 0), title).toString() + sub.mid(sub.indexOf(QStringLiteral(" · peer: ")));
        }
        return out;
    };
    const QStringList all{QStringLiteral("PUT · ok · peer: laptop-2"),
                          QStringLiteral("GET · ok · peer: My phone"), QStringLiteral("PUT · ok · peer: My phone"),
                          QStringLiteral("PAIR · ok · peer: laptop-2"), QStringLiteral("PAIR · ok · peer: My phone")};
    const auto startsAsExpected = [&](const QStringList &expected) {
        const QStringList now = rows();
        if (now.size() != expected.size())
            return false;
        for (qsizetype i = 0; i < now.size(); ++i)
            if (!now[i].startsWith(expected[i]))
                return false;
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return startsAsExpected(all); }, 3000)) << rows().join('|').toStdString();

    click(find(QStringLiteral("filter_downloads")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return startsAsExpected({QStringLiteral("GET · ok · peer: My phone")}); }, 3000))
        << rows().join('|').toStdString();
    click(find(QStringLiteral("filter_all")));

    // From the keyboard: the choice is "all" and then each paired device by its name, else its id.
    QQuickItem *choice = find(QStringLiteral("eventDevice"));
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->property("displayText").toString(), QStringLiteral("Все устройства"));
    EXPECT_EQ(choice->property("count").toInt(), 3);
    choice->forceActiveFocus();
    const auto choose = [&](const QString &title) {
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(window(), Qt::Key_Up);
        for (int i = 0; i < 3 && choice->property("displayText").toString() != title; ++i)
            QTest::keyClick(window(), Qt::Key_Down);
        return choice->property("displayText").toString() == title;
    };
    ASSERT_TRUE(choose(QStringLiteral("laptop-2")));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return startsAsExpected({QStringLiteral("PUT · ok · peer: laptop-2"), QStringLiteral("PAIR · ok · peer: laptop-2")}); }, 3000))
        << rows().join('|').toStdString();
    // A device disconnected while chosen keeps its rows, named by its id.
    ASSERT_TRUE(choose(QStringLiteral("My phone")));
    app->service().disconnectDevice(QStringLiteral("phone-1"), false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return rows().value(0).startsWith(QStringLiteral("REVOKE · ok · peer: phone-1")); }, 10000))
        << rows().join('|').toStdString();
    EXPECT_EQ(choice->property("displayText").toString(), QStringLiteral("phone-1"));
    EXPECT_TRUE(rows().value(1).startsWith(QStringLiteral("GET · ok · peer: phone-1"))) << rows().join('|').toStdString();
}

// The devices and events pages follow the node without a refresh: a new device, an upload and a
// refused pairing show up in place, and the lists are never reset (a view keeps its place).
TEST_F(PagesTest, DevicesAndEventsFollowTheNodeWithoutARefresh)
{
    showPage(1);
    // Hidden items are included because the list need not be visible while there are no devices.
    QQuickItem *peersList = find(QStringLiteral("peersList"), /*includeHidden=*/true);
    ASSERT_TRUE(peersList);
    // The model is taken from the view itself, so the spies watch exactly what the page shows. The
    // cast gives null if the property holds something other than an item model.
    auto *peers = qobject_cast<QAbstractItemModel *>(peersList->property("model").value<QObject *>());
    ASSERT_TRUE(peers);
    // The spies are set up before the first pairing, so that they record every change from the
    // empty list on.
    QSignalSpy peerResets(peers, &QAbstractItemModel::modelReset);
    QSignalSpy peerInserts(peers, &QAbstractItemModel::rowsInserted);
    QSignalSpy peerChanges(peers, &QAbstractItemModel::dataChanged);
    // The events page is not open yet, but its list already exists and can be watched from here.
    QQuickItem *eventsList = find(QStringLiteral("eventsList"), /*includeHidden=*/true);
    ASSERT_TRUE(eventsList);
    auto *events = qobject_cast<QAbstractItemModel *>(eventsList->property("model").value<QObject *>());
    ASSERT_TRUE(events);
    QSignalSpy eventResets(events, &QAbstractItemModel::modelReset);

    const SigningClient phone = pair("phone-1", "My phone");
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_phone-1")));
    upload(phone, "encrypted bytes");
    // "encrypted bytes" is 15 bytes long. The word for one file also differs from the form used
    // for two, "файла".
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return visibleTexts(find(QStringLiteral("peerRow_phone-1"))).contains(QStringLiteral("15 B · 1 файл")); }, 3000));
    EXPECT_GE(peerChanges.count(), 1) << "the row is changed in place";
    pair("laptop-2", "");
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_laptop-2")));
    // One insertion for each of the two devices. With no reset beside them, this shows that rows
    // were added singly and the list was not filled anew.
    EXPECT_EQ(peerInserts.count(), 2);
    EXPECT_EQ(peerResets.count(), 0);
    EXPECT_TRUE(find(QStringLiteral("peerRow_phone-1"))) << "the earlier row stays";

    // The page is opened before the refused request, so the new row has to arrive while the list
    // is on screen.
    showPage(2);
    const std::string wrong = nlohmann::ordered_json{{"code", "000000"}, {"peer_pubkey", publicKeyText(crypto::Ed25519KeyPair::generate())},
                                                     {"node_id", "stranger"}, {"name", "?"}}.dump();
    const int port = app->service().listenPort();
    const auto refused = runOffThread([&] {
        return exchangeOnce(port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(wrong.size()) + "\r\n\r\n" + wrong);
    });
    // The optional is tested first, as it is empty when the exchange brought no answer; the status
    // is read only after that.
    ASSERT_TRUE(refused && refused->status == 403);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList titles = namedTexts(eventsList, QStringLiteral("eventTitle"));
            return !titles.isEmpty() && titles[0] == QStringLiteral("PAIR · bad_code");
        },
        3000)) << namedTexts(eventsList, QStringLiteral("eventTitle")).join('|').toStdString();
    // Counted since before the first pairing, so it covers the pairings, the upload and the
    // refusal together.
    EXPECT_EQ(eventResets.count(), 0);
}

TEST_F(PagesTest, PortInputIsCheckedAndOnlyAWorkingChangeIsReported)
{
    showPage(3);
    QQuickItem *field = waitFor(QStringLiteral("portField"));
    QQuickItem *apply = find(QStringLiteral("applyPortButton"));
    ASSERT_TRUE(field && apply);
    QSignalSpy messages(find(QStringLiteral("page3")), SIGNAL(message(QString)));
    // The text is set as a property and not typed, so it reaches the page's own check even if the
    // field would refuse such keys.
    const auto applyText = [&](const QString &text) {
        field->setProperty("text", text);
        click(apply);
    };
    // The values are one below the range, one above it, not a number, and empty. The count is read
    // right after the click without waiting, so the refusal has to come at once.
    for (const QString &bad : {QStringLiteral("1023"), QStringLiteral("65536"), QStringLiteral("abc"), QString()}) {
        messages.clear();
        applyText(bad);
        ASSERT_EQ(messages.count(), 1) << bad.toStdString();
        EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Порт должен быть 1024–65535"));
    }

    // The port in use: nothing at all.
    const int before = app->service().listenPort();
    messages.clear();
    applyText(QString::number(before));
    // Silence can only be shown by waiting, so a late message gets time to arrive before the count
    // is read.
    QTest::qWait(200);
    EXPECT_EQ(messages.count(), 0);
    EXPECT_EQ(app->service().listenPort(), before);

    // A port another program holds: the error only, never "Порт обновлён".
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    applyText(QString::number(holder.serverPort()));
    // The attempt on the new port takes time, so the first message is polled for. After 200 ms
    // more the count must still be one, which rules out a success message following the error.
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.count() >= 1; }, 30000));
    QTest::qWait(200);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Порт %1 занят другой программой — сервер продолжает работать на порту %2")
                                             .arg(holder.serverPort())
                                             .arg(before));
    EXPECT_EQ(app->service().listenPort(), before);
    EXPECT_TRUE(app->service().running());
    // The page must be released after a failure too, otherwise the next attempt below could not be
    // clicked.
    EXPECT_FALSE(find(QStringLiteral("page3"))->property("busy").toBool());
    holder.close();

    // " 8080 "-style input with spaces: accepted, applied, reported.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // Read before the probe closes, because a server that is not listening reports port 0.
    const int freePort = probe.serverPort();
    probe.close();
    messages.clear();
    applyText(QStringLiteral(" %1 ").arg(freePort));
    // Busy meanwhile: the page takes no pointer input.
    EXPECT_TRUE(find(QStringLiteral("busyShield")) || !messages.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.count() >= 1; }, 30000));
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("Порт обновлён: %1").arg(freePort));
    EXPECT_EQ(app->service().listenPort(), freePort);
    EXPECT_TRUE(app->service().running());
}

TEST_F(PagesTest, FolderChangeAsksFirstAndResetKeepsTheData)
{
    showPage(3);
    QQuickItem *change = waitFor(QStringLiteral("changeFolderButton"));
    ASSERT_TRUE(change);
    // Picked, then "Отмена": nothing changes.
    const QString other = tmp.filePath(QStringLiteral("other/store"));
    picker.answers = {other};
    click(change);
    ASSERT_TRUE(waitForDialog(QStringLiteral("folderCancel")));
    click(find(QStringLiteral("folderCancel")));
    QTest::qWait(300);
    // With no path in effect the comparison is made with an empty text and fails, and does not
    // throw.
    EXPECT_EQ(app->service().storagePathInEffect().value_or(""), store.toStdString());
    // A cancelled picker: no dialog at all.
    picker.answers = {std::nullopt};
    // The empty answer means that the picker was closed without a choice. The wait gives a dialog
    // opened by mistake time to appear.
    click(change);
    QTest::qWait(300);
    EXPECT_FALSE(find(QStringLiteral("folderOk")));
    // Picked and "OK": the node moves there.
    picker.answers = {other};
    click(change);
    ASSERT_TRUE(waitForDialog(QStringLiteral("folderOk")));
    click(find(QStringLiteral("folderOk")));
    // The node has to take up its work in the new folder before its path changes, so the limit is
    // generous.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->service().storagePathInEffect().value_or("") == other.toStdString(); }, 30000));
    // Shown so that a line breaks after a "/" only: the path with break hints, and nothing else.
    const auto shownPath = [&] {
        return textOf(QStringLiteral("settingsFolder")).remove(QChar(0x200B)).remove(QChar(0x2060)).replace(QChar(0x00A0), u' ');
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownPath() == other; }, 5000)) << textOf(QStringLiteral("settingsFolder")).toStdString();
    // The comparison above would pass without any hints, so the break point after a slash is
    // checked on the raw text.
    EXPECT_TRUE(textOf(QStringLiteral("settingsFolder")).contains(QStringLiteral("/\u200B")));

    // Reset: back to onboarding, the data stays on disk.
    QTest::qWait(300);
    // The pause before this click leaves time for the folder dialog to close, so that it does not
    // get in the way.
    click(find(QStringLiteral("resetButton")));
    ASSERT_TRUE(waitForDialog(QStringLiteral("resetOk")));
    click(find(QStringLiteral("resetOk")));
    waitForPhase(QStringLiteral("onboarding"));
    EXPECT_TRUE(waitFor(QStringLiteral("onboardingScreen")));
    // The database file must be in both folders: the change of folder left the first one in place,
    // and the reset deletes neither.
    EXPECT_TRUE(QFile::exists(QDir(other).filePath(QStringLiteral("meta.db.enc"))));
    EXPECT_TRUE(QFile::exists(QDir(store).filePath(QStringLiteral("meta.db.enc"))));
}

// A device pairs with the code the overview shows and uploads; the devices page lists it with
// its usage. Also run on an X display (ctest "ui_xcb").
TEST_F(PagesTest, EndToEndADevicePairsWithTheShownCodeAndIsListed)
{
    click(waitFor(QStringLiteral("codeButton")));
    ASSERT_TRUE(waitFor(QStringLiteral("pairCode")));
    // Read from the screen as a person would do it, then compared with the service. The pair
    // helper is not used here because it would issue a code of its own.
    const std::string shown = textOf(QStringLiteral("pairCode")).toStdString();
    ASSERT_EQ(shown, app->service().currentPairCode()->code);

    // Kept for the whole test: the node knows the device by this key, so the upload further down
    // must be signed with it.
    const auto key = crypto::Ed25519KeyPair::generate();
    const std::string body =
        nlohmann::ordered_json{{"code", shown}, {"peer_pubkey", publicKeyText(key)}, {"node_id", "phone-e2e"}, {"name", "Phone"}}.dump();
    const int port = app->service().listenPort();
    const auto paired = runOffThread([&] {
        return exchangeOnce(port, "POST /hvn/pair HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    ASSERT_TRUE(paired && paired->status == 200);
    // The code gives way to the device that used it.
    EXPECT_TRUE(waitForText(QStringLiteral("Устройство «Phone» подключено")));
    EXPECT_FALSE(find(QStringLiteral("pairingArea")));
    // The code is good for one device and is dropped by the service itself, not just hidden by the
    // page.
    EXPECT_FALSE(app->service().currentPairCode().has_value());
    const SigningClient phone(port, key, "phone-e2e");
    upload(phone, std::string(1536, 'x'));

    // Reaches the devices page through the overview's own shortcut, where the other tests set the
    // index directly.
    click(find(QStringLiteral("quickDevices")));
    ASSERT_TRUE(waitFor(QStringLiteral("page1")));
    ASSERT_TRUE(waitFor(QStringLiteral("peerRow_phone-e2e")));
    // The upload shows within the moment the node takes to announce a change.
    QStringList texts;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            texts = visibleTexts(find(QStringLiteral("peerRow_phone-e2e")));
            return texts.contains(QStringLiteral("1.5 KB · 1 файл"));
        },
        3000))
        << texts.join('|').toStdString();
    EXPECT_EQ(texts.value(0), QStringLiteral("Phone"));
}
