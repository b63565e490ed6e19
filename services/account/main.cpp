// maelstrand-account: the account service. Prints one line,
// "maelstrand-account listening on http://HOST:PORT", once it accepts connections; logs to
// standard error (never a credential, token or secret); ends with status 0 after SIGINT or
// SIGTERM. `maelstrand-account add-account NAME` creates an account instead and prints its
// credential, once, on standard output; `remove-account NAME` removes one.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "services/account/account_service.h"
#include "services/account/releases.h"
#include "services/account/settings.h"
#include "services/common/accounts.h"
#include "services/common/data_dir.h"
#include "services/common/secret_file.h"
#include "services/http/log.h"
#include "services/http/server.h"

namespace fs = std::filesystem;
using namespace maelstrand;
using namespace maelstrand::account;

namespace {

constexpr const char* HELP_FOOTER =
    "Accounts: `maelstrand-account add-account NAME` creates an account and prints its "
    "credential once; only its SHA-256 is kept, in DATA_DIR/accounts.json. Clients send it as "
    "\"Authorization: Bearer CREDENTIAL\" to POST /v1/invites. `remove-account NAME` removes "
    "one. Run the relay with --token-secret-file naming this service's token secret file so "
    "that it accepts the relay tokens issued here, and with --accounts-file naming "
    "DATA_DIR/accounts.json so that it refuses those of removed accounts at once. Serve a "
    "non-loopback address only behind a TLS proxy: credentials and "
    "tokens travel in the requests.";

// The serving mode and both account commands come through here, so the folder exists before a lock
// file, the accounts file or the token secret is opened in it.
fs::path prepare_data_dir(const AccountSettings& settings) {
    auto dir = data_dir_of(settings);
    files::create_private_dir(dir);
    return dir;
}

int remove_account(const AccountSettings& settings, const std::string& name) {
    auto dir = prepare_data_dir(settings);
    // This works on the file alone and sends no signal to a running service. That service sees the
    // changed file at its next account lookup.
    AccountStore(accounts_file(dir)).remove_account(name);
    std::cerr << "Removed the account " << name
              << ". Its credential, contact tokens and (on relays given --accounts-file) relay "
                 "tokens no longer work."
              << std::endl;
    return 0;
}

int add_account(const AccountSettings& settings, const std::string& name) {
    auto dir = prepare_data_dir(settings);
    // Opening the store parses the existing file, so a broken accounts file throws here, before a
    // credential is made.
    AccountStore accounts(accounts_file(dir));
    auto credential = accounts.add_account(name);
    // The explanation goes to standard error and the credential alone to standard output, so
    // `add-account NAME > file` captures nothing but the credential.
    std::cerr << "Created the account " << name
              << ". Its credential follows; it is shown only this once." << std::endl;
    std::cout << credential << std::endl;
    return 0;
}

// Picks the base of absolute download addresses: the configured one if given, else the bound one.
// Call it after listen(), because with --port 0 the system chooses the port when the socket is
// bound.
std::string public_url(const AccountSettings& settings, const http::HttpServer& server,
                       const http::ListenAddress& address) {
    if (!settings.public_url.empty())
        return settings.public_url;
    // A wildcard address accepts connections on all interfaces but names no host that a remote
    // client could connect to. The service still starts and falls back to that address.
    if (address.host == "0.0.0.0" || address.host == "::") {
        http::log_line("warning: download addresses name " + server.url() +
                       "; give --public-url with the address clients reach");
    }
    return server.url();
}

int run_service(const AccountSettings& settings) {
    auto data_dir = prepare_data_dir(settings);
    auto secret_path = token_secret_file(settings, data_dir);
    // The secret is loaded or created before the port opens, so a failure here ends the start
    // without a client ever connecting.
    tokens::TokenSigner signer(tokens::load_or_create_secret_file(secret_path));
    AccountStore accounts(accounts_file(data_dir));
    ReleaseCatalog releases(releases_dir(settings, data_dir));
    http::log_line("accounts: " + std::to_string(accounts.size()) + " in " +
                   accounts.file().string() + "; token secret in " + secret_path.string() +
                   "; releases in " + releases.root().string());

    // The values are matched to the fields by position, and the two lifetimes stand side by side:
    // keep relay before contact.
    AccessSettings access{settings.relay_url, settings.relay_token_ttl_seconds,
                          settings.contact_token_ttl_seconds};
    // Locals are destroyed in reverse order, so the server, which takes over the routes, goes
    // before the service, and the service before the stores and the signer passed to it. Keep this
    // order of declarations.
    AccountService service(accounts, signer, releases, access);
    http::Router router;
    service.add_routes(router);

    auto address = http::resolve_listen_address(settings.listen);
    http::ServerOptions options;
    options.listen_address = address.host;
    options.port = settings.port;
    options.threads = settings.threads;
    options.idle_timeout = std::chrono::seconds(settings.idle_timeout_seconds);
    // The router is moved into the server, so all routes must have been added by now.
    http::HttpServer server(options, std::move(router));
    http::raise_descriptor_limit();
    server.listen();
    // This stands between listen() and run(): the port is known by then, and the serving loop has
    // not been entered.
    service.set_public_url(public_url(settings, server, address));
    // std::endl flushes, so a parent process that waits for this line on a pipe gets it at once.
    std::cout << "maelstrand-account listening on " << server.url() << std::endl;
    server.run();
    http::log_line("maelstrand-account stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that went away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    AccountSettings settings;
    CLI::App app{"maelstrand-account: account service for Maelstrand Transfer"};
    app.footer(HELP_FOOTER);
    // The options write straight into `settings`, so it is declared before the app and keeps its
    // defaults for flags not given.
    add_account_options(app, settings);
    std::string new_account;
    auto* add = app.add_subcommand("add-account", "Create an account and print its credential");
    add->add_option("name", new_account, "Account name: 1 to 64 of A-Z a-z 0-9 - _")->required();
    // Options the subcommand does not know are passed up to the app, so `add-account NAME
    // --data-dir DIR` works as well as the flag placed first.
    add->fallthrough();
    std::string old_account;
    auto* remove = app.add_subcommand("remove-account", "Remove an account and all it issued");
    remove->add_option("name", old_account, "Account name")->required();
    remove->fallthrough();
    // On a usage error or --help this macro prints the text and returns from main with the
    // parser's status, so nothing below runs.
    CLI11_PARSE(app, argc, argv);
    try {
        // A subcommand tests as true when it was on the command line; with none, the program
        // serves.
        if (*add)
            return add_account(settings, new_account);
        if (*remove)
            return remove_account(settings, old_account);
        return run_service(settings);
    } catch (const std::exception& e) {
        // Expected failures such as a duplicate account name also arrive here as exceptions and
        // end with status 1.
        std::cerr << "maelstrand-account: " << e.what() << std::endl;
        return 1;
    }
}
