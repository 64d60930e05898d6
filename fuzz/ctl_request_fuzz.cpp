// A request line on the control socket, as the control commands read it before it runs the
// command. Input: the bytes the client sends; the line is what comes before the first line feed.
//
// Properties: a request that passes names a known command and carries the arguments that
// command needs, within their ranges; every line gets a reply that can be written out.

#include "FuzzCheck.h"

#include "services/ControlCommands.h"

#include <QDir>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

using nookbox::ControlCommands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, line.find('\n'));
    const auto read = ControlCommands::read(line);
    if (const auto *error = std::get_if<std::string>(&read)) {
        FUZZ_CHECK(!error->empty());
        (void)ControlCommands::errorReply(*error).dump(
            -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return 0;
    }
    const ControlCommands::Request &r = std::get<ControlCommands::Request>(read);
    static const std::set<std::string> known{"status", "pair-code", "peers",       "audit", "revoke", "set-quota",
                                             "listen", "set-port",  "set-storage", "usage", "stop",
                                             "export-identity"};
    FUZZ_CHECK(r.command != nullptr);
    const std::string command(r.command->name);
    FUZZ_CHECK(known.count(command) == 1);
    if (command == "revoke" || command == "set-quota")
        FUZZ_CHECK(!r.userId.empty());
    FUZZ_CHECK(r.bytes >= 0);
    FUZZ_CHECK(r.port >= 0 && r.port <= 65535);
    if (command == "set-storage") {
        FUZZ_CHECK(QDir::isAbsolutePath(r.storagePath));
        FUZZ_CHECK(QDir::cleanPath(r.storagePath) == r.storagePath);
    } else {
        FUZZ_CHECK(r.storagePath.isEmpty());
    }
    if (command == "export-identity") {
        FUZZ_CHECK(QDir::isAbsolutePath(r.path));
        FUZZ_CHECK(QDir::cleanPath(r.path) == r.path);
        FUZZ_CHECK(!r.passphrase.isEmpty());
    } else {
        FUZZ_CHECK(r.path.isEmpty() && r.passphrase.isEmpty());
    }
    return 0;
}
