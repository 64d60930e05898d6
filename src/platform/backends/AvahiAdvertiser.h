#pragma once
// DnsSdAdvertiser over the native avahi-client library, driven by the Qt event loop.

#ifndef __APPLE__

#include "platform/DnsSdAdvertiser.h"

#include <QObject>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <chrono>
#include <memory>
#include <set>

namespace nookbox {

class AvahiBroadcast;
class QtAvahiPoll;

class AvahiAdvertiser : public QObject, public DnsSdAdvertiser {
    Q_OBJECT
public:
    // readyTimeout bounds how long ready() and a broadcast's start() wait for a daemon that
    // answers but is still coming up (or still confirming a registration). Without a daemon
    // they fail at once, and the advertiser watches for one in the background: broadcasts that
    // are wanted register themselves when it appears.
    explicit AvahiAdvertiser(std::chrono::milliseconds readyTimeout = std::chrono::seconds(10),
                             QObject *parent = nullptr);
    ~AvahiAdvertiser() override;

    QCoro::Task<void> ready() override;
    std::unique_ptr<DnsSdBroadcast> createBroadcast(DnsSdService service) override;

    std::chrono::milliseconds readyTimeout() const { return _readyTimeout; }

Q_SIGNALS:
    void stateChanged();

private:
    friend class AvahiBroadcast;

    static void clientCallback(AvahiClient *client, AvahiClientState state, void *self);
    void onClientState(AvahiClient *client, AvahiClientState state);
    void createClient();
    void dropClient();
    bool isRunning() const { return _client && _state == AVAHI_CLIENT_S_RUNNING; }
    // No daemon to talk to right now: no system bus, or a bus where no daemon holds its name.
    bool isDaemonAbsent() const;
    bool anyBroadcastWanted() const;

    // Without a system bus no client exists to wait for the daemon: try again now and then.
    static constexpr std::chrono::seconds kBusRetryInterval{5};

    std::chrono::milliseconds _readyTimeout;
    std::unique_ptr<QtAvahiPoll> _poll;
    AvahiClient *_client = nullptr;
    AvahiClientState _state = AVAHI_CLIENT_CONNECTING;
    QString _clientError;
    bool _recreatePending = false;
    QTimer *_busRetry = nullptr;
    std::set<AvahiBroadcast *> _broadcasts;
};

class AvahiBroadcast : public QObject, public DnsSdBroadcast {
    Q_OBJECT
public:
    AvahiBroadcast(AvahiAdvertiser &owner, DnsSdService service);
    ~AvahiBroadcast() override;

    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    QString registeredName() const override;

Q_SIGNALS:
    void settled();

private:
    friend class AvahiAdvertiser;
    enum class Phase { idle, registering, established, failed };

    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self);
    void onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state);
    // Adds the service under _name (moving on to alternative names while the name is taken
    // locally) and commits it.
    void registerNow();
    void fail(const QString &message);
    void takeNextName();
    // The registration is gone with the daemon or the host name; with _wanted it is redone
    // once the daemon runs again. freeGroup: the group is still ours to free.
    void lose(bool freeGroup);
    void setPhase(Phase phase);

    AvahiAdvertiser &_owner;
    DnsSdService _service;
    QString _name;
    AvahiEntryGroup *_group = nullptr;
    Phase _phase = Phase::idle;
    bool _wanted = false;
    QString _error;
    int _renames = 0;
};

}  // namespace nookbox

#endif
