// Test support: a fault-injecting HTTP proxy on a loopback port in front of a real service.
//
// Every request is passed to the upstream service and its reply passed back, unless the rule
// picks a fault for it: the connection dropped without a reply, or an error reply that never
// reaches the service. So a test sees the real relay's behaviour everywhere except where it
// injects a failure.
//
// Threading: the rule is called from the proxy's connection threads, several at once; it must
// guard its own state. Each request goes upstream on a connection of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scripted_server.h"

namespace maelstrand::test {

enum class Fault {
    none,        // forward the request
    drop,        // read the request, close the connection without a reply
    error_500,   // answer "500 injected failure" without forwarding
    lose_reply,  // forward the request, then close the connection without the service's reply
};

using FaultRule = std::function<Fault(const Request&)>;

class FaultProxy {
  public:
    FaultProxy(std::string upstream_url, FaultRule rule);
    std::string url() const { return server_.url(); }
    // Requests the proxy received (faulted ones included) that match (method, target part).
    int count(std::string_view method, std::string_view target_part) const {
        return server_.count(method, target_part);
    }

  private:
    bool handle(ServerConnection& connection, const Request& request);

    std::string upstream_url_;
    FaultRule rule_;
    ScriptedServer server_;  // last: its threads use the members above
};

inline constexpr std::string_view INJECTED_FAILURE = "injected failure";

// A rule that faults the first `times` requests matching (method, target part) and forwards
// everything else.
FaultRule fault_first(std::string method, std::string target_part, int times, Fault fault);

// The first fault any of `rules` picks, tried in order; a rule is only asked while the ones
// before it forward the request.
FaultRule first_fault(std::vector<FaultRule> rules);

}  // namespace maelstrand::test
