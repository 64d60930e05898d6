#include "app/ReachChannel.h"

#include "models/Log.h"
#include "net/HvnDiscoveryRegister.h"
#include "net/HvnMdnsAdvertiser.h"
#include "net/HvnRelayAgent.h"
#include "pairing/StorageKeys.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace nookbox {

namespace {

// The text of the exception a step fails with; empty when it succeeds.
QCoro::Task<std::string> failureOf(QCoro::Task<void> step)
{
    try {
        co_await std::move(step);
    } catch (const std::exception &e) {
        co_return std::string(*e.what() ? e.what() : "unknown error");
    }
    co_return std::string();
}

// The index of the network interface that carries this address; nullopt when none does.
std::optional<int> interfaceOf(const QHostAddress &address)
{
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &e : i.addressEntries())
            if (e.ip().isEqual(address))
                return i.index();
    return std::nullopt;
}

// The node's service on the LAN (DNS-SD). Without a DNS-SD daemon the start fails at once, and
// the advertisement registers itself if one appears later: active follows it.
class LanChannel final : public ReachChannel {
public:
    LanChannel(const StorageKeys &keys, std::string bindHost)
        : ReachChannel(ReachChannelId::mdns)
        , _keys(keys)
        , _bindHost(std::move(bindHost))
    {
        _mdns.setActiveHandler([this] { _onActivity(); });
    }

    QCoro::Task<void> start(int port) override
    {
        // Bound to one address: advertised on that address's interface only, so a node bound to
        // loopback is never on the LAN, only seen by browsers on this machine.
        const QHostAddress bound(QString::fromStdString(_bindHost));
        std::optional<int> interfaceIndex;
        if (bound != QHostAddress(QHostAddress::AnyIPv4) && bound != QHostAddress(QHostAddress::Any))
            interfaceIndex = interfaceOf(bound);
        _advertising = true;
        const std::string failure =
            co_await failureOf(_mdns.start(QString::fromStdString(_keys.fingerprint()), port,
                                           QString::fromStdString(_keys.publicKeyString()), interfaceIndex));
        if (!failure.empty())
            qCInfo(logMdns).noquote() << QString::fromStdString(failure)
                                      << "- the node is not advertised on the LAN until a DNS-SD daemon answers";
        _report(active(), failure);
        _onActivity();
    }

    QCoro::Task<void> stop() override
    {
        _advertising = false;
        _report(false, {});
        co_await _mdns.stop();
    }

private:
    void _onActivity()
    {
        const bool now = _advertising && _mdns.isActive();
        if (now == active())
            return;
        if (now)
            qCInfo(logMdns).noquote() << "advertised on the LAN as" << _mdns.registeredName();
        _report(now, now ? std::string() : error());
    }

    const StorageKeys &_keys;
    const std::string _bindHost;
    HvnMdnsAdvertiser _mdns;
    // Between start() and stop(): the advertisement's activity is reported.
    bool _advertising = false;
};

// The outbound WebSocket to the relay, through which devices away from home reach the node. A
// new agent for every start, which reconnects on its own: active while its connection is open,
// else the reason of the last attempt.
class RelayChannel final : public ReachChannel {
public:
    RelayChannel(std::optional<HvnRelayEnvConfig> config, const StorageKeys &keys, std::function<int()> localConnection,
                 Executor &executor)
        : ReachChannel(ReachChannelId::relay)
        , _config(std::move(config))
        , _keys(keys)
        , _localConnection(std::move(localConnection))
        , _executor(executor)
    {
    }

    QCoro::Task<void> start(int port) override
    {
        if (!_config)
            co_return;
        // Kept until the next stop even when its start fails.
        HvnRelayAgent::Options options;
        options.localConnection = _localConnection;
        options.executor = &_executor;
        _agent = std::make_unique<HvnRelayAgent>(_config->relayUrl, _config->storageNodeId, _keys.publicKeyString(),
                                                 port, _keys, std::move(options));
        QObject::connect(_agent.get(), &HvnRelayAgent::connectionChanged, _agent.get(), [this] { _follow(); });
        const std::string failure = co_await failureOf(_agent->start());
        if (!failure.empty()) {
            qCInfo(logRelay).noquote() << "cannot reach the relay:" << QString::fromStdString(failure);
            _report(false, failure);
            co_return;
        }
        _follow();
    }

    QCoro::Task<void> stop() override
    {
        _report(false, {});
        if (auto agent = std::move(_agent))
            co_await agent->stop();
    }

private:
    void _follow()
    {
        if (!_agent)
            return;  // stopped
        const bool connected = _agent->isConnected();
        _report(connected, connected ? std::string() : _agent->lastFailure());
    }

    const std::optional<HvnRelayEnvConfig> _config;
    const StorageKeys &_keys;
    const std::function<int()> _localConnection;
    Executor &_executor;
    std::unique_ptr<HvnRelayAgent> _agent;
};

// The registration with the registry, renewed by heartbeats; needs the relay's settings and the
// registry's own. A new registration for every start.
class RegistryChannel final : public ReachChannel {
public:
    RegistryChannel(std::optional<HvnRelayEnvConfig> config, const StorageKeys &keys)
        : ReachChannel(ReachChannelId::discovery)
        , _config(std::move(config))
        , _keys(keys)
    {
    }

    QCoro::Task<void> start(int) override
    {
        if (!_config || !_config->isDiscoveryComplete())
            co_return;
        _registration = std::make_unique<HvnDiscoveryRegister>(_config->discoveryUrl, _config->storageNodeId,
                                                               _config->relayUrl, _keys.publicKeyString(),
                                                               _config->discoveryNodeToken);
        const std::string failure = co_await failureOf(_registration->start());
        if (!failure.empty())
            qCInfo(logDiscovery).noquote() << "cannot register with the registry:" << QString::fromStdString(failure);
        _report(failure.empty(), failure);
    }

    QCoro::Task<void> stop() override
    {
        _report(false, {});
        if (auto registration = std::move(_registration))
            registration->stop();
        co_return;
    }

private:
    const std::optional<HvnRelayEnvConfig> _config;
    const StorageKeys &_keys;
    std::unique_ptr<HvnDiscoveryRegister> _registration;
};

}  // namespace

ReachChannel::~ReachChannel() = default;

void ReachChannel::_report(bool active, std::string error)
{
    if (active == _active && error == _error)
        return;
    _active = active;
    _error = std::move(error);
    if (_onChanged)
        _onChanged();
}

ReachChannels makeReachChannels(const NodeEnvironment &environment, const StorageKeys &keys, const std::string &bindHost,
                                std::function<int()> localConnection, Executor &executor)
{
    ReachChannels channels;
    const auto place = [&](std::unique_ptr<ReachChannel> channel) {
        const std::size_t at = std::size_t(channel->id());
        channels[at] = std::move(channel);
    };
    place(std::make_unique<LanChannel>(keys, bindHost));
    place(std::make_unique<RelayChannel>(environment.relay, keys, std::move(localConnection), executor));
    place(std::make_unique<RegistryChannel>(environment.relay, keys));
    return channels;
}

}  // namespace nookbox
