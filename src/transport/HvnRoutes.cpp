#include "transport/HvnRoutes.h"

#include "transport/http/HttpText.h"

namespace nookbox::routing {

namespace {

// What the bodies of the routes meet: small ones are kept in memory; a shared file may be large
// and needs room on the disk; a blob as well, and its address is the digest of its body.
constexpr BodyPolicy kInMemory{};
constexpr BodyPolicy kFileUpload{.spools = true, .needsRoom = true};
constexpr BodyPolicy kBlobUpload{.spools = true, .needsRoom = true, .earlySignature = true, .rateFloor = false};

// Every route of the API but GET hvn/health, which the server answers itself (no signature, body
// discarded). A request's route is the row whose path and method it matches; its body limit is
// that row's (kSmallBodyLimit without one). A {token} must decode into a relative path (else
// 400), checked after the guard and before the method.
constexpr RouteSpec kRoutes[] = {
    // method   path                         body limit         guard              scope               handler                      body
    {"POST",   "hvn/pair",                  kSmallBodyLimit,   Guard::none,       GuardScope::method, HvnRoute::pair,             kInMemory},
    {"GET",    "hvn/usage",                 kSmallBodyLimit,   Guard::queryOwner, GuardScope::method, HvnRoute::usage,            kInMemory},
    {"POST",   "hvn/revoke",                kSmallBodyLimit,   Guard::signer,     GuardScope::method, HvnRoute::revoke,           kInMemory},
    {"GET",    "hvn/files/{user}/{token}",  kSmallBodyLimit,   Guard::pathOwner,  GuardScope::path,   HvnRoute::listFiles,        kInMemory},
    {"GET",    "hvn/file/{user}/{token}",   kSmallBodyLimit,   Guard::pathOwner,  GuardScope::path,   HvnRoute::getSharedFile,    kInMemory},
    {"PUT",    "hvn/file/{user}/{token}",   kUploadBodyLimit,  Guard::pathOwner,  GuardScope::path,   HvnRoute::putSharedFile,    kFileUpload},
    {"DELETE", "hvn/file/{user}/{token}",   kSmallBodyLimit,   Guard::pathOwner,  GuardScope::path,   HvnRoute::deleteSharedFile, kInMemory},
    {"PUT",    "hvn/blob/{user}/{hash}",    kUploadBodyLimit,  Guard::blobOwner,  GuardScope::path,   HvnRoute::putBlob,          kBlobUpload},
    {"GET",    "hvn/blob/{user}/{hash}",    kSmallBodyLimit,   Guard::blobOwner,  GuardScope::path,   HvnRoute::getBlob,          kInMemory},
    {"DELETE", "hvn/blob/{user}/{hash}",    kSmallBodyLimit,   Guard::blobOwner,  GuardScope::path,   HvnRoute::deleteBlob,       kInMemory},
    {"GET",    "hvn/stat/{user}/{hash}",    kSmallBodyLimit,   Guard::blobOwner,  GuardScope::method, HvnRoute::stat,             kInMemory},
};

// A body policy the server can follow: a route spools exactly when its limit is above what
// memory keeps, a spooled body needs room on the disk, the early signature check needs the
// body's digest in the path (a {hash} under the blobOwner guard) and a spooled body to guard, and
// only a body that passed it goes without the rate floor. Methods without a body (GET, DELETE)
// keep the plain policy.
constexpr bool bodyPolicyHolds(const RouteSpec &spec)
{
    const BodyPolicy &body = spec.body;
    if (body.spools != (spec.bodyLimit > kSmallBodyLimit))
        return false;
    if (body.spools && !body.needsRoom)
        return false;
    if (body.earlySignature
        && (!body.spools || spec.guard != Guard::blobOwner || spec.pattern.find("{hash}") == std::string_view::npos))
        return false;
    if (!body.rateFloor && !body.earlySignature)
        return false;
    if ((spec.method == "GET" || spec.method == "DELETE") && body != BodyPolicy{})
        return false;
    return true;
}

// A path-scoped guard is taken from the path's first row, so the rows of one path must agree on
// it; and every route has its row.
constexpr bool tableIsConsistent()
{
    for (const RouteSpec &a : kRoutes) {
        if (!bodyPolicyHolds(a))
            return false;
        for (const RouteSpec &b : kRoutes) {
            if (a.pattern == b.pattern && (a.guard != b.guard || a.scope != b.scope))
                return false;
            if (&a != &b && a.pattern == b.pattern && a.method == b.method)
                return false;
        }
    }
    for (std::size_t r = 0; r < kHvnRouteCount; ++r) {
        int rows = 0;
        for (const RouteSpec &spec : kRoutes)
            rows += spec.route == HvnRoute(r) ? 1 : 0;
        if (rows != 1)
            return false;
    }
    return true;
}
static_assert(tableIsConsistent(),
              "route table: one row per route, the rows of a path agree on its guard, and each body policy holds");

bool matchPattern(std::string_view pattern, const PathSegments &segments, Captures &captures)
{
    std::size_t i = 0;
    while (true) {
        const auto slash = pattern.find('/');
        const std::string_view part = pattern.substr(0, slash);
        if (i >= segments.size())
            return false;
        const std::string_view segment = segments[i++];
        if (part == "{user}")
            captures.user = segment;
        else if (part == "{hash}")
            captures.hash = segment;
        else if (part == "{token}")
            captures.token = segment;
        else if (part != segment)
            return false;
        if (slash == std::string_view::npos)
            break;
        pattern.remove_prefix(slash + 1);
    }
    return i == segments.size();
}

}  // namespace

// The first value of a query parameter, form-decoded.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        if (http::percentDecode(key, true) == name)
            return eq == std::string_view::npos ? std::string() : http::percentDecode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

PathSegments::PathSegments(std::string_view path)
{
    if (path.empty())
        return;
    if (path.front() == '/')
        path.remove_prefix(1);
    if (path.find('%') != std::string_view::npos) {
        // Decoding never lengthens a segment: reserving the whole path keeps the views valid.
        decoded.reserve(path.size());
        escaped = true;
    }
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const std::string_view raw =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (count < kKept)
            segments[count] = escaped ? decode(raw) : raw;
        ++count;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
}

std::string_view PathSegments::decode(std::string_view raw)
{
    const std::size_t offset = decoded.size();
    decoded += http::percentDecode(raw);
    return std::string_view(decoded).substr(offset);
}

RouteMatch findRoute(std::string_view method, const PathSegments &segments)
{
    RouteMatch found;
    for (const RouteSpec &spec : kRoutes) {
        Captures captures;
        if (!matchPattern(spec.pattern, segments, captures))
            continue;
        if (!found.path) {
            found.path = &spec;
            found.captures = captures;
        }
        if (spec.method == method) {
            found.route = &spec;
            found.captures = captures;
            break;
        }
    }
    return found;
}

}  // namespace nookbox::routing
