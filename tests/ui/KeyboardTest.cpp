// The window from the keyboard: every control that Tab reaches on each page shows that it has
// the focus and is scrolled into view, and a dialog with fields opens in its first field, goes
// on with Enter, takes its default action with Enter in its last field and closes with Escape,
// the focus going back to where it was.
#include "UiFixture.h"

#include "services/StorageService.h"

#include <QQuickWindow>
#include <QTest>

using namespace nookbox;
using namespace nookbox::test;

namespace {

bool isFocusRing(QQuickItem *item) { return QByteArray(item->metaObject()->className()).startsWith("FocusRing"); }

// A focus ring shown inside the item (its background or content draws it).
bool showsFocusRing(QQuickItem *item)
{
    for (QQuickItem *child : item->childItems()) {
        if ((isFocusRing(child) && child->isVisible()) || showsFocusRing(child))
            return true;
    }
    return false;
}

QQuickItem *enclosingFlickable(QQuickItem *item)
{
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (p->inherits("QQuickFlickable"))
            return p;
    }
    return nullptr;
}

void type(QWindow *window, const char *text)
{
    for (const char *c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

class KeyboardTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        preconfigure(tmp.filePath(QStringLiteral("store")));
        launch();
        waitForPhase(QStringLiteral("ready"));
        center = waitFor(QStringLiteral("controlCenter"));
        ASSERT_TRUE(center);
        window()->requestActivate();
        (void)QTest::qWaitFor([&] { return window()->isActive(); }, 2000);
    }

    QQuickItem *center = nullptr;
};

}  // namespace

TEST_F(KeyboardTest, EveryControlTabReachesShowsItsFocusInView)
{
    pair("phone-1", "Phone");
    app->service().requestPairingCode();
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        center->setProperty("currentIndex", page);
        QQuickItem *start = waitFor(QStringLiteral("barItem%1").arg(page));
        ASSERT_TRUE(start);
        start->forceActiveFocus(Qt::TabFocusReason);
        int reached = 0;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(window(), Qt::Key_Tab);
            QTest::qWait(30);
            QQuickItem *focused = window()->activeFocusItem();
            ASSERT_TRUE(focused);
            if (focused == start)
                break;
            ++reached;
            const std::string name = focused->objectName().toStdString() + " (" + focused->metaObject()->className() + ")";
            // A text field shows the focus in its outline; every other control with its ring.
            if (!focused->inherits("QQuickTextInput")) {
                EXPECT_TRUE(focused->property("visualFocus").toBool()) << name;
                EXPECT_TRUE(showsFocusRing(focused)) << name << " shows no focus ring";
            }
            if (QQuickItem *flick = enclosingFlickable(focused)) {
                const QRectF box = focused->mapRectToItem(flick, QRectF(0, 0, focused->width(), focused->height()));
                EXPECT_GE(box.top(), -0.5) << name << " is above its page's view";
                EXPECT_LE(box.bottom(), flick->height() + 0.5) << name << " is below its page's view";
            }
        }
        EXPECT_EQ(window()->activeFocusItem(), start) << "Tab did not come round to the navigation";
        EXPECT_GT(reached, 4) << "Tab reached hardly anything";
    }
}

TEST_F(KeyboardTest, DialogFieldsEnterAndEscape)
{
    center->setProperty("currentIndex", 3);
    QQuickItem *settings = waitFor(QStringLiteral("page3"));
    QQuickItem *opener = waitFor(QStringLiteral("backupButton"));
    ASSERT_TRUE(settings && opener);
    opener->forceActiveFocus(Qt::TabFocusReason);
    QMetaObject::invokeMethod(settings, "openBackupDialog", Q_ARG(QVariant, tmp.filePath(QStringLiteral("keys.backup"))));
    QQuickItem *first = waitFor(QStringLiteral("passphraseField"));
    QQuickItem *last = find(QStringLiteral("passphraseAgainField"));
    ASSERT_TRUE(first && last);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->activeFocusItem() == first; }, 3000))
        << "the dialog did not open in its first field";

    // Enter goes from the first field to the last; Enter there is "Save" (here refused: too short).
    type(window(), "short");
    QTest::keyClick(window(), Qt::Key_Return);
    EXPECT_EQ(window()->activeFocusItem(), last);
    type(window(), "short");
    QTest::keyClick(window(), Qt::Key_Return);
    EXPECT_TRUE(waitForText(QStringLiteral("Пароль должен быть не короче 8 символов")));

    // Escape closes it, empties the fields and gives the focus back to the button.
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !find(QStringLiteral("passphraseField")); }, 3000));
    EXPECT_TRUE(first->property("text").toString().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window()->activeFocusItem() == opener; }, 3000));
}
