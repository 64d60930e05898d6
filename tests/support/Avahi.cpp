/*
 * Runs the Avahi and D-Bus command-line tools as child processes and turns their output into data
 * for tests. A listing goes from avahi-browse through line splitting and unescaping into
 * SeenService records, which the polling function hands to the caller's condition. The bus class
 * starts dbus-daemon on a socket in its temporary folder, and the Avahi daemon can be started only
 * once that bus has answered a call.
 */
#include "Avahi.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

namespace nookbox::test {

namespace {

// avahi-browse escapes bytes of a name as \DDD (decimal) and dots as \.
QString unescape(const QString &text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Near the end of the text mid() returns fewer than three characters, so the size check
        // keeps a short tail from being read as a code.
        const QString digits = text.mid(i + 1, 3);
        bool isNumber = false;
        const int code = digits.size() == 3 ? digits.toInt(&isNumber) : 0;
        if (text[i] == u'\\' && isNumber) {
            // For "\032" the code is 32, a space; skipping three digits here and one character in
            // the loop header consumes all four.
            out += QChar(code);
            i += 3;
        } else if (text[i] == u'\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

// Asks the process to end, and kills it if it is still there after 5 s. The pointer is null
// afterwards, so a second call does nothing and startDaemon can start a new process.
void stopProcess(std::unique_ptr<QProcess> &p)
{
    if (!p)
        return;
    if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    p.reset();
}

// %1 is replaced with the socket path by the constructor. The open policy lets the Avahi daemon
// claim its bus name and lets clients call it.
constexpr const char *kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// D-Bus must stay enabled: both avahi-browse and the GetState poll in startDaemon reach the daemon
// through the bus.
constexpr const char *kDaemonConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
)";

}  // namespace

std::vector<SeenService> browseServices(const QString &type, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    // -r resolves each service to host, port and TXT, -t exits after the current entries are
    // listed, and -p prints the semicolon-separated form parsed below.
    p.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rtp"), type});
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << "avahi-browse did not finish";
        return {};
    }
    std::vector<SeenService> seen;
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        // =;iface;proto;name;type;domain;host;address;port;txt
        const QStringList f = line.split(u';');
        // Rows starting with "=" are the resolved ones; others lack the port and TXT fields.
        if (f.size() < 10 || f[0] != u"=")
            continue;
        SeenService s{unescape(f[3]), f[8].toInt(), {}};
        // A semicolon inside the TXT data was split too, so everything from field 9 on is joined
        // again: "a=1 and 2" become "a=1;2".
        const QString txt = f.mid(9).join(u';');
        for (const QString &item : txt.split(u' ', Qt::SkipEmptyParts))
            s.txt << item;
        seen.push_back(s);
    }
    return seen;
}

std::vector<SeenService> servicesNamed(const std::vector<SeenService> &all, const QString &name)
{
    std::vector<SeenService> out;
    for (const SeenService &s : all)
        if (s.name == name)
            out.push_back(s);
    return out;
}

std::vector<SeenService> browseServicesUntil(const QString &type,
                                             const std::function<bool(const std::vector<SeenService> &)> &done,
                                             bool *ok, const QProcessEnvironment &env)
{
    // Ends at whichever comes first: the condition holds, 60 listings, or 30 s. The clock is read
    // between listings, so one in progress is not cut short.
    QElapsedTimer clock;
    clock.start();
    std::vector<SeenService> seen;
    bool met = false;
    for (int attempt = 0; attempt < 60 && clock.elapsed() < 30000; ++attempt) {
        seen = browseServices(type, env);
        if ((met = done(seen)))
            break;
        // browseServices blocks this thread; objects living on its event loop get to run here,
        // between listings.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    }
    if (ok)
        *ok = met;
    return seen;
}

// Each failure returns early and leaves _busUp false, so callers learn of it through isUp() and
// startDaemon() refuses to run.
PrivateAvahiBus::PrivateAvahiBus()
{
    if (!_dir.isValid())
        return;
    QFile config(_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return;
    config.write(QString::fromLatin1(kBusConfig).arg(_dir.filePath(QStringLiteral("bus"))).toUtf8());
    config.close();
    QFile daemonConfig(_dir.filePath(QStringLiteral("avahi-daemon.conf")));
    if (!daemonConfig.open(QIODevice::WriteOnly))
        return;
    daemonConfig.write(kDaemonConfig);
    daemonConfig.close();

    _bus = std::make_unique<QProcess>();
    _bus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With --nofork the bus stays our direct child, so stopProcess reaches the real process.
    _bus->start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile")});
    if (!_bus->waitForStarted(10000))
        return;
    QElapsedTimer t;
    t.start();
    // A started process may not be listening yet, so the bus counts as up only when it answers a
    // call; tried every 50 ms for up to 10 s.
    while (t.elapsed() < 10000 && !(_busUp = _call(QStringLiteral("org.freedesktop.DBus.GetId"))))
        QThread::msleep(50);
}

PrivateAvahiBus::~PrivateAvahiBus()
{
    // The daemon is a client of the bus, so it goes first. The temporary folder holding the socket
    // is removed after both, when the members are destroyed.
    stopDaemon();
    stopProcess(_bus);
}

QString PrivateAvahiBus::address() const
{
    return QStringLiteral("unix:path=") + _dir.filePath(QStringLiteral("bus"));
}

QProcessEnvironment PrivateAvahiBus::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address());
    return env;
}

bool PrivateAvahiBus::_call(const QString &method, QString *output) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    // The method's prefix picks the destination: org.freedesktop.DBus.GetId goes to the bus
    // itself, org.freedesktop.Avahi.Server.GetState to the Avahi daemon.
    const bool toBus = method.startsWith(QStringLiteral("org.freedesktop.DBus."));
    p.start(QStringLiteral("dbus-send"),
            {QStringLiteral("--system"), QStringLiteral("--print-reply"),
             QStringLiteral("--dest=") + (toBus ? QStringLiteral("org.freedesktop.DBus")
                                                : QStringLiteral("org.freedesktop.Avahi")),
             QStringLiteral("/"), method});
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool PrivateAvahiBus::startDaemon()
{
    // A daemon that failed to come up still occupies _daemon, so stopDaemon() must be called
    // before another attempt.
    if (!_busUp || _daemon)
        return false;
    _daemon = std::make_unique<QProcess>();
    // The variable passes through unshare and sh to the daemon. The bus socket is a file path, so
    // it stays reachable from the new network namespace.
    _daemon->setProcessEnvironment(environment());
    _daemon->setProcessChannelMode(QProcess::MergedChannels);
    // unshare and sh both exec, so the process is the daemon itself. Its pid file and socket go
    // to a private /run/avahi-daemon; loopback needs the multicast flag to be used.
    _daemon->start(QStringLiteral("unshare"),
                   {QStringLiteral("-n"), QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon"
                                   " && ip link set lo up && ip link set lo multicast on"
                                   " && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$1\""),
                    QStringLiteral("sh"), _dir.filePath(QStringLiteral("avahi-daemon.conf"))});
    if (!_daemon->waitForStarted(10000))
        return false;
    QElapsedTimer t;
    t.start();
    QString state;
    // Leaves the loop early when the daemon has exited, instead of waiting out the 20 s.
    while (t.elapsed() < 20000 && _daemon->state() == QProcess::Running) {
        // 2: AVAHI_SERVER_RUNNING, the host name is established.
        if (_call(QStringLiteral("org.freedesktop.Avahi.Server.GetState"), &state) && state.contains("int32 2"))
            return true;
        QThread::msleep(50);
    }
    ADD_FAILURE() << "avahi-daemon did not come up: " << _daemon->readAll().toStdString();
    return false;
}

void PrivateAvahiBus::stopDaemon()
{
    stopProcess(_daemon);
}

}  // namespace nookbox::test
