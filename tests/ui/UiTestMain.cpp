// main() of the desktop tests: the real QML module on the offscreen platform (or on the display
// the wrapper gives), with the application's fonts and style.
#include "desktop/DesktopApp.h"
#include "platform/backends/SystemBackends.h"
#include "support/TestExecutor.h"

#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(Nookbox_UiPlugin)

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // No session bus: nothing may start one behind the tests' back.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // The nodes here are not advertised: the avahi-daemon other tests may run meanwhile is theirs.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nookbox-test-bus");
    QApplication app(argc, argv);
    nookbox::registerSystemBackends();
    nookbox::test::RunExecutor executor;
    nookbox::DesktopApp::prepareProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
