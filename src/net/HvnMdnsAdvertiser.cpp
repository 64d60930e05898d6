#include "net/HvnMdnsAdvertiser.h"

#include <limits>

namespace nookbox {

HvnMdnsAdvertiser::HvnMdnsAdvertiser() : HvnMdnsAdvertiser(makeDefaultDnsSdAdvertiser()) {}

HvnMdnsAdvertiser::HvnMdnsAdvertiser(std::unique_ptr<DnsSdAdvertiser> platform) : _platform(std::move(platform)) {}

HvnMdnsAdvertiser::~HvnMdnsAdvertiser() = default;

DnsSdService HvnMdnsAdvertiser::describe(const QString &fingerprint, int port, const QString &publicKeyText)
{
    if (port <= 0 || port > std::numeric_limits<std::uint16_t>::max())
        throw HvnError("Cannot advertise port " + std::to_string(port));
    DnsSdService service;
    service.name = QString::fromLatin1(kServiceName);
    service.type = QString::fromLatin1(kServiceType);
    service.port = static_cast<std::uint16_t>(port);
    service.txt = {{QStringLiteral("fp"), fingerprint},
                   {QStringLiteral("pk"), publicKeyText.left(kPublicKeyTextLimit)},
                   // The API port speaks TLS too (readers that do not know this attribute ignore it).
                   {QStringLiteral("tls"), QStringLiteral("1")}};
    return service;
}

QCoro::Task<void> HvnMdnsAdvertiser::start(QString fingerprint, int port, QString publicKeyText,
                                           std::optional<int> interfaceIndex)
{
    co_await stop();
    DnsSdService service = describe(fingerprint, port, publicKeyText);
    service.interfaceIndex = interfaceIndex;
    // Stored before anything is awaited, so that a stop() withdraws whatever got registered.
    _broadcast = _platform->createBroadcast(std::move(service));
    // Looks up _onActive when called, so a handler set after start() is still reached.
    _broadcast->setRegistrationHandler([this] {
        if (_onActive)
            _onActive();
    });
    co_await _broadcast->start();
}

QCoro::Task<void> HvnMdnsAdvertiser::stop()
{
    if (!_broadcast)
        co_return;
    // Taken out of the member before the wait, so isAdvertising() is false at once and a second
    // stop() finds nothing to do.
    std::unique_ptr<DnsSdBroadcast> broadcast = std::move(_broadcast);
    try {
        co_await broadcast->stop();
    } catch (...) {
        // Stopping the node never fails on account of the advertisement.
    }
    broadcast.reset();
    // Called after the broadcast is gone, so the handler reads isActive() as false.
    if (_onActive)
        _onActive();
}

QString HvnMdnsAdvertiser::registeredName() const
{
    return _broadcast ? _broadcast->registeredName() : QString();
}

}  // namespace nookbox
