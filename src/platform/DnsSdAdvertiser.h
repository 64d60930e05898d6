#pragma once
// The platform's DNS-SD service advertiser: publishes service instances on the local network
// and withdraws them, renaming an instance whose name is already taken.

#include "models/Models.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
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
    // TXT attributes, in the order they are published.
    std::vector<std::pair<QString, QString>> txt;
};

// One advertised service instance. Destroying it withdraws it.
class DnsSdBroadcast {
public:
    virtual ~DnsSdBroadcast() = default;
    // Registers the service; completes once the platform has accepted it under a free name.
    // Throws DnsSdError.
    virtual QCoro::Task<void> start() = 0;
    // Withdraws the service; a broadcast that never started is left as it is. Throws DnsSdError.
    virtual QCoro::Task<void> stop() = 0;
    // The name finally registered (it differs from the requested one after a name conflict);
    // empty before start has completed.
    virtual QString registeredName() const = 0;
};

class DnsSdAdvertiser {
public:
    virtual ~DnsSdAdvertiser() = default;
    // Waits until the platform's DNS-SD service can take registrations. Throws DnsSdError when
    // it does not become available in time.
    virtual QCoro::Task<void> ready() = 0;
    // A broadcast for the service, not yet started. The advertiser must outlive it.
    virtual std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) = 0;
};

// The advertiser of this platform: Avahi on Linux, the system's DNS-SD service on macOS.
std::unique_ptr<DnsSdAdvertiser> makeDefaultDnsSdAdvertiser();

}  // namespace nookbox
