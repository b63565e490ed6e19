/*
 * Stands between a client and a real HTTP service and lets a rule decide, request by request,
 * whether things go wrong. handle() asks the rule first, then either answers by itself or rebuilds
 * the request for the upstream URL and turns the response into a client reply. Its result tells
 * the server what becomes of the connection: false closes it without a reply. The rule makers at
 * the end keep their state inside the returned function.
 */
#include "tests/support/fault_proxy.h"

#include <atomic>
#include <memory>
#include <set>

#include "core/text_util.h"
#include "net/http.h"

namespace maelstrand::test {
namespace {

// Hop-by-hop and framing headers belong to each connection, not to the request.
bool forwarded_header(const std::string& lower_name) {
    static const std::set<std::string> own = {"host",    "content-length",    "connection",
                                              "expect",  "transfer-encoding", "keep-alive",
                                              "upgrade", "proxy-connection"};
    return own.count(lower_name) == 0;
}

HttpRequest upstream_request(const std::string& upstream_url, const Request& request) {
    HttpRequest out;
    out.method = request.method;
    out.url = upstream_url + request.target;
    for (const auto& [name, value] : request.headers) {
        // The lookup is case-sensitive, so header names must already be in lower case here.
        if (forwarded_header(name))
            out.headers.emplace_back(name, value);
    }
    // A POST or PUT gets a body even when it is empty; other methods get one only when there is
    // something to send.
    if (request.method == "POST" || request.method == "PUT" || !request.body.empty())
        out.body = as_body(request.body);
    out.timeout_seconds = 60;
    return out;
}

std::string client_reply(const HttpResponse& response) {
    std::string extra;
    if (auto type = response.header("Content-Type"))
        extra = "Content-Type: " + *type + "\r\n";
    return reply(static_cast<int>(response.status), response.body_text(), extra);
}

}  // namespace

FaultProxy::FaultProxy(std::string upstream_url, FaultRule rule)
    : upstream_url_(std::move(upstream_url)),
      rule_(std::move(rule)),
      server_([this](ServerConnection& connection, const Request& request) {
          return handle(connection, request);
      }) {}

bool FaultProxy::handle(ServerConnection& connection, const Request& request) {
    Fault fault = rule_(request);
    switch (fault) {
        case Fault::drop:
            return false;
        case Fault::error_500:
            connection.send(reply(500, INJECTED_FAILURE));
            return true;
        case Fault::none:
        case Fault::lose_reply:
            break;
    }
    try {
        HttpResponse response = http_perform_once(upstream_request(upstream_url_, request));
        // Checked only after the upstream call has returned, so the service has already acted on
        // the request whose reply is lost.
        if (fault == Fault::lose_reply)
            return false;
        connection.send(client_reply(response));
        return true;
    } catch (const HttpTransportError&) {
        return false;  // the service is gone: so is the client's connection
    }
}

FaultRule fault_first(std::string method, std::string target_part, int times, Fault fault) {
    // Copies of the returned rule share this counter, and it is atomic because connection threads
    // call the rule concurrently. fetch_sub() yields the value before the subtraction: with
    // `times` 2, matching requests see 2, 1, 0, and the third is forwarded.
    auto left = std::make_shared<std::atomic<int>>(times);
    return [=](const Request& request) {
        if (request.is(method, target_part) && left->fetch_sub(1) > 0)
            return fault;
        return Fault::none;
    };
}

FaultRule first_fault(std::vector<FaultRule> rules) {
    return [rules = std::move(rules)](const Request& request) {
        for (const auto& rule : rules) {
            // Stopping here leaves the counters of later rules untouched: with two fault_first()
            // rules of one fault each, two matching requests are faulted in turn.
            if (Fault fault = rule(request); fault != Fault::none)
                return fault;
        }
        return Fault::none;
    };
}

}  // namespace maelstrand::test
