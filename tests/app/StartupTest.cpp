// The start of a headless node as scripts see it: `ctl` answers as soon as the API does, with or
// without a DNS-SD daemon, and a daemon that appears later is used.
#include <QElapsedTimer>
#include <QTcpServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include "support/Avahi.h"
#include "support/HttpTestClient.h"
#include "support/NodeProcess.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace nookbox;
using namespace nookbox::test;
using nlohmann::ordered_json;

namespace {

const QString kType = QStringLiteral("_qor-hvn._tcp");

QStringList nodeArgs(const QString &folder, int port = 0)
{
    return {"--headless", "--storage", folder, "--port", QString::number(port), "--bind", "127.0.0.1"};
}

// A loopback port that nothing listens on right now.
int unusedPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Polls GET /hvn/health until the first 200 (at most 30 s).
bool waitForHealth(int port)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        try {
            const auto r = exchangeOnce(port, "GET /hvn/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            if (r && r->status == 200)
                return true;
        } catch (const std::exception &) {
            // not listening yet
        }
        QThread::msleep(5);
    }
    return false;
}

ordered_json status(const QString &folder, const QProcessEnvironment &env)
{
    const CtlResult r = runCtl(folder, {"status"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ordered_json::parse(r.out, nullptr, false);
}

// Polls `ctl status` until "mdns" has the wanted value (at most 30 s).
bool waitForMdns(const QString &folder, const QProcessEnvironment &env, bool wanted)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
        const ordered_json s = status(folder, env);
        if (s.is_object() && s.value("mdns", !wanted) == wanted)
            return true;
        QThread::msleep(100);
    }
    return false;
}

int stopWithCtl(NodeProcess &n, const QString &folder, const QProcessEnvironment &env)
{
    const CtlResult r = runCtl(folder, {"stop"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(n.proc->waitForFinished(30000));
    n.stderrText += n.proc->readAllStandardError();
    return n.proc->exitStatus() == QProcess::NormalExit ? n.proc->exitCode() : -1;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_runtime.isValid() && _tmp.isValid()); }

    // The test session's environment with a private control-socket folder and no relay.
    QProcessEnvironment environment(const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment()) const
    {
        QProcessEnvironment env = base;
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _runtime.path());
        env.remove(QStringLiteral("HVN_RELAY_URL"));
        return env;
    }

    QTemporaryDir _runtime;
    QTemporaryDir _tmp;
};

}  // namespace

TEST_F(Startup, CtlAnswersAsSoonAsTheApiDoes)
{
    // Without a daemon: a system bus that is not there at all. With one: the private
    // avahi-daemon this test program runs next to.
    QProcessEnvironment noDaemon = environment();
    noDaemon.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + _tmp.filePath("no-bus"));
    const struct {
        const char *name;
        QProcessEnvironment env;
        bool daemon;
    } cases[] = {{"without a DNS-SD daemon", noDaemon, false}, {"next to avahi-daemon", environment(), true}};

    int round = 0;
    for (const auto &c : cases) {
        for (int i = 0; i < 3; ++i, ++round) {
            SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(i + 1));
            const QString folder = _tmp.filePath(QStringLiteral("storage-%1").arg(round));
            // As a script does it: start the node on a known port and poll that port, without
            // waiting for anything the node prints.
            const int port = unusedPort();
            ASSERT_GT(port, 0);
            NodeProcess node;
            node.proc = std::make_unique<QProcess>();
            node.proc->setProcessEnvironment(c.env);
            node.proc->start(QStringLiteral(NOOKBOX_BINARY), nodeArgs(folder, port));
            ASSERT_TRUE(node.proc->waitForStarted(10000));
            ASSERT_TRUE(waitForHealth(port)) << node.proc->readAllStandardError().constData();

            const CtlResult code = runCtl(folder, {"pair-code"}, c.env);
            ASSERT_EQ(code.exitCode, 0) << code.err;
            const ordered_json payload = ordered_json::parse(code.out, nullptr, false);
            ASSERT_TRUE(payload.is_object()) << code.out;
            EXPECT_EQ(payload.value("code", std::string()).size(), 6u) << code.out;

            if (c.daemon) {
                EXPECT_TRUE(waitForMdns(folder, c.env, true));
            } else {
                const ordered_json s = status(folder, c.env);
                EXPECT_EQ(s.value("running", false), true) << s.dump();
                EXPECT_EQ(s.value("mdns", true), false) << s.dump();
            }
            EXPECT_EQ(stopWithCtl(node, folder, c.env), 0) << node.stderrText.constData();
        }
    }
}

TEST_F(Startup, DaemonThatAppearsLaterIsUsedAndEverythingIsWithdrawnOnStop)
{
    PrivateAvahiBus bus;
    ASSERT_TRUE(bus.isUp());
    const QProcessEnvironment env = environment(bus.environment());
    const QString folder = _tmp.filePath(QStringLiteral("storage"));

    NodeProcess node = startNodeProcess(nodeArgs(folder), env);
    ASSERT_GT(node.port, 0) << node.stderrText.constData();
    EXPECT_EQ(status(folder, env).value("mdns", true), false);

    const auto mine = [&](const std::vector<SeenService> &all) {
        const auto named = servicesNamed(all, QStringLiteral("nookbox"));
        return named.size() == 1 && named.front().port == node.port;
    };
    const auto none = [](const std::vector<SeenService> &all) {
        return servicesNamed(all, QStringLiteral("nookbox")).empty();
    };
    bool ok = false;

    ASSERT_TRUE(bus.startDaemon());
    EXPECT_TRUE(waitForMdns(folder, env, true)) << "the node did not register with the late daemon";
    browseServicesUntil(kType, mine, &ok, env);
    EXPECT_TRUE(ok) << "avahi-browse does not see the node";

    // A daemon restart: the flag follows, and the service comes back.
    bus.stopDaemon();
    EXPECT_TRUE(waitForMdns(folder, env, false));
    ASSERT_TRUE(bus.startDaemon());
    EXPECT_TRUE(waitForMdns(folder, env, true)) << "the node did not register again after a daemon restart";
    browseServicesUntil(kType, mine, &ok, env);
    EXPECT_TRUE(ok) << "avahi-browse does not see the node after the restart";

    EXPECT_EQ(stopWithCtl(node, folder, env), 0) << node.stderrText.constData();
    browseServicesUntil(kType, none, &ok, env);
    EXPECT_TRUE(ok) << "the service outlived the node";
}
