#ifndef __APPLE__

#include "platform/backends/AvahiAdvertiser.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <QCoroSignal>

#include <avahi-client/client.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <algorithm>

// avahi-client asks its host loop for file watches and timeouts through AvahiPoll; these are
// the Qt event loop's socket notifiers and timers.
struct AvahiWatch {
    int fd;
    AvahiWatchEvent events = static_cast<AvahiWatchEvent>(0);
    AvahiWatchEvent lastEvent = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback;
    void *userdata;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
};

struct AvahiTimeout {
    QTimer *timer;
    AvahiTimeoutCallback callback;
    void *userdata;
};

namespace nookbox {

namespace {

void updateWatch(AvahiWatch *w, AvahiWatchEvent events)
{
    w->events = events;
    w->reader->setEnabled(events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
    w->writer->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *w = new AvahiWatch{fd, {}, {}, callback, userdata};
    w->reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    w->writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    // The callback may free the watch: touch nothing of it afterwards.
    QObject::connect(w->reader, &QSocketNotifier::activated, [w] {
        w->lastEvent = AVAHI_WATCH_IN;
        w->callback(w, w->fd, AVAHI_WATCH_IN, w->userdata);
    });
    QObject::connect(w->writer, &QSocketNotifier::activated, [w] {
        w->lastEvent = AVAHI_WATCH_OUT;
        w->callback(w, w->fd, AVAHI_WATCH_OUT, w->userdata);
    });
    updateWatch(w, events);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) { return w->lastEvent; }

void watchFree(AvahiWatch *w)
{
    // Freed from inside its own notifier's signal at times, hence deleteLater.
    for (QSocketNotifier *n : {w->reader, w->writer}) {
        n->setEnabled(false);
        QObject::disconnect(n, nullptr, nullptr, nullptr);
        n->deleteLater();
    }
    delete w;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv)
{
    if (!tv) {
        t->timer->stop();
        return;
    }
    // avahi_age is the time since tv in microseconds: negative while tv lies ahead.
    const AvahiUsec due = -avahi_age(tv);
    t->timer->start(static_cast<int>(std::clamp<AvahiUsec>((due + 999) / 1000, 0, 24 * 3600 * 1000)));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *t = new AvahiTimeout{new QTimer, callback, userdata};
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, [t] { t->callback(t, t->userdata); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t)
{
    t->timer->stop();
    QObject::disconnect(t->timer, nullptr, nullptr, nullptr);
    t->timer->deleteLater();
    delete t;
}

QString avahiError(int code) { return QString::fromUtf8(avahi_strerror(code)); }

}  // namespace

class QtAvahiPoll {
public:
    QtAvahiPoll()
    {
        _api.userdata = this;
        _api.watch_new = watchNew;
        _api.watch_update = updateWatch;
        _api.watch_get_events = watchGetEvents;
        _api.watch_free = watchFree;
        _api.timeout_new = timeoutNew;
        _api.timeout_update = timeoutUpdate;
        _api.timeout_free = timeoutFree;
    }
    const AvahiPoll *api() const { return &_api; }

private:
    AvahiPoll _api{};
};

// ---------------------------------------------------------------------------------------------

AvahiAdvertiser::AvahiAdvertiser(std::chrono::milliseconds readyTimeout, QObject *parent)
    : QObject(parent)
    , _readyTimeout(readyTimeout)
    , _poll(std::make_unique<QtAvahiPoll>())
    , _busRetry(new QTimer(this))
{
    _busRetry->setInterval(kBusRetryInterval);
    connect(_busRetry, &QTimer::timeout, this, [this] {
        if (!_client && !_recreatePending && anyBroadcastWanted())
            createClient();
    });
    createClient();
}

AvahiAdvertiser::~AvahiAdvertiser()
{
    // Broadcasts outlive their advertiser only by mistake; their groups die with the client.
    for (AvahiBroadcast *b : _broadcasts)
        b->_group = nullptr;
    if (_client)
        avahi_client_free(_client);
}

bool AvahiAdvertiser::isDaemonAbsent() const
{
    return !_client || _state == AVAHI_CLIENT_CONNECTING || _state == AVAHI_CLIENT_FAILURE;
}

bool AvahiAdvertiser::anyBroadcastWanted() const
{
    return std::any_of(_broadcasts.begin(), _broadcasts.end(), [](const AvahiBroadcast *b) { return b->_wanted; });
}

void AvahiAdvertiser::createClient()
{
    _recreatePending = false;
    _clientError.clear();
    int error = 0;
    // NO_FAIL: a daemon that is not up yet is waited for instead of failing.
    AvahiClient *client = avahi_client_new(_poll->api(), AVAHI_CLIENT_NO_FAIL, &AvahiAdvertiser::clientCallback,
                                           this, &error);
    if (!client) {
        // No system bus to watch for the daemon on: look again now and then.
        _clientError = QStringLiteral("Cannot reach avahi-daemon: %1 (no system bus)").arg(avahiError(error));
        _busRetry->start();
        Q_EMIT stateChanged();
        return;
    }
    _busRetry->stop();
    _client = client;
    // The callback may already have run inside avahi_client_new, before _client was set.
    onClientState(client, avahi_client_get_state(client));
}

void AvahiAdvertiser::dropClient()
{
    // Entry groups are freed with their client.
    for (AvahiBroadcast *b : std::set<AvahiBroadcast *>(_broadcasts))
        b->lose(false);
    if (_client) {
        avahi_client_free(_client);
        _client = nullptr;
    }
}

void AvahiAdvertiser::clientCallback(AvahiClient *client, AvahiClientState state, void *self)
{
    static_cast<AvahiAdvertiser *>(self)->onClientState(client, state);
}

void AvahiAdvertiser::onClientState(AvahiClient *client, AvahiClientState state)
{
    if (_client && client != _client)
        return;
    _state = state;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        for (AvahiBroadcast *b : std::set<AvahiBroadcast *>(_broadcasts))
            if (b->_wanted && !b->_group)
                b->registerNow();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered: withdraw services now and add them again once
        // the client runs, so they point at the final host name.
        for (AvahiBroadcast *b : std::set<AvahiBroadcast *>(_broadcasts))
            b->lose(true);
        break;
    case AVAHI_CLIENT_FAILURE:
        // Usually the daemon went away (restart): a client never recovers from that, so start
        // a new one, which waits for the daemon and re-registers what is wanted.
        _clientError = QStringLiteral("The connection to avahi-daemon failed: %1")
                           .arg(avahiError(avahi_client_errno(client)));
        if (!_recreatePending && _client) {
            _recreatePending = true;
            // Not from inside the client's own callback.
            QTimer::singleShot(std::chrono::milliseconds(200), this, [this] {
                dropClient();
                createClient();
            });
        }
        break;
    case AVAHI_CLIENT_CONNECTING:
        // The daemon is not there (yet): the client watches the bus for it.
        _clientError = QStringLiteral("No avahi-daemon on the system bus");
        break;
    }
    Q_EMIT stateChanged();
}

QCoro::Task<void> AvahiAdvertiser::ready()
{
    QPointer<AvahiAdvertiser> self(this);
    const auto deadline = std::chrono::steady_clock::now() + _readyTimeout;
    if (!_client && !_recreatePending)
        createClient();
    while (!isRunning()) {
        // Never wait for a daemon that is not there: the start of a node goes on without it.
        if (isDaemonAbsent()) {
            throw DnsSdError(_clientError.isEmpty() ? std::string("No avahi-daemon on the system bus")
                                                    : _clientError.toStdString());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw DnsSdError("avahi-daemon did not become ready in time");
        co_await qCoro(this, &AvahiAdvertiser::stateChanged, left);
        if (!self)
            throw DnsSdError("The DNS-SD advertiser was destroyed");
    }
}

std::unique_ptr<DnsSdBroadcast> AvahiAdvertiser::createBroadcast(DnsSdService service)
{
    return std::make_unique<AvahiBroadcast>(*this, std::move(service));
}

// ---------------------------------------------------------------------------------------------

AvahiBroadcast::AvahiBroadcast(AvahiAdvertiser &owner, DnsSdService service)
    : _owner(owner), _service(std::move(service))
{
    _owner._broadcasts.insert(this);
}

AvahiBroadcast::~AvahiBroadcast()
{
    _owner._broadcasts.erase(this);
    if (_group)
        avahi_entry_group_free(_group);
}

QString AvahiBroadcast::registeredName() const
{
    return _phase == Phase::established ? _name : QString();
}

QCoro::Task<void> AvahiBroadcast::start()
{
    QPointer<AvahiBroadcast> self(this);
    const auto deadline = std::chrono::steady_clock::now() + _owner.readyTimeout();
    if (_group) {
        avahi_entry_group_free(_group);
        _group = nullptr;
    }
    // Wanted from here on: when the daemon is absent now, the client's move to its running
    // state registers the service later.
    _wanted = true;
    _name = _service.name;
    _renames = 0;
    _error.clear();
    setPhase(Phase::registering);
    co_await _owner.ready();
    if (!self)
        throw DnsSdError("The DNS-SD broadcast was destroyed");
    // The client may have registered it already while ready() waited.
    if (_wanted && _phase == Phase::registering && !_group)
        registerNow();
    while (_phase == Phase::registering) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw DnsSdError("avahi-daemon did not confirm the service registration in time");
        co_await qCoro(this, &AvahiBroadcast::settled, left);
        if (!self)
            throw DnsSdError("The DNS-SD broadcast was destroyed");
    }
    if (_phase == Phase::failed)
        throw DnsSdError(_error.toStdString());
    if (_phase == Phase::idle)
        throw DnsSdError("The DNS-SD service was withdrawn before it was registered");
}

QCoro::Task<void> AvahiBroadcast::stop()
{
    _wanted = false;
    if (_group) {
        avahi_entry_group_free(_group);
        _group = nullptr;
    }
    setPhase(Phase::idle);
    co_return;
}

void AvahiBroadcast::setPhase(Phase phase)
{
    const bool wasEstablished = _phase == Phase::established;
    _phase = phase;
    if (phase != Phase::registering)
        Q_EMIT settled();
    if (wasEstablished != (phase == Phase::established))
        notifyRegistration();
}

void AvahiBroadcast::lose(bool freeGroup)
{
    if (freeGroup && _group)
        avahi_entry_group_free(_group);
    _group = nullptr;
    if (_wanted && _phase != Phase::failed)
        setPhase(Phase::registering);
}

void AvahiBroadcast::fail(const QString &message)
{
    _error = message;
    setPhase(Phase::failed);
}

void AvahiBroadcast::takeNextName()
{
    char *next = avahi_alternative_service_name(_name.toUtf8().constData());
    _name = QString::fromUtf8(next);
    avahi_free(next);
    ++_renames;
}

void AvahiBroadcast::registerNow()
{
    // Only the daemon's running state takes registrations; the client callback calls again.
    setPhase(Phase::registering);
    if (!_owner.isRunning())
        return;
    AvahiClient *client = _owner._client;
    if (!_group) {
        _group = avahi_entry_group_new(client, &AvahiBroadcast::groupCallback, this);
        if (!_group)
            return fail(QStringLiteral("Cannot create a DNS-SD entry group: %1")
                            .arg(avahiError(avahi_client_errno(client))));
    }
    AvahiStringList *txt = nullptr;
    for (const auto &[key, value] : _service.txt)
        txt = avahi_string_list_add_pair(txt, key.toUtf8().constData(), value.toUtf8().constData());
    // Bounded: a name that is taken locally moves on to "name #2", "name #3", ...
    constexpr int kMaxRenames = 100;
    int rc = 0;
    for (;;) {
        rc = avahi_entry_group_add_service_strlst(_group, _service.interfaceIndex.value_or(AVAHI_IF_UNSPEC),
                                                  AVAHI_PROTO_UNSPEC,
                                                  AvahiPublishFlags(0), _name.toUtf8().constData(),
                                                  _service.type.toUtf8().constData(), nullptr, nullptr,
                                                  _service.port, txt);
        if (rc != AVAHI_ERR_COLLISION || _renames >= kMaxRenames)
            break;
        takeNextName();
        avahi_entry_group_reset(_group);
    }
    avahi_string_list_free(txt);
    if (rc < 0)
        return fail(QStringLiteral("Cannot add the DNS-SD service \"%1\": %2").arg(_name, avahiError(rc)));
    rc = avahi_entry_group_commit(_group);
    if (rc < 0)
        return fail(QStringLiteral("Cannot register the DNS-SD service \"%1\": %2").arg(_name, avahiError(rc)));
}

void AvahiBroadcast::groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *self)
{
    static_cast<AvahiBroadcast *>(self)->onGroupState(group, state);
}

void AvahiBroadcast::onGroupState(AvahiEntryGroup *group, AvahiEntryGroupState state)
{
    // Called from inside avahi_entry_group_new before _group is set, and never for a freed group.
    if (_group && group != _group)
        return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        setPhase(Phase::established);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host on the network holds the name: take the next alternative.
        if (_renames >= 100)
            return fail(QStringLiteral("No free DNS-SD name for \"%1\"").arg(_service.name));
        takeNextName();
        avahi_entry_group_reset(group);
        registerNow();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        fail(QStringLiteral("The DNS-SD registration failed: %1")
                 .arg(avahiError(avahi_client_errno(avahi_entry_group_get_client(group)))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

}  // namespace nookbox

#endif
