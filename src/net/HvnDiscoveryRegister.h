#pragma once
// Registers the node with the discovery registry and keeps its entry alive with heartbeats.

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace nookbox {

// Time-outs, delays and the log sink; the defaults are the production values. Tests compress
// time through scaleDelay and read the log lines through log.
struct HvnDiscoveryOptions {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds chunkPauseTimeout{std::chrono::seconds(15)};
    // Maps a nominal heartbeat delay to the time the timer really waits. Identity when empty.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> scaleDelay;
    // Receives each log line without its newline. The nookbox.discovery log category when empty.
    std::function<void(const std::string &)> log;
};

class HvnDiscoveryRegister : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDefaultHeartbeatDelay{60};
    static constexpr qint64 kMaxAnswerBytes = 1048576;

    HvnDiscoveryRegister(std::string discoveryUrl, std::string nodeId, std::string nodeUrl,
                         std::string storagePubkey, std::string token,
                         HvnDiscoveryOptions options = {}, QObject *parent = nullptr);
    ~HvnDiscoveryRegister() override;

    // Checks the configuration, registers (the registry must answer "trusted") and starts the
    // heartbeats. Throws HvnError with the reason; a failed start leaves the instance idle.
    // Does nothing when already running.
    QCoro::Task<void> start();
    // Ends the heartbeats. A request in flight completes but schedules nothing.
    void stop();

    bool running() const { return _running; }
    int failures() const { return _failures; }

    const std::string discoveryUrl;
    const std::string nodeId;
    const std::string nodeUrl;
    const std::string storagePubkey;
    const std::string softwareVersion;

private:
    void _validateConfiguration() const;
    static bool _isSecureOrigin(const std::string &url);
    bool _validToken() const;

    QCoro::Task<std::optional<nlohmann::ordered_json>> _register();
    QCoro::Task<bool> _heartbeatOnce();
    void _scheduleHeartbeat(std::chrono::milliseconds delay = kDefaultHeartbeatDelay);
    QCoro::Task<void> _onHeartbeatTimer();
    QCoro::Task<std::optional<nlohmann::ordered_json>> _post(std::string path, nlohmann::ordered_json body);
    void _log(const std::string &line) const;
    std::string _pubkeyBase64() const;

    std::string _token;
    HvnDiscoveryOptions _options;
    // One timer, restarted for each schedule, so at most one heartbeat is ever pending.
    QTimer *_heartbeatTimer = nullptr;
    bool _running = false;
    int _failures = 0;
};

}  // namespace nookbox
