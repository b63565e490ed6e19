/*
 * Binds the command-line flags to the fields of AccountSettings and works out the paths that empty
 * fields leave open. add_account_options must run before the command line is parsed, and the path
 * functions after it, since they read the parsed values. The token secret and the releases can be
 * moved out of the data folder one by one; the accounts file always lies inside it.
 */
#include "services/account/settings.h"

#include <CLI/CLI.hpp>

#include "net/http.h"
#include "services/common/data_dir.h"

namespace maelstrand::account {

namespace {

namespace fs = std::filesystem;

// CLI11 takes an empty result as success and any other text as the error message. The check runs
// on values given by the user, so the empty default of --public-url does not trip it.
const CLI::Validator HTTP_URL(
    [](std::string& value) {
        return parse_http_url(value) ? std::string() : "not an http or https address: " + value;
    },
    "URL");

}  // namespace

// The options keep references to the fields of `s`, which must stay alive until parsing is done.
void add_account_options(CLI::App& app, AccountSettings& s) {
    // capture_default_str copies the field's present value into the help text, so it must run
    // while the field still holds its default.
    app.add_option("--listen", s.listen, "Address to listen on")->capture_default_str();
    app.add_option("--port", s.port, "TCP port (0 picks a free one)")->capture_default_str();
    // The default depends on the environment and the field is empty here, so the help text spells
    // it out instead of capturing it.
    app.add_option("--data-dir", s.data_dir,
                   "Folder for the accounts, the token secret and the releases (default: "
                   "$XDG_DATA_HOME/maelstrand-account or ~/.local/share/maelstrand-account)");
    app.add_option("--relay-url", s.relay_url, "The relay address handed out with relay tokens")
        ->capture_default_str()
        ->check(HTTP_URL);
    app.add_option("--public-url", s.public_url,
                   "This service's address as clients reach it, for absolute download addresses "
                   "(default: the bound address)")
        ->check(HTTP_URL);
    app.add_option("--relay-token-ttl", s.relay_token_ttl_seconds,
                   "Seconds a relay token stays valid")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--contact-token-ttl", s.contact_token_ttl_seconds,
                   "Seconds a contact token stays valid")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--releases-dir", s.releases_dir,
                   "Folder of published releases, laid out as PLATFORM/VERSION/client[.ext] and "
                   "an optional PLATFORM/VERSION/installer[.ext] (default: DATA_DIR/releases)");
    app.add_option("--token-secret-file", s.token_secret_file,
                   "File of the secret that signs tokens, created at the first start when "
                   "missing; give the relay the same file (default: DATA_DIR/relay-token.secret)");
    // Both ends are allowed; zero is refused, as it would leave no thread to do the work.
    app.add_option("--threads", s.threads, "I/O threads")
        ->capture_default_str()
        ->check(CLI::Range(1u, 256u));
    app.add_option("--idle-timeout", s.idle_timeout_seconds,
                   "Seconds a connection may wait for its peer")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
}

fs::path default_data_dir() {
    return files::default_service_data_dir("maelstrand-account");
}

// The environment is consulted only when no folder was given, so --data-dir works even where HOME
// is unset and default_data_dir() would throw.
fs::path data_dir_of(const AccountSettings& settings) {
    return settings.data_dir.empty() ? default_data_dir() : fs::path(settings.data_dir);
}

fs::path accounts_file(const fs::path& data_dir) {
    return data_dir / "accounts.json";
}

// A path given by flag is used as it stands: a relative one counts from the working directory, not
// from the data folder.
fs::path token_secret_file(const AccountSettings& settings, const fs::path& data_dir) {
    return settings.token_secret_file.empty() ? data_dir / "relay-token.secret"
                                              : fs::path(settings.token_secret_file);
}

fs::path releases_dir(const AccountSettings& settings, const fs::path& data_dir) {
    return settings.releases_dir.empty() ? data_dir / "releases" : fs::path(settings.releases_dir);
}

}  // namespace maelstrand::account
