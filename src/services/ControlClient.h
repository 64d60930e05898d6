#pragma once
// The client side of the control socket (see ControlServer): one request, one reply.

#include "models/Errors.h"

#include <QString>

#include <nlohmann/json.hpp>

namespace nookbox {

// No node answers on the control socket of the folder.
class NodeNotRunningError : public HvnError {
public:
    using HvnError::HvnError;
};

// Sends the request to the node serving storageFolder and returns the "result" of its reply.
// NodeNotRunningError when nothing answers; HvnError with the node's message when it refuses,
// or when no complete reply arrives within timeoutMs.
nlohmann::ordered_json sendControlRequest(const QString &storageFolder, const nlohmann::ordered_json &request,
                                          int timeoutMs = 120000);

}  // namespace nookbox
