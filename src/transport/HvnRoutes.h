#pragma once
// The API's route table and how a request finds its row: the routes, who may call each, their
// body limits and what a body meets before its handler, the path's decoded segments and what its
// placeholders captured, and the query.

#include "models/Config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nookbox {

// The routes a handler can be registered for. Their methods, paths, body limits and who may
// call them are in the route table (HvnRoutes.cpp).
enum class HvnRoute {
    pair,
    usage,
    revoke,
    listFiles,
    getSharedFile,
    putSharedFile,
    deleteSharedFile,
    putBlob,
    getBlob,
    deleteBlob,
    stat,
};
inline constexpr std::size_t kHvnRouteCount = std::size_t(HvnRoute::stat) + 1;

namespace routing {

// The first value of a query parameter, form-decoded.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

// Who may call a route, checked once its path has matched and the request is authenticated.
enum class Guard {
    none,        // nobody signs: pairing, while its handler is registered (else like no route)
    signer,      // any paired device
    queryOwner,  // the "user_id" query parameter names the signer
    pathOwner,   // the {user} segment names the signer
    blobOwner,   // as pathOwner, and {hash} is a blob address
};

// When the guard runs: for every method on the path, so that a method the path does not serve
// still meets 403 (and a bad {token} 400) before its 404; or only once the method has matched.
enum class GuardScope { method, path };

// What the server does with a route's body before its handler sees it, decided from the head.
struct BodyPolicy {
    // The body may be larger than what is kept in memory and go to a spool file; while it
    // arrives it holds one of its device's spooling slots.
    bool spools = false;
    // Its declared length must fit on the disk: refused with 507 before a byte is written.
    bool needsRoom = false;
    // The route's {hash} is the SHA-256 of its body, so the signature can be checked from the
    // head alone, with the address as the digest, before the body is spooled or a refusal for
    // space is recorded.
    bool earlySignature = false;
    // The body must keep up the minimum rate of a body nobody has vouched for. Lifted (false)
    // only once the early signature check has passed for a spooled body.
    bool rateFloor = true;

    constexpr bool operator==(const BodyPolicy &) const = default;
};

struct RouteSpec {
    std::string_view method;  // compared case-sensitively
    // Segments after the leading "/", percent-decoded. {user}, {hash} and {token} match any one
    // segment (an empty one too) and hand it to the request.
    std::string_view pattern;
    std::int64_t bodyLimit;
    Guard guard;
    GuardScope scope;
    HvnRoute route;
    BodyPolicy body;
};

// The path's percent-decoded segments: the leading "/" gives none, "//" and a trailing "/" give
// empty ones. Views into the path when it has no escapes, so the common case allocates nothing.
// Only the first few segments are kept; no route has more than four.
struct PathSegments {
    static constexpr std::size_t kKept = 6;

    explicit PathSegments(std::string_view path);

    std::size_t size() const { return count; }
    std::string_view operator[](std::size_t i) const { return i < kKept ? segments[i] : std::string_view(); }

private:
    std::string_view decode(std::string_view raw);

    std::array<std::string_view, kKept> segments{};
    std::size_t count = 0;
    bool escaped = false;
    std::string decoded;
};

// The segments a pattern's placeholders matched: views into the PathSegments matched.
struct Captures {
    std::string_view user;
    std::string_view hash;
    std::optional<std::string_view> token;
};

// What the table says about a request: the row whose path and method match (the route), and the
// first row whose path matches whatever the method (for a path-scoped guard).
struct RouteMatch {
    const RouteSpec *route = nullptr;
    const RouteSpec *path = nullptr;
    Captures captures;

    std::int64_t bodyLimit() const { return route ? route->bodyLimit : kSmallBodyLimit; }
    // The matched route's body policy; a request no route takes has the plain one.
    BodyPolicy body() const { return route ? route->body : BodyPolicy{}; }
};

// The table's rows for a request's method and path.
RouteMatch findRoute(std::string_view method, const PathSegments &segments);

}  // namespace routing
}  // namespace nookbox
