#pragma once
// DNS-SD from outside the node: what avahi-browse sees, and a private system bus on which an
// avahi-daemon can be started and stopped while a node runs.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace nookbox::test {

struct SeenService {
    QString name;
    int port = 0;
    QStringList txt;  // as avahi-browse prints them, e.g. "\"fp=...\""
};

// The resolved services of this type that the daemon on the given environment's system bus
// knows about now.
std::vector<SeenService> browseServices(const QString &type,
                                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

std::vector<SeenService> servicesNamed(const std::vector<SeenService> &all, const QString &name);

// Polls browseServices until the condition holds or 30 s have passed; returns the last listing.
std::vector<SeenService> browseServicesUntil(const QString &type,
                                             const std::function<bool(const std::vector<SeenService> &)> &done,
                                             bool *ok = nullptr,
                                             const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// A system bus of our own (a dbus-daemon on a socket in a temporary folder), with no avahi-daemon
// until startDaemon(). The daemon keeps its multicast to loopback in a network namespace of its
// own and its run-time files in a mount namespace of its own, so it can run beside another
// avahi-daemon. Needs root. Everything started here is stopped by the destructor.
class PrivateAvahiBus {
public:
    PrivateAvahiBus();
    ~PrivateAvahiBus();
    PrivateAvahiBus(const PrivateAvahiBus &) = delete;
    PrivateAvahiBus &operator=(const PrivateAvahiBus &) = delete;

    bool isUp() const { return _busUp; }
    // "unix:path=...", for DBUS_SYSTEM_BUS_ADDRESS.
    QString address() const;
    // The system environment with DBUS_SYSTEM_BUS_ADDRESS pointing at this bus.
    QProcessEnvironment environment() const;

    // Starts the daemon and waits (at most 20 s) until it runs; false when it does not.
    bool startDaemon();
    void stopDaemon();

private:
    bool _call(const QString &method, QString *output = nullptr) const;

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _bus;
    std::unique_ptr<QProcess> _daemon;
    bool _busUp = false;
};

}  // namespace nookbox::test
