// `maelstrand code` and `maelstrand invite`: the two commands that print a secret, because the
// user asked for it to pass on.
#include <iostream>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/key_source.h"
#include "cli/outcome.h"
#include "core/crypto.h"
#include "core/invite.h"
#include "core/text_util.h"
#include "net/invite_request.h"
#include "state/config.h"

namespace maelstrand::cli {
namespace {

constexpr const char* ACCOUNT_KEY_VARIABLE = "MAELSTRAND_ACCOUNT_KEY";

// Text that is empty after trimming counts as not given, so a blank option selects the fallback,
// which is returned untrimmed.
std::string or_default(const std::string& given, std::string fallback) {
    std::string text = trim_text(given);
    return text.empty() ? fallback : text;
}

}  // namespace

int run_code() {
    std::cout << generate_pair_code().display() << std::endl;
    return EXIT_OK;
}

int run_invite(const InviteOptions& options) {
    Console console(options.json);
    // Read outside the try block below, so an unreadable key file keeps its own exit code instead
    // of being reported as a failed invite creation. A named but empty file yields an empty
    // credential without a look at the variable.
    std::string credential = read_key(options.account_key_file, ACCOUNT_KEY_VARIABLE);
    if (credential.empty()) {
        throw CliFailure(EXIT_USAGE,
                         "No account credential: put it in a file and give --account-key-file "
                         "FILE, or set MAELSTRAND_ACCOUNT_KEY.");
    }
    std::string api_url = or_default(options.api, default_api_url());
    std::string relay_url = or_default(options.relay, default_relay_url());
    CreatedInvite invite;
    try {
        invite = request_invite(generate_pair_code(), api_url, relay_url, credential);
    } catch (const std::exception& error) {
        // Turns whatever standard exception the request raises into one exit code, with the cause
        // kept in the text.
        throw CliFailure(EXIT_ACCOUNT_FAILED,
                         std::string("Invite creation failed: ") + error.what());
    }
    if (options.json) {
        console.json_line("invite_created",
                          {{"code", invite.code}, {"relay_url", invite.relay_url}});
    } else {
        // Plain output is the bare code on one line, so a script can capture it; the relay address
        // appears in the JSON form alone.
        std::cout << invite.code << std::endl;
    }
    return EXIT_OK;
}

}  // namespace maelstrand::cli
