#pragma once
// Keeps one outbound WebSocket from the node to the relay service: connects with the signed
// federation headers and handshake, reconnects after a failure, and hands the relay's "invoke"
// messages (read by RelayProtocol) to the LocalApiForwarder, sending back its answers. At most
// Options::maxConcurrentInvokes invokes are forwarded at once; while that many are in flight no
// further message is read from the connection (they wait in the TCP stream), which bounds the
// memory the relay can make the node use.

#include "net/LocalApiForwarder.h"
#include "net/RelayProtocol.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nookbox {

class Executor;
class RelaySocket;
class StorageKeys;

class HvnRelayAgent : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds openTimeout{15000};
        std::chrono::milliseconds reconnectDelay{5000};
        // Receives each log line without its line feed; the nookbox.relay log category when empty.
        std::function<void(const std::string &)> log{};
        // Invokes forwarded at the same time; later ones wait until one is answered.
        int maxConcurrentInvokes = 2;
        // How invokes reach the node's server: over a connection this opens inside the process,
        // or, when empty, over TCP to 127.0.0.1 at the local port.
        LocalConnector localConnection{};
        // A connection that shows no sign of life for quietBeforePing is pinged, and is dropped
        // and made anew when the ping goes unanswered for pingTimeout (RelaySocket::setKeepAlive):
        // a relay stuck halfway through a message would otherwise hold every relayed request.
        std::chrono::milliseconds quietBeforePing{30000};
        std::chrono::milliseconds pingTimeout{30000};
        // Where messages of kReadOffLoopBytes or more are read and checked, off the event loop,
        // in turn with the others; on the loop when null. Must outlive the agent.
        Executor *executor = nullptr;
    };

    // Reading a message this large as JSON on the event loop could hold it for milliseconds (a
    // body full of escapes is parsed whole; see the holds in bench/run-relay-bench).
    static constexpr qsizetype kReadOffLoopBytes = 256 * 1024;

    // keys must outlive the agent.
    HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                  const StorageKeys &keys, Options options);
    HvnRelayAgent(std::string relayUrl, std::string nodeId, std::string storagePubkey, int localPort,
                  const StorageKeys &keys);
    ~HvnRelayAgent() override;

    // Fails with "invalid HVN relay agent configuration" or "HVN relay URL must be an HTTPS/WSS
    // origin"; otherwise completes after the first connection attempt, successful or not.
    QCoro::Task<void> start();
    // Never fails.
    QCoro::Task<void> stop();

    bool isRunning() const { return _running; }
    bool isConnected() const;
    // Why the last connection attempt failed or the last connection ended; empty once connected.
    const std::string &lastFailure() const { return _lastFailure; }

    // The WebSocket address derived from the relay URL (valid after the configuration check).
    QUrl wsUri() const { return _wsUri(); }

Q_SIGNALS:
    // A connection to the relay opened, or one failed to open or ended (see lastFailure).
    void connectionChanged();

private:
    void _validateConfiguration() const;
    QUrl _wsUri() const;
    std::vector<std::pair<QByteArray, QByteArray>> _federationHeaders() const;
    nlohmann::ordered_json _buildHandshake() const;
    QCoro::Task<void> _connect();
    void _listen(RelaySocket *ws);
    void _cancelListener();
    QCoro::Task<void> _closeChannel();
    void _scheduleReconnect();
    // The connection failed or ended for that reason: said, and tried again after a pause.
    void _lost(std::string reason);
    void _onMessage(const QByteArray &utf8, const std::vector<qsizetype> *marks);
    // Reads the messages waiting in _unread, in order, the large ones off the event loop.
    QCoro::Task<void> _readUnread();
    void _take(RelayMessage message);
    void _startQueued();
    void _updatePause();
    QCoro::Task<void> _handleInvoke(RelayInvoke invoke);
    void _send(const nlohmann::ordered_json &message);
    // Sends a whole message; done runs once it is handed to the connection (or lost).
    void _sendText(QByteArray utf8, std::function<void()> done);
    void _log(const std::string &line) const;

    std::string _relayUrl;
    std::string _nodeId;
    std::string _storagePubkey;
    int _localPort;
    const StorageKeys &_keys;
    Options _options;
    LocalApiForwarder _forwarder;
    QPointer<RelaySocket> _channel;
    // Messages not read yet, behind one that is being read off the event loop (_reading); the
    // connection reads no further meanwhile.
    struct Unread {
        QByteArray bytes;
        std::optional<std::vector<qsizetype>> marks;
    };
    std::deque<Unread> _unread;
    bool _reading = false;
    std::deque<RelayInvoke> _queued;
    int _inFlight = 0;
    bool _subscribed = false;
    bool _running = false;
    bool _connecting = false;
    std::string _lastFailure;
    // Tells coroutines still in flight after destruction not to touch the agent.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace nookbox
