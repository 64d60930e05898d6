/*
 * Registers services through dns_sd.h and turns its socket-driven callback into an awaitable
 * start(). A socket notifier on the registration's descriptor runs DNSServiceProcessResult, which
 * calls registered(); that stores the outcome and emits settled(), waking the loop in start().
 * release() undoes all of it and serves restart, failure, stop and destruction alike.
 */
#ifdef __APPLE__

#include "platform/backends/DnsSdServiceAdvertiser.h"

#include <QByteArray>
#include <QPointer>
#include <QSocketNotifier>

#include <QCoroSignal>

#include <chrono>

namespace nookbox {

std::unique_ptr<DnsSdBroadcast> DnsSdServiceAdvertiser::createBroadcast(DnsSdService service)
{
    return std::make_unique<DnsSdServiceBroadcast>(std::move(service));
}

DnsSdServiceBroadcast::DnsSdServiceBroadcast(DnsSdService service) : _service(std::move(service)) {}

DnsSdServiceBroadcast::~DnsSdServiceBroadcast() { release(); }

void DnsSdServiceBroadcast::release()
{
    // Disabled before the deallocation below closes its socket; deleteLater because this can run
    // beneath the notifier's own signal.
    if (_notifier) {
        _notifier->setEnabled(false);
        _notifier->deleteLater();
        _notifier = nullptr;
    }
    if (_ref) {
        DNSServiceRefDeallocate(_ref);  // withdraws the registration
        _ref = nullptr;
    }
    // The name is cleared before notifying, so a listener asking registeredName() already sees it
    // empty.
    if (!_name.isEmpty()) {
        _name.clear();
        notifyRegistration();
    }
}

void DNSSD_API DnsSdServiceBroadcast::registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                                 const char *name, const char *, const char *, void *self)
{
    auto *b = static_cast<DnsSdServiceBroadcast *>(self);
    b->_error = error;
    if (error == kDNSServiceErr_NoError)
        b->_name = QString::fromUtf8(name);
    // Set before settled(), since the resumed start() tests it at once.
    b->_done = true;
    Q_EMIT b->settled();
    if (error == kDNSServiceErr_NoError)
        b->notifyRegistration();
}

QCoro::Task<void> DnsSdServiceBroadcast::start()
{
    release();
    _done = false;
    _error = kDNSServiceErr_NoError;
    // TXT record: length-prefixed "key=value" strings, in order.
    QByteArray txt;
    // For example, key "id" with value "7" becomes the byte 4 followed by "id=7"; an item over 255
    // bytes is cut to fit its one-byte length.
    for (const auto &[key, value] : _service.txt) {
        const QByteArray item = key.toUtf8() + '=' + value.toUtf8();
        txt.append(char(std::min<qsizetype>(item.size(), 255))).append(item.left(255));
    }
    // The port goes in network byte order; without a chosen interface the service is announced on
    // any.
    DNSServiceErrorType rc = DNSServiceRegister(
        &_ref, 0, _service.interfaceIndex ? uint32_t(*_service.interfaceIndex) : kDNSServiceInterfaceIndexAny,
        _service.name.toUtf8().constData(),
        _service.type.toUtf8().constData(), nullptr, nullptr, htons(_service.port), uint16_t(txt.size()),
        txt.constData(), &DnsSdServiceBroadcast::registered, this);
    if (rc != kDNSServiceErr_NoError) {
        _ref = nullptr;
        throw DnsSdError("Cannot register the DNS-SD service (error " + std::to_string(rc) + ")");
    }
    _notifier = new QSocketNotifier(DNSServiceRefSockFD(_ref), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        if (_ref && DNSServiceProcessResult(_ref) != kDNSServiceErr_NoError) {
            _done = true;
            _error = kDNSServiceErr_Unknown;
            Q_EMIT settled();
        }
    });
    // The broadcast may be destroyed during the wait, so self is tested before any member is
    // touched again.
    QPointer<DnsSdServiceBroadcast> self(this);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_done) {
        // Recomputed on each pass: a wake-up after 4 s leaves 6 s, not a fresh 10.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw DnsSdError("The DNS-SD service did not confirm the registration in time");
        co_await qCoro(this, &DnsSdServiceBroadcast::settled, left);
        if (!self)
            throw DnsSdError("The DNS-SD broadcast was destroyed");
    }
    // A refused registration is released before throwing, leaving no notifier or reference behind.
    if (_error != kDNSServiceErr_NoError) {
        const auto code = _error;
        release();
        throw DnsSdError("The DNS-SD registration failed (error " + std::to_string(code) + ")");
    }
}

QCoro::Task<void> DnsSdServiceBroadcast::stop()
{
    release();
    co_return;
}

}  // namespace nookbox

#endif
