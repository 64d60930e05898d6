#pragma once
// Replays a checked relay invoke as a plain HTTP request against the node's own server on
// 127.0.0.1 and turns its answer into the response message for the relay. Both bodies stream:
// the request body is decoded from the invoke's base64 text piece by piece as the connection
// takes it (the server spools and hashes it as it does any upload), and the response body is
// encoded into the message as it arrives, so neither is ever held whole in decoded form.

#include "net/RelayProtocol.h"

#include <QByteArray>

#include <QCoroTask>

#include <stdexcept>
#include <string>

namespace nookbox {

// The invoke's body text turned out not to be canonical base64 (found while decoding it).
// parseError: the JSON parser's error when the message was not even JSON (an invalid character
// in the body's string), else empty.
class RelayBodyError : public std::runtime_error {
public:
    explicit RelayBodyError(std::string parseError)
        : std::runtime_error("invalid relay invoke body"), parseError(std::move(parseError))
    {
    }
    std::string parseError;
};

// The local answer cannot be written as a response message (a header that is not UTF-8).
class RelayMessageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LocalApiForwarder {
public:
    explicit LocalApiForwarder(int localPort) : _localPort(localPort) {}

    // The whole response message for the invoke, as UTF-8 JSON. Fails with HvnError when no HTTP
    // response comes back or its body is over kRelayMaxBodyBytes, with RelayBodyError or
    // RelayMessageError as above. Header names of the response are in lower case, each with its
    // first value. The forwarder itself is read only before the request goes out, so the task may
    // outlive it (an agent destroyed meanwhile).
    QCoro::Task<QByteArray> forward(RelayInvoke invoke) const;

private:
    int _localPort;
};

}  // namespace nookbox
