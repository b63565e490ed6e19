// The relay's settings: command-line flags with their defaults, and the environment variable
// that may carry the access key instead of a file. No secret has a built-in value.
//
// Access modes (also the --help footer): with --token-secret-file every session route demands a
// relay token for its own session; with an access key it demands the key; with both, either
// admits. With neither the relay is open, which it accepts only on a loopback address or with
// --allow-open. /health is always open.
//
// Threading: filled once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "services/relay/relay_service.h"
#include "services/relay/relay_store.h"

namespace CLI {
class App;
}

namespace maelstrand::relay {

inline constexpr const char* ACCESS_KEY_ENV = "MAELSTRAND_RELAY_ACCESS_KEY";

struct RelaySettings {
    std::string listen = "127.0.0.1";
    std::uint16_t port = 8740;
    std::string data_dir;  // empty: default_data_dir()
    std::string store = "sqlite";
    unsigned threads = 2;
    std::int64_t idle_timeout_seconds = 120;
    std::int64_t write_timeout_seconds = 30;
    std::int64_t body_timeout_seconds = 900;
    std::size_t max_connections = 0;  // 0: derived from the descriptor limit
    std::int64_t sweep_interval_seconds = 60;
    RelayLimits limits;
    StoreSettings store_settings;
    std::string access_key_file;
    std::string token_secret_file;
    std::string accounts_file;
    bool allow_open = false;
    RelayIdentity identity;
};

void add_relay_options(CLI::App& app, RelaySettings& settings);

// $XDG_DATA_HOME/maelstrand-relay, else ~/.local/share/maelstrand-relay. Throws
// std::runtime_error when neither variable is set.
std::filesystem::path default_data_dir();

}  // namespace maelstrand::relay
