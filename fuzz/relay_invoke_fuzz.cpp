// A text message from the relay, as the relay agent reads it before replaying an invoke against
// the node's own server. Every outcome is a value: no exception may leave the reader.
//
// Properties: an accepted invoke has an upper-case method of the four served, a path under
// "/hvn/" without control characters, at most the allowed headers and a body within its limit;
// the answers the agent sends back for it (an error reply, or a response echoing its id and
// headers) can be written as JSON text.

#include "FuzzCheck.h"

#include "net/RelayProtocol.h"

#include <cstdint>
#include <string_view>
#include <variant>

using namespace nookbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const RelayMessage message = readRelayMessage(std::string_view(reinterpret_cast<const char *>(data), size));

    if (const auto *invalid = std::get_if<RelayInvalidInvoke>(&message)) {
        (void)relayErrorMessage(invalid->id, 400, "invalid_invoke").dump();
        return 0;
    }
    const auto *invoke = std::get_if<RelayInvoke>(&message);
    if (!invoke)
        return 0;
    FUZZ_CHECK(invoke->method == "GET" || invoke->method == "POST" || invoke->method == "PUT"
               || invoke->method == "DELETE");
    FUZZ_CHECK(invoke->path.rfind("/hvn/", 0) == 0);
    for (const unsigned char c : invoke->path)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    FUZZ_CHECK(invoke->headers.size() <= std::size_t(kRelayMaxHeaderEntries));
    for (const auto &[name, value] : invoke->headers) {
        FUZZ_CHECK(!name.empty() && name.size() <= std::size_t(kRelayMaxHeaderNameChars));
        for (const unsigned char c : value)
            FUZZ_CHECK(c >= 0x20 || c == '\t');
    }
    FUZZ_CHECK(invoke->body.size() <= kRelayMaxBodyBytes);

    (void)relayErrorMessage(invoke->id, 502, "bad_gateway").dump();
    RelayResponse response;
    response.status = 200;
    response.headers = invoke->headers;
    response.body = invoke->body;
    (void)relayResponseMessage(invoke->id, response).dump();
    return 0;
}
