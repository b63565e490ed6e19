/*
 * Runs wire bytes through Beast parsers and a Router and collects the reply statuses. One
 * string_view is shared down the call chain: feed() removes what a parser consumed, so whatever is
 * left is where the next request starts. serve_one() parses the header first, because the route it
 * names decides how much body is accepted and where it goes. serve_wire() repeats this until the
 * bytes run out, the request limit is reached, a request is cut short or the connection may not
 * continue.
 */
#include "fuzz/support/http_exchange.h"

#include <unistd.h>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace maelstrand::fuzz {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using http::Request;
using http::Response;

// What the exchange of one request left: the reply's status (none when the client went away)
// and whether the connection may carry another request.
struct Outcome {
    std::optional<unsigned> status;
    bool keep_alive = false;
};

// Feeds the parser from the front of `wire` until it wants more than there is or has what it
// was after (the header alone, or the whole message); consumed bytes leave `wire`.
template <class Parser>
beast::error_code feed(Parser& parser, std::string_view& wire, bool header_only) {
    beast::error_code ec;
    auto has_enough = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    while (!wire.empty() && !has_enough()) {
        std::size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
        wire.remove_prefix(used);
        // A parser that consumes nothing would see the same bytes again, so the loop stops rather
        // than spin.
        if (ec || used == 0)
            break;
    }
    return ec;
}

// A write may take only part of the bytes, so each pass goes on from `written`. An interrupted
// call is repeated; other errors throw and do not become a reply.
void write_whole(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "write");
        }
        written += static_cast<std::size_t>(n);
    }
}

Request request_from(const bhttp::request_parser<bhttp::empty_body>& parser) {
    const auto& message = parser.get();
    Request request;
    request.id = 1;
    request.method = message.method();
    auto target = message.target();
    std::string_view text(target.data(), target.size());
    // "/v1/updates/linux?version=1.0" splits into path "/v1/updates/linux" and query
    // "version=1.0". Without a '?', find() gives npos and substr() keeps the whole target as the
    // path.
    auto question = text.find('?');
    request.path = std::string(text.substr(0, question));
    if (question != std::string_view::npos)
        request.query_string = std::string(text.substr(question + 1));
    request.headers = static_cast<const bhttp::fields&>(message);
    // Stays unset for a chunked body, which declares no length.
    if (auto length = parser.content_length())
        request.content_length = *length;
    return request;
}

// Turns exceptions derived from std::exception into a 500, and serve_one() then treats that like a
// normal reply. Anything else thrown passes through to the caller of serve_wire().
Response run_handler(const http::Route& route, Request& request) {
    try {
        return route.handler(request);
    } catch (const std::exception&) {
        return Response::error(500, "Internal server error");
    }
}

void after_send(Response& reply) {
    if (!reply.on_sent)
        return;
    try {
        reply.on_sent();
    } catch (const std::exception&) {
        // The server logs these and goes on.
    }
}

Outcome serve_one(const http::Router& router, std::string_view& wire,
                  const std::filesystem::path& upload_dir) {
    bhttp::request_parser<bhttp::empty_body> header;
    // Beast checks Content-Length against the parser's limit as soon as the header is complete.
    // The route is not known yet, so the limit is lifted here and the route's own one is applied
    // further down.
    header.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec = feed(header, wire, /*header_only=*/true);
    if (ec == bhttp::error::header_limit)
        return {431, false};
    if (ec && ec != bhttp::error::need_more)
        return {400, false};
    // The bytes ended inside the header: no status, which ends the exchange in serve_wire().
    if (!header.is_header_done())
        return {};

    Request request = request_from(header);
    // Both values are read now because `header` is moved from when the body is parsed.
    const bool keep_alive = header.get().keep_alive();
    const bool body_pending = !header.is_done();
    // A refusal leaves the body unread in `wire`, where it would be parsed as the next request.
    // The connection is therefore kept only when no body was pending: a 404 to a plain GET may
    // continue, a 404 to a POST with a body may not.
    auto refuse = [&](unsigned status) { return Outcome{status, keep_alive && !body_pending}; };

    auto found = router.match(request.method, request.path);
    if (!found.route)
        return refuse(found.path_known ? 405 : 404);
    const http::Route& route = *found.route;
    request.params = std::move(found.params);
    // Refuses by the declared length, before any body byte is read: 20000 declared against a limit
    // of 16384 gives 413. A chunked body passes here and is held to the limit by body_parser
    // instead.
    if (request.content_length && *request.content_length > route.options.body_limit)
        return refuse(413);
    if (route.options.admit) {
        if (auto refusal = route.options.admit(request))
            return refuse(refusal->status);
    }

    std::string body;
    if (body_pending) {
        // Takes over the parsed header and goes on with the body. Beast allows this change of body
        // type only while no body bytes have been parsed, which is why the first feed() stops at
        // the header.
        bhttp::request_parser<bhttp::string_body> body_parser(std::move(header));
        body_parser.body_limit(route.options.body_limit);
        ec = feed(body_parser, wire, /*header_only=*/false);
        if (ec == bhttp::error::body_limit)
            return {413, false};
        if (ec && ec != bhttp::error::need_more)
            return {400, false};
        if (!body_parser.is_done())
            return {};
        body = std::move(body_parser.get().body());
    }
    // Set for both kinds of route, since a streamed request hands its content over in body_file
    // rather than in body.
    request.body_size = body.size();
    if (route.options.stream_body_to_file) {
        auto [file, fd] = http::TempFile::create(upload_dir);
        write_whole(fd.get(), body);
        request.body_file = std::move(file);
    } else {
        request.body = std::move(body);
    }

    Response reply = run_handler(route, request);
    // Runs after the handler has produced its reply; an exception caught here does not change the
    // status.
    after_send(reply);
    return {reply.status, keep_alive && !reply.close_connection};
}

}  // namespace

std::vector<unsigned> serve_wire(const http::Router& router, std::string_view wire,
                                 const std::filesystem::path& upload_dir,
                                 std::size_t max_requests) {
    std::vector<unsigned> statuses;
    while (!wire.empty() && statuses.size() < max_requests) {
        Outcome outcome = serve_one(router, wire, upload_dir);
        // Two whole requests followed by half a third yield two statuses; the cut one adds none.
        if (!outcome.status)
            break;
        statuses.push_back(*outcome.status);
        if (!outcome.keep_alive)
            break;
    }
    return statuses;
}

}  // namespace maelstrand::fuzz
