// The look follows the desktop: the freedesktop appearance setting read from a settings portal
// on a private session bus (a dbus-daemon of the test's own), and its changes while running.
#include "desktop/SystemAppearance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace nookbox;

namespace {

// The part of the desktop's settings portal the application asks.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // What Read() answers. Changing it sends no signal, so the test announces a change itself.
    uint colorScheme = 0;

public Q_SLOTS:
    // Qt exports a slot under its own name, so the capital letter is part of the D-Bus method
    // name.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        if (group == QStringLiteral("org.freedesktop.appearance") && key == QStringLiteral("color-scheme"))
            // Wrapped twice, as the older portal versions answer.
            return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
        return QDBusVariant(QVariant());
    }

Q_SIGNALS:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
};

// The address stays empty if the daemon does not start or prints nothing within 5 seconds; check
// it before connecting.
struct PrivateBus {
    QProcess daemon;
    QString address;
    PrivateBus()
    {
        // --nofork keeps the daemon as the direct child that terminate() reaches, and
        // --print-address=1 writes the address to standard output, where readLine() picks it up.
        daemon.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
        if (daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000))
            address = QString::fromLatin1(daemon.readLine().trimmed());
    }
    ~PrivateBus()
    {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
};

}  // namespace

// 1 is dark and 2 is light. 0 and unknown values give no answer, which is different from light.
TEST(SystemAppearance, ColorSchemeValues)
{
    EXPECT_EQ(SystemAppearance::darkFromColorScheme(1), std::optional<bool>(true));
    EXPECT_EQ(SystemAppearance::darkFromColorScheme(2), std::optional<bool>(false));
    EXPECT_EQ(SystemAppearance::darkFromColorScheme(0), std::nullopt);
    EXPECT_EQ(SystemAppearance::darkFromColorScheme(7), std::nullopt);
}

TEST(SystemAppearance, FollowsThePortalAndIgnoresItWhenForced)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address.isEmpty()) << "no dbus-daemon";
    // Two separate connections, so calls and signals travel over the bus as they would between two
    // processes.
    QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address, QStringLiteral("portal-side"));
    QDBusConnection appSide = QDBusConnection::connectToBus(bus.address, QStringLiteral("app-side"));
    ASSERT_TRUE(portalSide.isConnected() && appSide.isConnected());
    FakePortal portal;
    portal.colorScheme = 1;
    // The object is registered before the service name, so whoever finds the name also finds
    // something to ask.
    ASSERT_TRUE(portalSide.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(portalSide.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    SystemAppearance appearance(std::nullopt, nullptr, appSide);
    // The fake portal lives in this thread and answers from its event loop, which qWaitFor keeps
    // turning.
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.dark(); }, 5000)) << "the portal's dark preference";

    // The desktop switches to light while the application runs.
    QSignalSpy changed(&appearance, &SystemAppearance::darkChanged);
    // Changed along with the signal, so that asking again would give the same answer.
    portal.colorScheme = 2;
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(uint(2)));
    ASSERT_TRUE(portalSide.send(signal));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !appearance.dark(); }, 5000));
    // The spy was created after the first switch to dark, so only the change to light is counted.
    EXPECT_EQ(changed.count(), 1);

    // --theme dark: the portal is not even asked.
    SystemAppearance forced(true, nullptr, appSide);
    // The portal says light by now, so if its answer were followed, this wait would give it time
    // to arrive and dark() would turn false.
    QTest::qWait(200);
    EXPECT_TRUE(forced.dark());

    // Qt keeps named connections until they are disconnected by name. The daemon is still running
    // here, as bus is destroyed last.
    QDBusConnection::disconnectFromBus(QStringLiteral("portal-side"));
    QDBusConnection::disconnectFromBus(QStringLiteral("app-side"));
}

#include "AppearanceTest.moc"
