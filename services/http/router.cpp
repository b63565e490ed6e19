/*
 * Splits patterns and request paths with the same function and compares them segment by segment.
 * Routes are tried in the order they were added and the first that fits both path and method wins,
 * so a literal route has to come before a named one that also covers it. Segments are compared as
 * raw text, without percent-decoding.
 */
#include "services/http/router.h"

#include <stdexcept>

namespace maelstrand::http {

namespace {

// Needs a leading '/', which both callers check. The parts are views into the caller's text. "/a/"
// gives "a" and "", so a trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// "{}" is too short to count and stays a literal.
bool is_named(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Fills `params` when every segment matches.
bool match_segments(const Route& route, const std::vector<std::string_view>& parts,
                    PathParams& params) {
    if (route.segments.size() != parts.size())
        return false;
    // Collected apart, so a mismatch further on leaves `params` untouched.
    PathParams found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& segment = route.segments[i];
        if (is_named(segment)) {
            if (parts[i].empty())
                return false;
            found.add(segment.substr(1, segment.size() - 2), std::string(parts[i]));
        } else if (segment != parts[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

}  // namespace

void Router::add(bhttp::verb method, std::string_view pattern, Handler handler,
                 RouteOptions options) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/'");
    }
    Route route{method, {}, std::move(handler), std::move(options)};
    for (auto part : split_path(pattern))
        route.segments.emplace_back(part);
    routes_.push_back(std::move(route));
}

RouteMatch Router::match(bhttp::verb method, std::string_view path) const {
    RouteMatch result;
    if (path.empty() || path.front() != '/')
        return result;
    auto parts = split_path(path);
    for (const auto& route : routes_) {
        PathParams params;
        if (!match_segments(route, parts, params))
            continue;
        // The search goes on, since a later route may take this method.
        if (route.method != method) {
            result.path_known = true;
            continue;
        }
        // Points into `routes_`; a later add() may invalidate it.
        result.route = &route;
        result.params = std::move(params);
        return result;
    }
    return result;
}

}  // namespace maelstrand::http
