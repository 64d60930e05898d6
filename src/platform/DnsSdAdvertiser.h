#pragma once
// The platform's DNS-SD service advertiser: publishes service instances on the local network
// and withdraws them, renaming an instance whose name is already taken.

#include "models/Errors.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace nookbox {

class DnsSdError : public HvnError {
public:
    using HvnError::HvnError;
};

struct DnsSdService {
    QString name;  // instance name, e.g. "nookbox"
    QString type;  // e.g. "_qor-hvn._tcp"
    std::uint16_t port = 0;
    // The network interface to advertise on; absent: all of them.
    std::optional<int> interfaceIndex;
    // TXT attributes, in the order they are published.
    std::vector<std::pair<QString, QString>> txt;
};

// One advertised service instance. Destroying it withdraws it.
class DnsSdBroadcast {
public:
    virtual ~DnsSdBroadcast() = default;
    // Registers the service; completes once the platform has accepted it under a free name.
    // Throws DnsSdError, at once when the platform's DNS-SD service is not there. A started
    // broadcast stays wanted until stop(): where the platform can, it registers itself later,
    // when the service appears (or comes back after a restart).
    virtual QCoro::Task<void> start() = 0;
    // Withdraws the service and stops wanting it; a broadcast that never started is left as it
    // is. Throws DnsSdError.
    virtual QCoro::Task<void> stop() = 0;
    // The name currently registered (it differs from the requested one after a name conflict);
    // empty while the service is not registered.
    virtual QString registeredName() const = 0;

    // Called on the event loop each time registeredName() may have changed: the service was
    // registered (possibly long after start), withdrawn, or lost with the platform's service.
    // The handler must not destroy the broadcast.
    void setRegistrationHandler(std::function<void()> handler) { _onRegistration = std::move(handler); }

protected:
    void notifyRegistration()
    {
        if (_onRegistration)
            _onRegistration();
    }

private:
    std::function<void()> _onRegistration;
};

class DnsSdAdvertiser {
public:
    virtual ~DnsSdAdvertiser() = default;
    // Completes once the platform's DNS-SD service can take registrations. Throws DnsSdError at
    // once when no such service answers, and when one that answers does not become ready in
    // time.
    virtual QCoro::Task<void> ready() = 0;
    // A broadcast for the service, not yet started. The advertiser must outlive it.
    virtual std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) = 0;
};

// Creates the advertiser of this platform (Avahi on Linux, the system's DNS-SD service on
// macOS). The host registers it once at start, before any node exists; the layers above only
// know this interface.
using DnsSdBackend = std::function<std::unique_ptr<DnsSdAdvertiser>()>;
void setDnsSdBackend(DnsSdBackend backend);

// An advertiser from the registered backend. Without one, an advertiser that reports that
// there is no DNS-SD service (as on a machine without a daemon).
std::unique_ptr<DnsSdAdvertiser> makeDefaultDnsSdAdvertiser();

}  // namespace nookbox
