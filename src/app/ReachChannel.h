#pragma once
// The ways devices find or reach a listening node: the advertisement on the LAN, the relay and
// the registry. Each is started when the node starts listening and stopped when it stops; a start
// that fails only says why (error()) and never stops the node's start.

#include "app/NodeEnvironment.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nookbox {

class Executor;
class StorageKeys;

class ReachChannel {
public:
    virtual ~ReachChannel();

    // How status and the screens name it: "mdns", "relay", "discovery".
    virtual std::string_view name() const = 0;
    // Brings the channel up for a node listening on that port, as far as it goes: the outcome is
    // in active() and error(). A channel the node was not configured for does nothing.
    virtual QCoro::Task<void> start(int port) = 0;
    // Takes it down; never fails. active() and error() are cleared at once.
    virtual QCoro::Task<void> stop() = 0;

    // Up right now (for the LAN advertisement this can change at any time while listening).
    bool active() const { return _active; }
    // Why it is not up after a start that tried it; empty when it is, or was not tried.
    const std::string &error() const { return _error; }
    // Told of every change of active() or error(), on the event loop.
    void setChangedHandler(std::function<void()> handler) { _onChanged = std::move(handler); }

protected:
    void _report(bool active, std::string error);

private:
    bool _active = false;
    std::string _error;
    std::function<void()> _onChanged;
};

// The names of the channels every node has, in the order they start: what reports them names
// them all, a node or not.
inline constexpr std::string_view kReachChannelNames[] = {"mdns", "relay", "discovery"};

// The channels of a node, one for each name above and in that order, whether configured or not
// (one not configured is never active). keys must outlive them; bindHost: the address the node
// listens on (a node bound to one address is advertised on that address's interface only);
// localConnection: opens a connection to the node's server inside the process (a socket
// descriptor, or -1), over which relayed requests are replayed; executor: where large relayed
// messages are read, off the event loop (must outlive the channels).
std::vector<std::unique_ptr<ReachChannel>> makeReachChannels(const NodeEnvironment &environment,
                                                             const StorageKeys &keys, const std::string &bindHost,
                                                             std::function<int()> localConnection,
                                                             Executor &executor);

}  // namespace nookbox
