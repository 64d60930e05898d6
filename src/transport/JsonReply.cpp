/*
 * Builds the JSON text of replies; handler errors and HTTP-layer errors both take their body from
 * errorBody, so clients parse one shape.
 */
#include "transport/JsonReply.h"

#include <nlohmann/json.hpp>

namespace nookbox {

using nlohmann::ordered_json;

ordered_json errorBody(std::string_view code, std::string_view detail)
{
    // ordered_json keeps insertion order; plain json would sort "detail" before "error".
    return ordered_json{{"error", code}, {"detail", detail}};
}

void replyJson(http::Exchange &exchange, int status, const ordered_json &body)
{
    // dump() throws on strings that are not valid UTF-8, before reply is called.
    exchange.reply(status, kJsonContentType, body.dump());
}

void replyJsonText(http::Exchange &exchange, int status, std::string_view json)
{
    // Not parsed or checked here, so the caller must pass well-formed JSON.
    exchange.reply(status, kJsonContentType, json);
}

void replyError(http::Exchange &exchange, int status, std::string_view code, std::string_view detail)
{
    replyJson(exchange, status, errorBody(code, detail));
}

http::Response errorResponse(int status, std::string_view code, std::string_view detail)
{
    return http::Response{status, kJsonContentType, errorBody(code, detail).dump()};
}

}  // namespace nookbox
