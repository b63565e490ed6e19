/*
 * Builds a small cluster on loopback and tells from the nodes' logs which node served which
 * session. The order of the start matters: the relay nodes and the account service come first
 * because their ports go into the nginx configuration, then a script writes that configuration,
 * then nginx starts, and the constructor returns once a health request through it succeeds.
 */
#include "tests/support/cluster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "net/relay_client.h"
#include "tests/support/net.h"

namespace maelstrand::test {

namespace {

// Whether something answers HTTP on `url`'s /health within the bound.
bool answers(const std::string& url, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // The bound is checked before each attempt, so the last attempt may run past it.
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            RelayClient client(url, 2.0);
            client.health();
            return true;
        } catch (const std::exception&) {
            // not up yet: nginx opens its port shortly after it started
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace

std::string nginx_binary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        // Only these two paths are tried, not PATH, and the file must be executable by the current
        // user.
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return "";
}

RelayCluster::RelayCluster(int nodes, std::vector<std::string> relay_args) {
    std::string list;
    for (int i = 0; i < nodes; ++i) {
        // Each node gets its own copy of the shared arguments, followed by its own name.
        auto args = relay_args;
        args.insert(args.end(), {"--node-name", node_name(i)});
        nodes_.push_back(std::make_unique<RelayProcess>(std::move(args)));
        list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") +
                std::to_string(nodes_.back()->port());
    }
    int port = free_loopback_port();
    int account_port = free_loopback_port();
    auto dir = nginx_dir_.path().string();
    ChildProcess writer({"/bin/bash", MAELSTRAND_CLUSTER_SCRIPT, "nginx-config", dir,
                         std::to_string(port), std::to_string(account_port), list,
                         account_.url().substr(account_.url().rfind('/') + 1)});
    auto status = writer.wait(std::chrono::seconds(20));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("the nginx configuration was not written: " +
                                 writer.stderr_text());
    // "daemon off;" keeps nginx from detaching, so the process held here is the one that stop
    // later signals.
    nginx_.emplace(std::vector<std::string>{nginx_binary(), "-p", dir, "-c", dir + "/nginx.conf",
                                            "-g", "daemon off;"});
    url_ = "http://127.0.0.1:" + std::to_string(port);
    account_url_ = "http://127.0.0.1:" + std::to_string(account_port);
    if (!answers(url_, std::chrono::seconds(20)))
        throw std::runtime_error("nginx did not start: " + nginx_->stderr_text());
}

RelayCluster::~RelayCluster() {
    // SIGQUIT asks nginx for a graceful shutdown. It happens before the members are destroyed, so
    // the nodes and the configuration folder still exist while nginx winds down.
    if (nginx_)
        nginx_->stop(SIGQUIT);
}

std::vector<std::string> RelayCluster::sessions_of(int index) {
    static const std::regex session_path(" /v1/sessions/([A-Z2-7]{10})/");
    // The regex matches point into this string, so it has to outlive the loop.
    std::string log = node(index).process().stderr_text();
    // The set drops repeated requests of one session and returns the ids sorted.
    std::set<std::string> seen;
    for (std::sregex_iterator it(log.begin(), log.end(), session_path), end; it != end; ++it)
        seen.insert((*it)[1]);
    return {seen.begin(), seen.end()};
}

std::optional<int> RelayCluster::node_of(const std::string& session_id) {
    // When several nodes have served the session, the lowest index is returned.
    for (int i = 0; i < node_count(); ++i) {
        if (has_seen(i, session_id))
            return i;
    }
    return std::nullopt;
}

}  // namespace maelstrand::test

namespace maelstrand::test {

bool RelayCluster::has_seen(int index, const std::string& session_id) {
    // The slashes on both sides make the id match whole: "ABC" is not found in
    // "/v1/sessions/ABCD/".
    return node(index).process().stderr_text().find("/v1/sessions/" + session_id + "/") !=
           std::string::npos;
}

}  // namespace maelstrand::test
