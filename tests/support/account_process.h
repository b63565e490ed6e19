// Test support: the real account service on an ephemeral loopback port, keeping its accounts,
// token secret and releases in its own temporary folder, and accounts made with its
// `add-account` command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace maelstrand::test {

// The path of the maelstrand-account executable; throws when this build has none.
std::string account_service_binary();

class AccountProcess {
  public:
    explicit AccountProcess(std::vector<std::string> extra_args = {});
    const std::string& url() const { return url_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }
    std::filesystem::path token_secret_file() const { return data_dir() / "relay-token.secret"; }
    std::filesystem::path releases_dir() const { return data_dir() / "releases"; }
    // Runs `add-account NAME` on this service's data folder; returns the printed credential.
    std::string add_account(const std::string& name);
    // Runs `remove-account NAME` on this service's data folder; throws when it fails.
    void remove_account(const std::string& name);
    ChildProcess& process() { return *process_; }

  private:
    TempDir data_;
    std::optional<ChildProcess> process_;
    std::string url_;
};

}  // namespace maelstrand::test
