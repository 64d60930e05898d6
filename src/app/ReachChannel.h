#pragma once
// The ways devices find or reach a listening node: the advertisement on the LAN, the relay and
// the registry. Each is started when the node starts listening and stopped when it stops; a start
// that fails only says why (error()) and never stops the node's start.

#include "app/NodeEnvironment.h"

#include <QCoroTask>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nookbox {

class Executor;
class StorageKeys;

// The channels every node has, in the order they start.
enum class ReachChannelId { mdns, relay, discovery };
inline constexpr std::size_t kReachChannelCount = std::size_t(ReachChannelId::discovery) + 1;

// A table with one row per channel, by id and in that order: the faces keep their texts for
// the channels in tables like this one, so that a channel added or moved is a build error there
// instead of a row that names the wrong channel.
template <class Row, std::size_t N>
constexpr bool coversReachChannels(const std::array<Row, N> &rows)
{
    if (N != kReachChannelCount)
        return false;
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].id != ReachChannelId(i))
            return false;
    return true;
}

struct ReachChannelName {
    ReachChannelId id;
    // How status and the screens name it; the keys of `ctl status`.
    std::string_view name;
};
inline constexpr std::array<ReachChannelName, kReachChannelCount> kReachChannelNames{{
    {ReachChannelId::mdns, "mdns"},
    {ReachChannelId::relay, "relay"},
    {ReachChannelId::discovery, "discovery"},
}};
static_assert(coversReachChannels(kReachChannelNames));

constexpr std::string_view reachChannelName(ReachChannelId id) { return kReachChannelNames[std::size_t(id)].name; }

// How a channel stands: up; not up after a start that tried it and said why; or off (not set
// up, not started, or stopped).
enum class ReachState { off, up, failed };

// What a face says of a channel: its title, then a text for each state.
struct ReachChannelWording {
    ReachChannelId id;
    std::string_view title;
    std::string_view up;
    std::string_view failed;
    std::string_view off;

    constexpr std::string_view text(ReachState state) const
    {
        return state == ReachState::up ? up : state == ReachState::failed ? failed : off;
    }
};

// A channel as the faces show it.
struct ReachReport {
    ReachChannelId id = ReachChannelId::mdns;
    ReachState state = ReachState::off;
    // Why it is not up after a start that tried it; empty when it is, or was not tried.
    std::string reason;
    bool operator==(const ReachReport &) const = default;
};

class ReachChannel {
public:
    explicit ReachChannel(ReachChannelId id)
        : _id(id)
    {
    }
    virtual ~ReachChannel();

    ReachChannelId id() const { return _id; }
    std::string_view name() const { return reachChannelName(_id); }
    // Brings the channel up for a node listening on that port, as far as it goes: the outcome is
    // in active() and error(). A channel the node was not configured for does nothing.
    virtual QCoro::Task<void> start(int port) = 0;
    // Takes it down; never fails. active() and error() are cleared at once.
    virtual QCoro::Task<void> stop() = 0;

    // Up right now (for the LAN advertisement this can change at any time while listening).
    bool active() const { return _active; }
    // Why it is not up after a start that tried it; empty when it is, or was not tried.
    const std::string &error() const { return _error; }
    ReachState state() const { return _active ? ReachState::up : _error.empty() ? ReachState::off : ReachState::failed; }
    ReachReport report() const { return {_id, state(), _error}; }
    // Told of every change of active() or error(), on the event loop.
    void setChangedHandler(std::function<void()> handler) { _onChanged = std::move(handler); }

protected:
    void _report(bool active, std::string error);

private:
    const ReachChannelId _id;
    bool _active = false;
    std::string _error;
    std::function<void()> _onChanged;
};

using ReachChannels = std::array<std::unique_ptr<ReachChannel>, kReachChannelCount>;

// The channels of a node, each at its id, whether configured or not (one not configured is never
// active). keys must outlive them; bindHost: the address the node listens on (a node bound to one
// address is advertised on that address's interface only); localConnection: opens a connection
// to the node's server inside the process (a socket descriptor, or -1), over which relayed
// requests are replayed; executor: where large relayed messages are read, off the event loop
// (must outlive the channels).
ReachChannels makeReachChannels(const NodeEnvironment &environment, const StorageKeys &keys, const std::string &bindHost,
                                std::function<int()> localConnection, Executor &executor);

}  // namespace nookbox
