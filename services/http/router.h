// Maps (method, path) to a handler. Patterns are literal segments and {named} segments, each
// named segment matching exactly one non-empty path segment: "/v1/items/{id}/parts/{index}".
//
// Each route also says how its body is taken: the largest body it accepts (checked against
// Content-Length before any body byte is read, and again while reading), whether the body goes
// to a temporary file instead of memory, and an optional admission check that sees the request
// once its headers are in, so that a refusal costs no body transfer, and an optional body check
// that sees the request again while its body arrives, so that a body without a declared length
// is refused as soon as it breaks a limit instead of once it is all in.
//
// Threading: build the router before the server starts; afterwards it is read-only and is read
// by every I/O thread at once. Handlers run on I/O threads, one request of a connection at a
// time but many connections in parallel, so they must be thread-safe and should not block long.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/http/request.h"
#include "services/http/response.h"

namespace maelstrand::http {

using Handler = std::function<Response(Request&)>;
// Returns a reply to send instead of reading the body and calling the handler.
using AdmitCheck = std::function<std::optional<Response>(const Request&)>;
// Returns a reply to send instead of reading the rest of the body; `received` is the number of
// body bytes taken so far (without any chunk framing).
using BodyCheck = std::function<std::optional<Response>(const Request&, std::uint64_t received)>;

struct RouteOptions {
    std::uint64_t body_limit = 0;
    bool stream_body_to_file = false;
    AdmitCheck admit;
    BodyCheck check_body;
};

struct Route {
    bhttp::verb method;
    std::vector<std::string> segments;  // "{name}" marks a named segment
    Handler handler;
    RouteOptions options;
};

struct RouteMatch {
    const Route* route = nullptr;  // null when nothing matched
    bool path_known = false;       // some route has this path with another method
    PathParams params;
};

class Router {
  public:
    // Throws std::invalid_argument for a pattern that does not start with '/'.
    void add(bhttp::verb method, std::string_view pattern, Handler handler,
             RouteOptions options = {});
    RouteMatch match(bhttp::verb method, std::string_view path) const;

  private:
    std::vector<Route> routes_;
};

}  // namespace maelstrand::http
