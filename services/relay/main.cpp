// maelstrand-relay: the store-and-forward relay service. Prints one line,
// "maelstrand-relay listening on http://HOST:PORT", once it accepts connections; logs to
// standard error; ends with status 0 after SIGINT or SIGTERM.
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "services/common/data_dir.h"
#include "services/common/secret_file.h"
#include "services/http/log.h"
#include "services/http/server.h"
#include "services/relay/access_policy.h"
#include "services/relay/cleanup.h"
#include "services/relay/relay_service.h"
#include "services/relay/settings.h"

namespace fs = std::filesystem;
using namespace maelstrand;
using namespace maelstrand::relay;

namespace {

// Creates the data folder; uploads left half-done by an earlier run are dropped.
fs::path prepare_data_dir(const RelaySettings& settings) {
    fs::path dir = settings.data_dir.empty() ? default_data_dir() : fs::path(settings.data_dir);
    files::create_private_dir(dir);
    // A missing tmp/ is no error for remove_all, so a first run passes here too; the folder is
    // then made anew and starts empty.
    fs::remove_all(dir / "tmp");
    fs::create_directory(dir / "tmp");
    return dir;
}

// Where bodies on their way in are written: the data folder's tmp/ for the embedded store (the
// same file system as the chunks, so a rename keeps them), a private folder under the system's
// temporary folder for the memory store, which keeps nothing of its own on disk and removes the
// folder when it stops.
class UploadFolder {
  public:
    // For any store other than "memory" the folder lies inside the data folder and stays after a
    // stop. Only the memory branch makes a folder that this object owns.
    explicit UploadFolder(const RelaySettings& settings) {
        if (settings.store != "memory") {
            data_dir_ = prepare_data_dir(settings);
            path_ = data_dir_ / "tmp";
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "maelstrand-relay-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the string must be writable, and after
        // success it holds the real path.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a folder under " + pattern);
        path_ = pattern;
        // Set only once the folder exists. The destructor relies on it to leave a data folder's
        // tmp/ alone.
        owned_ = true;
    }
    ~UploadFolder() {
        if (!owned_)
            return;
        // The overload with an error code reports a failed removal without throwing, as an
        // exception must not leave a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    UploadFolder(const UploadFolder&) = delete;
    UploadFolder& operator=(const UploadFolder&) = delete;

    const fs::path& path() const { return path_; }
    // Empty for the memory store; run_relay picks the wording of its log line by that.
    const fs::path& data_dir() const { return data_dir_; }

  private:
    fs::path data_dir_;
    fs::path path_;
    bool owned_ = false;
};

// Returns null when no token secret file is configured, which choose_access_policy takes as "no
// token check". Without an accounts file the policy gets a null account store, so tokens are then
// judged without looking up their account.
std::unique_ptr<TokenAccessPolicy> token_policy(const RelaySettings& settings) {
    if (settings.token_secret_file.empty())
        return nullptr;
    std::unique_ptr<account::AccountStore> accounts;
    if (!settings.accounts_file.empty())
        accounts = std::make_unique<account::AccountStore>(settings.accounts_file);
    return std::make_unique<TokenAccessPolicy>(
        tokens::TokenSigner(tokens::load_secret_file(settings.token_secret_file)),
        &tokens::unix_seconds_now, std::move(accounts));
}

// Returns null when no key is configured. The empty case must be caught here, because the
// AccessKeyPolicy constructor throws for an empty key.
std::unique_ptr<AccessKeyPolicy> key_policy(const RelaySettings& settings) {
    auto key = configured_access_key(settings.access_key_file, ACCESS_KEY_ENV);
    if (key.empty())
        return nullptr;
    return std::make_unique<AccessKeyPolicy>(key);
}

// Configured credentials come before the address: with a key set, even a loopback address demands
// it. Open access is reached only with neither credential, and then needs a loopback address or
// allow_open. Otherwise the exception ends the start-up before anything listens.
std::unique_ptr<AccessPolicy> choose_access_policy(const RelaySettings& settings,
                                                   const http::ListenAddress& address) {
    auto token = token_policy(settings);
    auto key = key_policy(settings);
    if (token && key) {
        http::log_line("access: a relay token or the relay access key is required");
        return std::make_unique<TokenOrKeyAccess>(std::move(token), std::move(key));
    }
    if (token) {
        http::log_line("access: a relay token is required");
        return token;
    }
    if (key) {
        http::log_line("access: the relay access key is required");
        return key;
    }
    if (address.loopback) {
        http::log_line("access: open (loopback address)");
        return std::make_unique<OpenAccess>();
    }
    if (settings.allow_open) {
        http::log_line("warning: serving " + address.host + " without an access key");
        return std::make_unique<OpenAccess>();
    }
    throw std::runtime_error("refusing to serve the non-loopback address " + address.host +
                             " without access checks: give --token-secret-file FILE, "
                             "--access-key-file FILE or set " +
                             ACCESS_KEY_ENV + ", or pass --allow-open");
}

// Must test for "memory" just as UploadFolder does: the data folder handed in here is empty for
// that store, and the SQLite store needs a real one.
std::unique_ptr<RelayStore> open_store(const RelaySettings& settings, const fs::path& data_dir) {
    if (settings.store == "memory")
        return make_memory_store(settings.store_settings);
    return make_sqlite_store(settings.store_settings, data_dir);
}

// The order of the locals matters, because they are destroyed in reverse. The service keeps
// references to the store and the policy, and the router's handlers point to the service, so these
// outlive the server. The upload folder is made first and goes last, after everything that writes
// to it.
int run_relay(const RelaySettings& settings) {
    UploadFolder uploads(settings);
    auto address = http::resolve_listen_address(settings.listen);
    auto access = choose_access_policy(settings, address);
    auto store = open_store(settings, uploads.data_dir());
    http::log_line("store: " + settings.store + ", " +
                   (uploads.data_dir().empty() ? "uploads in " + uploads.path().string()
                                               : "data folder " + uploads.data_dir().string()));
    RelayService service(*store, *access, settings.limits, settings.identity);
    http::Router router;
    service.add_routes(router);

    http::ServerOptions options;
    options.listen_address = address.host;
    options.port = settings.port;
    options.threads = settings.threads;
    options.idle_timeout = std::chrono::seconds(settings.idle_timeout_seconds);
    options.write_timeout = std::chrono::seconds(settings.write_timeout_seconds);
    options.body_timeout = std::chrono::seconds(settings.body_timeout_seconds);
    options.max_connections = settings.max_connections;
    options.upload_dir = uploads.path();
    http::HttpServer server(options, std::move(router));
    http::raise_descriptor_limit();
    server.listen();
    // Declared after the store and the server, so it is destroyed first: its thread has been
    // joined before the store goes away. Starting it after listen() also means that a failed
    // listen leaves no sweep running.
    CleanupTimer cleanup(*store, std::chrono::seconds(settings.sweep_interval_seconds), unix_now);
    // std::endl flushes, so a parent process reading this line through a pipe sees it at once and
    // not when a buffer fills.
    std::cout << "maelstrand-relay listening on " << server.url() << std::endl;
    server.run();
    http::log_line("maelstrand-relay stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that went away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    RelaySettings settings;
    CLI::App app{"maelstrand-relay: store-and-forward relay for Maelstrand Transfer"};
    add_relay_options(app, settings);
    // On a bad option or a request for help, this macro returns from main itself with CLI11's exit
    // code; the code below runs only with parsed settings.
    CLI11_PARSE(app, argc, argv);
    // Start-up failures, such as a refused address or an unusable key file, arrive here as
    // exceptions and become one line on standard error and status 1.
    try {
        return run_relay(settings);
    } catch (const std::exception& e) {
        std::cerr << "maelstrand-relay: " << e.what() << std::endl;
        return 1;
    }
}
