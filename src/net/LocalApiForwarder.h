#pragma once
// Replays a checked relay invoke as a plain HTTP request against the node's own server on
// 127.0.0.1 and turns its answer into the response message for the relay. Both bodies stream:
// the request body is decoded from the invoke's base64 text piece by piece as the connection
// takes it (the server spools and hashes it as it does any upload), and the response body is
// encoded as it arrives, so neither is ever held whole in decoded form. A large answer (a blob
// download) is not assembled either: it goes out to the relay as a streamed message while it
// arrives, a few pieces queued at most.

#include "models/Errors.h"
#include "net/RelayProtocol.h"
#include "net/RelaySocket.h"

#include <QByteArray>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <string>

namespace nookbox {

// Opens a connection to the node's own server inside the process: a connected non-blocking
// socket descriptor that the caller takes over, or -1 with errno.
using LocalConnector = std::function<int()>;

// Answers at least this large are streamed to the relay.
inline constexpr qint64 kRelayStreamMinBytes = 1024 * 1024;

// The invoke's body text turned out not to be canonical base64 (found while decoding it).
// parseError: the JSON parser's error when the message was not even JSON (an invalid character
// in the body's string), else empty.
class RelayBodyError : public HvnError {
public:
    explicit RelayBodyError(std::string parseError)
        : HvnError("invalid relay invoke body"), parseError(std::move(parseError))
    {
    }
    std::string parseError;
};

// The local answer cannot be written as a response message (a header that is not UTF-8).
class RelayMessageError : public HvnError {
public:
    using HvnError::HvnError;
};

// A streamed answer broke off after part of it had gone to the relay: the connection to the
// relay has been dropped (a message cannot be taken back), or it ended under the answer.
class RelayStreamError : public HvnError {
public:
    using HvnError::HvnError;
};

// The response message, or nothing when it went out streamed.
struct RelayForwarded {
    QByteArray message;
    bool streamed = false;
};

class LocalApiForwarder {
public:
    // Requests go to 127.0.0.1 at localPort over TCP, or, with connect, over the connection it
    // opens inside the process (the same server: no loopback network stack in between, which
    // for a 64 MiB download is most of the forwarding's cost).
    explicit LocalApiForwarder(int localPort, LocalConnector connect = {})
        : _localPort(localPort)
        , _connect(std::move(connect))
    {
    }

    // The response message for the invoke, as UTF-8 JSON. Fails with HvnError when no HTTP
    // response comes back or its body is over kRelayMaxBodyBytes, with RelayBodyError or
    // RelayMessageError as above. Header names of the response are in lower case, each with its
    // first value. With streamTo, an answer with a Content-Length of kRelayStreamMinBytes or more
    // is written to that connection while it arrives, streamDone running when it is handed over
    // whole (or the connection ended); failures after its first piece are RelayStreamError. The
    // forwarder itself is read only before the request goes out, so the task may outlive it (an
    // agent destroyed meanwhile).
    QCoro::Task<RelayForwarded> forward(RelayInvoke invoke, QPointer<RelaySocket> streamTo = {},
                                        std::function<void()> streamDone = {}) const;

private:
    int _localPort;
    LocalConnector _connect;
};

}  // namespace nookbox
