// The window in English: every text it shows is translated (no Cyrillic left on any screen,
// dialog or the tray menu), and plural forms follow each language's rules.
#include "UiFixture.h"

#include "desktop/ListModels.h"
#include "desktop/Translations.h"
#include "services/StorageService.h"

#include <QRegularExpression>
#include <QTest>

using namespace nookbox;
using namespace nookbox::test;

namespace {

QStringList russianIn(const QStringList &texts)
{
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    QStringList found;
    for (const QString &t : texts) {
        if (t.contains(cyrillic))
            found << t;
    }
    return found;
}

class EnglishWindow : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        language = QStringLiteral("en");
    }

    // Nothing Russian among the visible texts, and the one given among them (so that the screen
    // looked at is the one meant).
    void expectEnglish(const QString &where, const QString &shown)
    {
        const QStringList texts = visibleTexts();
        EXPECT_EQ(russianIn(texts), QStringList()) << where.toStdString();
        EXPECT_TRUE(texts.contains(shown)) << where.toStdString() << ": " << texts.join(" | ").toStdString();
    }

    // Calls a QML function of the item with up to two arguments and lets an opening dialog settle.
    void call(QQuickItem *item, const char *method, const QVariantList &args = {})
    {
        ASSERT_TRUE(item);
        bool called = false;
        if (args.isEmpty())
            called = QMetaObject::invokeMethod(item, method);
        else if (args.size() == 1)
            called = QMetaObject::invokeMethod(item, method, Q_ARG(QVariant, args[0]));
        else
            called = QMetaObject::invokeMethod(item, method, Q_ARG(QVariant, args[0]), Q_ARG(QVariant, args[1]));
        ASSERT_TRUE(called) << method;
        QTest::qWait(350);  // the dialog's opening animation
    }
};

}  // namespace

TEST_F(EnglishWindow, EveryScreenDialogAndMenuIsInEnglish)
{
    launch();
    waitForPhase(QStringLiteral("onboarding"));
    expectEnglish(QStringLiteral("onboarding"), QStringLiteral("Continue"));

    picker.answers = {tmp.filePath(QStringLiteral("store"))};
    click(waitFor(QStringLiteral("pickButton")));
    QTest::qWait(50);
    click(find(QStringLiteral("continueButton")));
    waitForPhase(QStringLiteral("ready"));
    QQuickItem *center = waitFor(QStringLiteral("controlCenter"));
    ASSERT_TRUE(center);

    // A device with a history, and a code on offer: every part of every page has something to say.
    pair("phone-1", "Phone");
    app->service().requestPairingCode();
    ASSERT_TRUE(waitFor(QStringLiteral("pairingArea")));
    const QString pages[] = {QStringLiteral("Pairing with a node"), QStringLiteral("Connected devices"),
                             QStringLiteral("Pairings"), QStringLiteral("HTTP port")};
    for (int index = 0; index < 4; ++index) {
        center->setProperty("currentIndex", index);
        QTest::qWait(50);
        expectEnglish(QStringLiteral("page %1").arg(index), pages[index]);
    }

    QQuickItem *peers = find(QStringLiteral("page1"), true);
    center->setProperty("currentIndex", 1);
    call(peers, "revoke", {QStringLiteral("phone-1"), QStringLiteral("Phone")});
    expectEnglish(QStringLiteral("disconnect dialog"), QStringLiteral("Disconnect the device?"));
    QMetaObject::invokeMethod(peers, "closeDialogs");

    QQuickItem *settings = find(QStringLiteral("page3"), true);
    center->setProperty("currentIndex", 3);
    call(settings, "openFolderDialog");
    expectEnglish(QStringLiteral("folder dialog"), QStringLiteral("Change the folder?"));
    QMetaObject::invokeMethod(settings, "closeDialogs");
    call(settings, "openResetDialog");
    expectEnglish(QStringLiteral("reset dialog"), QStringLiteral("Reset the setup?"));
    QMetaObject::invokeMethod(settings, "closeDialogs");
    // A password too short: the count is a plural.
    call(settings, "openBackupDialog", {tmp.filePath(QStringLiteral("keys.backup"))});
    call(settings, "saveBackup");
    expectEnglish(QStringLiteral("backup dialog"), QStringLiteral("The password must be at least 8 characters long"));
    QMetaObject::invokeMethod(settings, "closeDialogs");

    EXPECT_EQ(russianIn(tray.labels()), QStringList());
    EXPECT_TRUE(tray.labels().contains(QStringLiteral("Quit"))) << tray.labels().join('|').toStdString();
    EXPECT_EQ(tray.toolTip, QStringLiteral("nookbox — personal storage"));
}

TEST_F(EnglishWindow, TheErrorScreenIsInEnglish)
{
    onboardIntoABlockedFolder();
    click(waitFor(QStringLiteral("detailsButton")));
    QTest::qWait(50);
    expectEnglish(QStringLiteral("error screen"), QStringLiteral("Hide details"));
}

// The plural forms of both languages, from the translations built into the module (Russian has
// three: 1 and 21 take one, 2-4 and 22 another, 5-20 and 11-14 the third).
TEST(Plurals, FileCountsInRussianAndEnglish)
{
    struct Case {
        const char *language;
        qint64 files;
        const char *text;
    };
    const Case cases[] = {
        {"ru", 0, "0 файлов"},  {"ru", 1, "1 файл"},    {"ru", 2, "2 файла"},   {"ru", 5, "5 файлов"},
        {"ru", 11, "11 файлов"}, {"ru", 12, "12 файлов"}, {"ru", 21, "21 файл"}, {"ru", 22, "22 файла"},
        {"ru", 111, "111 файлов"}, {"en", 0, "0 files"}, {"en", 1, "1 file"},    {"en", 2, "2 files"},
        {"en", 21, "21 files"},
    };
    for (const Case &c : cases) {
        Translations translations(QString::fromLatin1(c.language));
        EXPECT_EQ(filesText(c.files), QString::fromUtf8(c.text)) << c.language << " " << c.files;
    }
}

// Qt's dialogs and standard buttons speak the window's language; Qt's error texts, which end up
// in the node's own English messages, do not.
TEST(QtTexts, DialogsFollowTheLanguageErrorsStayEnglish)
{
    {
        Translations russian(QStringLiteral("ru"));
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Перейти к:"));
        EXPECT_EQ(QCoreApplication::translate("QNativeSocketEngine", "The bound address is already in use"),
                  QStringLiteral("The bound address is already in use"));
        EXPECT_EQ(QCoreApplication::translate("QAbstractSocket", "Host not found"), QStringLiteral("Host not found"));
    }
    // Taken out again with the application's translations.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}
