#pragma once
// DnsSdAdvertiser over the system's dns_sd.h API (macOS). The system renames an instance whose
// name is taken by itself and reports the final name.

#ifdef __APPLE__

#include "platform/DnsSdAdvertiser.h"

#include <QObject>

#include <dns_sd.h>

class QSocketNotifier;

namespace nookbox {

class DnsSdServiceAdvertiser : public DnsSdAdvertiser {
public:
    // The system service is always there: nothing to wait for.
    QCoro::Task<void> ready() override { co_return; }
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override;
};

class DnsSdServiceBroadcast : public QObject, public DnsSdBroadcast {
    Q_OBJECT
public:
    explicit DnsSdServiceBroadcast(DnsSdService service);
    ~DnsSdServiceBroadcast() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QString registeredName() const override { return _name; }

Q_SIGNALS:
    void settled();

private:
    static void DNSSD_API registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                     const char *name, const char *type, const char *domain, void *self);
    void release();

    DnsSdService _service;
    DNSServiceRef _ref = nullptr;
    QSocketNotifier *_notifier = nullptr;
    QString _name;
    DNSServiceErrorType _error = kDNSServiceErr_NoError;
    bool _done = false;
};

}  // namespace nookbox

#endif
