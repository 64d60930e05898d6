// The nookbox executable as a desktop user runs it, on an X display with a system tray (the
// tests run inside tests/support/with-xvfb-tray): the tray icon comes only with a ready node,
// its menu stops and starts the node and quits, the close button hides the window to the tray,
// a second launch only brings the window back, and `ctl` reaches the window's node.
#include "support/NodeProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using namespace nookbox::test;

namespace {

QByteArray run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return p.readAllStandardOutput();
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// A top-level or embedded window of the application, from the X server's window tree. The tray
// icon is the one that sits inside trayer's panel.
std::optional<Geometry> findWindow(bool trayIcon)
{
    const QStringList lines = QString::fromUtf8(run(QStringLiteral("xwininfo"), {"-root", "-tree"})).split('\n');
    bool inPanel = false;
    int panelIndent = 0;
    // e.g. `     0x40001c "nookbox": ("nookbox" "nookbox")  22x30+0+0  +1257+1`
    static const QRegularExpression window(QStringLiteral(R"(^(\s*)0x[0-9a-f]+ .*\("nookbox" "nookbox"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))"));
    static const QRegularExpression panel(QStringLiteral(R"(^(\s*)0x[0-9a-f]+ "panel": \("panel" "trayer"\))"));
    for (const QString &line : lines) {
        const int indent = int(line.indexOf(QRegularExpression(QStringLiteral("\\S"))));
        if (const auto m = panel.match(line); m.hasMatch()) {
            inPanel = true;
            panelIndent = indent;
            continue;
        }
        if (inPanel && indent <= panelIndent)
            inPanel = false;
        const auto m = window.match(line);
        if (!m.hasMatch() || inPanel != trayIcon)
            continue;
        const Geometry g{m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
        // The main window, not Qt's helper windows.
        if (!trayIcon && (g.width < 200 || !line.contains(QStringLiteral("\"nookbox"))))
            continue;
        return g;
    }
    return std::nullopt;
}

// The windows named "nookbox" that are as wide as the main window: the tray icon's window (22
// pixels wide) bears the application's name too.
QStringList mainWindows(bool visibleOnly)
{
    QStringList args{"search"};
    if (visibleOnly)
        args << "--onlyvisible";
    args << "--name" << "^nookbox$";
    QStringList out;
    static const QRegularExpression size(QStringLiteral(R"(Geometry: (\d+)x\d+)"));
    for (const QString &id : QString::fromLatin1(run(QStringLiteral("xdotool"), args)).split('\n', Qt::SkipEmptyParts)) {
        const auto m = size.match(QString::fromLatin1(run(QStringLiteral("xdotool"), {"getwindowgeometry", id})));
        if (m.hasMatch() && m.captured(1).toInt() >= 200)
            out << id;
    }
    return out;
}

bool mainWindowViewable() { return !mainWindows(true).isEmpty(); }

QString mainWindowId() { return mainWindows(false).value(0); }

void xdotool(const QStringList &args) { run(QStringLiteral("xdotool"), args); }

void clickTrayIcon(int button)
{
    const auto icon = findWindow(true);
    ASSERT_TRUE(icon);
    xdotool({"mousemove", QString::number(icon->x + icon->width / 2), QString::number(icon->y + icon->height / 2),
             "click", QString::number(button)});
}

// A visible window of the application that is neither the main window nor the tray icon: the
// tray menu while it is open.
bool trayMenuOpen()
{
    const QStringList ids = QString::fromLatin1(run(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "nookbox"}))
                                .split('\n', Qt::SkipEmptyParts);
    for (const QString &id : ids) {
        const QString name = QString::fromUtf8(run(QStringLiteral("xdotool"), {"getwindowname", id})).trimmed();
        const QByteArray geometry = run(QStringLiteral("xdotool"), {"getwindowgeometry", id});
        if (!name.startsWith(QStringLiteral("nookbox")) && !geometry.contains("22x30") && !geometry.contains("1x1"))
            return true;
    }
    return false;
}

// Opens the tray menu and, once it shows, picks an entry with the keyboard.
void chooseFromTrayMenu(const QStringList &keys)
{
    // A click on a loaded machine can come before the icon takes input: try again then.
    bool open = false;
    for (int attempt = 0; attempt < 3 && !open; ++attempt) {
        clickTrayIcon(3);
        open = QTest::qWaitFor([] { return trayMenuOpen(); }, 5000);
    }
    ASSERT_TRUE(open) << "the tray menu did not open";
    QTest::qWait(200);
    QStringList args{"key", "--delay", "150"};
    args << keys;
    xdotool(args);
    EXPECT_TRUE(QTest::qWaitFor([] { return !trayMenuOpen(); }, 10000)) << "the tray menu stayed open";
}

// The close button as a window manager delivers it: WM_DELETE_WINDOW.
void sendCloseRequest(const QString &windowId)
{
    const QString script = QStringLiteral(
        "import sys\n"
        "from Xlib import display, X, protocol\n"
        "d = display.Display()\n"
        "w = d.create_resource_object('window', int(sys.argv[1]))\n"
        "p = d.intern_atom('WM_PROTOCOLS'); dw = d.intern_atom('WM_DELETE_WINDOW')\n"
        "ev = protocol.event.ClientMessage(window=w, client_type=p, data=(32, [dw, X.CurrentTime, 0, 0, 0]))\n"
        "w.send_event(ev, event_mask=X.NoEventMask)\n"
        "d.flush()\n");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {"-c", script, windowId});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().constData();
}

class DesktopApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        store = tmp.filePath(QStringLiteral("store"));
        ASSERT_TRUE(QDir().mkpath(store));
        ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("run"))));
        QFile::setPermissions(tmp.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile pass(tmp.filePath(QStringLiteral("passphrase")));
        ASSERT_TRUE(pass.open(QIODevice::WriteOnly));
        pass.write("desktop test passphrase");
        pass.close();
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), tmp.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp.filePath(QStringLiteral("run")));
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The tray then speaks the XEmbed protocol that trayer understands.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        // Not on the LAN: the avahi-daemon other tests may run meanwhile is theirs.
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/nookbox-test-bus"));
        env.insert(QStringLiteral("NOOKBOX_KEY_PASSPHRASE_FILE"), pass.fileName());
    }

    void TearDown() override
    {
        if (app && app->state() != QProcess::NotRunning) {
            app->kill();
            app->waitForFinished(5000);
        }
    }

    void writeSettings(int port)
    {
        QSettings s(tmp.filePath(QStringLiteral("home/.config/nookbox/nookbox.conf")), QSettings::IniFormat);
        s.setValue(QStringLiteral("allowed_root"), store);
        s.setValue(QStringLiteral("port"), port);
        s.setValue(QStringLiteral("onboarded"), true);
        s.sync();
        ASSERT_EQ(s.status(), QSettings::NoError);
    }

    std::unique_ptr<QProcess> launch(const QStringList &extra = {})
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(NOOKBOX_BINARY), QStringList{"--key-store", "file", "--bind", "127.0.0.1"} + extra);
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // "running" from `ctl status`; absent while no node answers.
    std::optional<bool> ctlRunning()
    {
        const CtlResult r = runCtl(store, {"--json", "status"}, env);
        if (r.exitCode != 0)
            return std::nullopt;
        return r.out.find("\"running\":true") != std::string::npos;
    }

    bool waitRunning(bool wanted)
    {
        return QTest::qWaitFor([&] { return ctlRunning() == wanted; }, 30000);
    }

    QTemporaryDir tmp;
    QString store;
    QProcessEnvironment env;
    std::unique_ptr<QProcess> app;
};

}  // namespace

TEST_F(DesktopApp, TrayMenuWindowAndSecondLaunchDriveTheNode)
{
    // The saved port is taken: the node is assembled but cannot listen, so it is not ready.
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    writeSettings(blocker.serverPort());
    app = launch();
    ASSERT_TRUE(waitRunning(false)) << app->readAllStandardError().constData();
    ASSERT_TRUE(QTest::qWaitFor([] { return mainWindowViewable(); }, 10000));
    QTest::qWait(1000);
    EXPECT_FALSE(findWindow(true)) << "a tray icon before the node was ready";

    // Free the port and retry from the error screen with the keyboard: Tab reaches the button.
    blocker.close();
    const QString windowId = mainWindowId();
    // The title bar shows the name alone, nothing appended.
    EXPECT_EQ(QString::fromUtf8(run(QStringLiteral("xdotool"), {"getwindowname", windowId})).trimmed(), QStringLiteral("nookbox"));
    xdotool({"windowfocus", "--sync", windowId});
    xdotool({"key", "--delay", "150", "Tab", "Return"});
    ASSERT_TRUE(waitRunning(true)) << app->readAllStandardError().constData();
    ASSERT_TRUE(QTest::qWaitFor([] { return findWindow(true).has_value(); }, 15000)) << "no tray icon";

    // The menu's toggle: "Показать окно", then the toggle, separator, "Выход".
    chooseFromTrayMenu({"Down", "Down", "Return"});
    EXPECT_TRUE(waitRunning(false));
    chooseFromTrayMenu({"Down", "Down", "Return"});
    EXPECT_TRUE(waitRunning(true));

    // Close button: hidden to the tray, still serving; the icon brings it back.
    sendCloseRequest(windowId);
    EXPECT_TRUE(QTest::qWaitFor([] { return !mainWindowViewable(); }, 10000));
    EXPECT_TRUE(ctlRunning().value_or(false));
    clickTrayIcon(1);
    EXPECT_TRUE(QTest::qWaitFor([] { return mainWindowViewable(); }, 10000));

    // Hidden again, a second launch brings the window back and ends at once.
    sendCloseRequest(windowId);
    ASSERT_TRUE(QTest::qWaitFor([] { return !mainWindowViewable(); }, 10000));
    {
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(QStringLiteral(NOOKBOX_BINARY), {"--key-store", "file"});
        ASSERT_TRUE(second.waitForFinished(20000));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    }
    EXPECT_TRUE(QTest::qWaitFor([] { return mainWindowViewable(); }, 10000));
    EXPECT_TRUE(ctlRunning().value_or(false));

    // "Выход" (the last entry): the node shuts down, the database is encrypted, exit status 0.
    chooseFromTrayMenu({"Up", "Return"});
    ASSERT_TRUE(app->waitForFinished(30000)) << "the application did not quit";
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().constData();
    EXPECT_TRUE(QFile::exists(QDir(store).filePath(QStringLiteral("meta.db.enc"))));
    EXPECT_FALSE(QFile::exists(QDir(store).filePath(QStringLiteral("meta.db"))));
}

// The start at login (--minimized) on a desktop with a tray: the node starts and serves, the
// window stays hidden, and the tray icon brings it up.
TEST_F(DesktopApp, StartedMinimizedTheWindowWaitsInTheTray)
{
    int port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    writeSettings(port);
    app = launch({"--minimized"});
    ASSERT_TRUE(waitRunning(true)) << app->readAllStandardError().constData();
    ASSERT_TRUE(QTest::qWaitFor([] { return findWindow(true).has_value(); }, 15000)) << "no tray icon";
    EXPECT_FALSE(mainWindowViewable()) << "the window showed";

    clickTrayIcon(1);
    EXPECT_TRUE(QTest::qWaitFor([] { return mainWindowViewable(); }, 10000));

    EXPECT_EQ(runCtl(store, {"stop"}, env).exitCode, 0);
    ASSERT_TRUE(app->waitForFinished(30000)) << "the application did not quit";
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().constData();
}
