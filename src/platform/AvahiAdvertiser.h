#pragma once
// DnsSdAdvertiser over the native avahi-client library, driven by the Qt event loop.

#ifndef __APPLE__

#include "platform/DnsSdAdvertiser.h"

#include <QObject>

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
    // readyTimeout bounds how long ready() and a broadcast's start() wait for the daemon.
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

    std::chrono::milliseconds _readyTimeout;
    std::unique_ptr<QtAvahiPoll> _poll;
    AvahiClient *_client = nullptr;
    AvahiClientState _state = AVAHI_CLIENT_CONNECTING;
    QString _clientError;
    bool _recreatePending = false;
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
    // The client is gone (the daemon left); its entry groups were freed with it.
    void forgetGroup() { _group = nullptr; }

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
