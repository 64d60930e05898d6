#pragma once
// The JSON replies of the API, one way for every endpoint: a compact JSON object with the JSON
// content type, and the {"error", "detail"} form of every refusal, also as a ready response for
// the answers the HTTP layer sends before a handler runs.

#include "transport/http/HttpExchange.h"
#include "transport/http/HttpServer.h"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace nookbox {

inline constexpr const char *kJsonContentType = "application/json; charset=utf-8";

// {"error": code, "detail": detail}, in that order.
nlohmann::ordered_json errorBody(std::string_view code, std::string_view detail);

// body as compact JSON. Throws http::HttpError when the reply was already started.
void replyJson(http::Exchange &exchange, int status, const nlohmann::ordered_json &body);
// Text that already is compact JSON (a body built once, or by a model's own writer).
void replyJsonText(http::Exchange &exchange, int status, std::string_view json);
void replyError(http::Exchange &exchange, int status, std::string_view code, std::string_view detail);

// The error form as a response the HTTP layer sends on its own (before or instead of a handler).
http::Response errorResponse(int status, std::string_view code, std::string_view detail);

}  // namespace nookbox
