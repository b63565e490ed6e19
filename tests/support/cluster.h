// Test support: relay nodes behind nginx on loopback, configured by the shipped nginx file
// through the cluster script's nginx-config form, as an operator's cluster would be.
//
// The nodes are real relay processes, each with its own store and node name "relay-1",
// "relay-2", ...; nginx runs in the foreground as a child of the test, with its configuration,
// pid file and logs in a temporary folder. Everything is ended by its id on destruction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/account_process.h"
#include "tests/support/process.h"

namespace maelstrand::test {

// The nginx executable, or empty when nginx is not installed.
std::string nginx_binary();

class RelayCluster {
  public:
    explicit RelayCluster(int nodes = 3, std::vector<std::string> relay_args = {});
    ~RelayCluster();
    RelayCluster(const RelayCluster&) = delete;
    RelayCluster& operator=(const RelayCluster&) = delete;

    // nginx's relay address.
    const std::string& url() const { return url_; }
    // nginx's account service address (one account node behind it).
    const std::string& account_url() const { return account_url_; }
    RelayProcess& node(int index) { return *nodes_.at(static_cast<std::size_t>(index)); }
    int node_count() const { return static_cast<int>(nodes_.size()); }
    static std::string node_name(int index) { return "relay-" + std::to_string(index + 1); }
    // The index of the node whose request log shows requests of `session_id`, if any.
    std::optional<int> node_of(const std::string& session_id);
    // Whether node `index` (since it was last started) served requests of `session_id`.
    bool has_seen(int index, const std::string& session_id);
    // The distinct sessions whose requests reached node `index`.
    std::vector<std::string> sessions_of(int index);

  private:
    std::vector<std::unique_ptr<RelayProcess>> nodes_;
    AccountProcess account_;
    TempDir nginx_dir_;
    std::optional<ChildProcess> nginx_;
    std::string url_;
    std::string account_url_;
};

}  // namespace maelstrand::test
