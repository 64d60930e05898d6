#pragma once
// Keeps one outbound WebSocket from the node to the relay service and replays the relay's
// "invoke" messages as plain HTTP requests against the node's own server on 127.0.0.1.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;

namespace nookbox {

class StorageKeys;

class HvnRelayAgent : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds openTimeout{15000};
        std::chrono::milliseconds reconnectDelay{5000};
        // Receives each log line without its line feed; standard error when empty.
        std::function<void(const std::string &)> log{};
    };

    static constexpr std::int64_t kMaxMessageBytes = 100663296;  // 96 MiB
    static constexpr std::int64_t kMaxBodyB64Chars = 89478488;
    static constexpr std::int64_t kMaxBodyBytes = 67108864;  // 64 MiB, request and response
    static constexpr int kMaxHeaderEntries = 64;
    static constexpr int kMaxHeaderNameChars = 128;
    static constexpr int kMaxHeaderValueChars = 8192;
    static constexpr int kMaxPathChars = 2048;
    static constexpr int kMaxIdChars = 128;
    static constexpr const char *kAgentPath = "/relay/hvn/agent";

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

    // The WebSocket address derived from the relay URL (valid after the configuration check).
    QUrl wsUri() const { return _wsUri(); }

    // Building blocks exposed for tests and the relay's own verification.
    static std::string federationText(const std::string &nodeId, const std::string &timestamp,
                                      const std::string &nonce);
    static std::string handshakeText(const std::string &nodeId, std::int64_t unixSeconds);
    // ISO 8601 UTC with milliseconds, plus microseconds when they are not zero.
    static std::string isoTimestamp(std::chrono::system_clock::time_point when);
    static std::string uuidV4();

private:
    struct ValidInvoke {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        QByteArray body;
    };
    struct LocalResponse {
        int status = 0;
        std::vector<std::pair<std::string, std::string>> headers;
        QByteArray body;
    };

    void _validateConfiguration() const;
    QUrl _wsUri() const;
    std::vector<std::pair<QByteArray, QByteArray>> _federationHeaders() const;
    nlohmann::ordered_json _buildHandshake() const;
    QCoro::Task<void> _connect();
    void _listen(QWebSocket *ws);
    void _cancelListener();
    QCoro::Task<void> _closeChannel();
    void _scheduleReconnect();
    void _onMessage(const QString &text);
    QCoro::Task<void> _handleInvoke(nlohmann::json message);
    QCoro::Task<LocalResponse> _forward(const ValidInvoke &invoke);
    void _sendInvalidInvoke(const std::optional<std::string> &id);
    void _sendError(const std::string &id, int status, const char *error);
    void _send(const nlohmann::ordered_json &message);
    void _log(const std::string &line) const;

    std::string _relayUrl;
    std::string _nodeId;
    std::string _storagePubkey;
    int _localPort;
    const StorageKeys &_keys;
    Options _options;
    QPointer<QWebSocket> _channel;
    bool _subscribed = false;
    bool _running = false;
    bool _connecting = false;
    // Tells coroutines still in flight after destruction not to touch the agent.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace nookbox
