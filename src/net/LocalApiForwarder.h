#pragma once
// Replays a checked relay invoke as a plain HTTP request against the node's own server on
// 127.0.0.1 and hands back its answer for the relay.

#include "net/RelayProtocol.h"

#include <QCoroTask>

namespace nookbox {

class LocalApiForwarder {
public:
    explicit LocalApiForwarder(int localPort) : _localPort(localPort) {}

    // Fails (HvnError) when no HTTP response comes back, or its body is over kRelayMaxBodyBytes.
    // Header names of the response are in lower case. The forwarder itself is read only before
    // the request goes out, so the task may outlive it (an agent destroyed meanwhile).
    QCoro::Task<RelayResponse> forward(const RelayInvoke &invoke) const;

private:
    int _localPort;
};

}  // namespace nookbox
