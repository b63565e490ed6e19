// The account service's settings: command-line flags and their defaults. No secret has a
// built-in value: the token secret is generated into the data folder at the first start, and
// account credentials exist only once `add-account` made them.
//
// Threading: filled once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace CLI {
class App;
}

namespace maelstrand::account {

struct AccountSettings {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 8741;
    std::string data_dir;  // empty: default_data_dir()
    std::string relay_url = "http://127.0.0.1:8740";
    std::string public_url;  // empty: the bound address
    std::int64_t relay_token_ttl_seconds = 24 * 3600;
    std::int64_t contact_token_ttl_seconds = 90 * 24 * 3600;
    std::string releases_dir;       // empty: <data dir>/releases
    std::string token_secret_file;  // empty: <data dir>/relay-token.secret
    unsigned threads = 2;
    std::int64_t idle_timeout_seconds = 120;
};

void add_account_options(CLI::App& app, AccountSettings& settings);

// $XDG_DATA_HOME/maelstrand-account, else ~/.local/share/maelstrand-account.
std::filesystem::path default_data_dir();

std::filesystem::path data_dir_of(const AccountSettings& settings);
std::filesystem::path accounts_file(const std::filesystem::path& data_dir);
std::filesystem::path token_secret_file(const AccountSettings& settings,
                                        const std::filesystem::path& data_dir);
std::filesystem::path releases_dir(const AccountSettings& settings,
                                   const std::filesystem::path& data_dir);

}  // namespace maelstrand::account
