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
#include "net/account_client.h"
#include "state/config.h"

namespace maelstrand::cli {
namespace {

constexpr const char* ACCOUNT_KEY_VARIABLE = "MAELSTRAND_ACCOUNT_KEY";

std::string or_default(const std::string& given, std::string fallback) {
    std::string text = trim_text(given);
    return text.empty() ? fallback : text;
}

struct CreatedInvite {
    std::string code;
    std::string relay_url;
};

// The desktop client's invite worker: relay access for a fresh pair code, then the invite text.
CreatedInvite create_invite(const std::string& api_url, const std::string& relay_url,
                            const std::string& credential) {
    PairCode pair_code = generate_pair_code();
    json reply = AccountServiceClient(api_url).create_invite(credential, pair_code.session_id);
    auto relay_token = truthy_member_text(reply, "relay_token");
    if (!relay_token)
        throw AccountServiceError("The account service did not issue a relay token.");
    if (!reply.contains("expires_at"))
        throw AccountServiceError("The account service did not say when the relay access ends.");
    auto expires_at = json_to_int(reply["expires_at"]);
    if (!expires_at) {
        throw AccountServiceError(
            "The account service gave an expiry time that is not a whole number.");
    }
    std::string relay = or_default(member_text_or_empty(reply, "relay_url"), relay_url);
    std::string code = create_relay_invite(
        pair_code, relay, *relay_token, api_url, member_text_or_empty(reply, "contact_token"),
        expires_at, _optional_int(reply.value("contact_expires_at", json())));
    return {code, relay};
}

}  // namespace

int run_code() {
    std::cout << generate_pair_code().display() << std::endl;
    return EXIT_OK;
}

int run_invite(const InviteOptions& options) {
    Console console(options.json);
    std::string credential = read_key(options.account_key_file, ACCOUNT_KEY_VARIABLE);
    std::string api_url = or_default(options.api, default_api_url());
    std::string relay_url = or_default(options.relay, default_relay_url());
    CreatedInvite invite;
    try {
        invite = create_invite(api_url, relay_url, credential);
    } catch (const std::exception& error) {
        throw CliFailure(EXIT_ACCOUNT_FAILED,
                         std::string("Invite creation failed: ") + error.what());
    }
    if (options.json) {
        console.json_line("invite_created",
                          {{"code", invite.code}, {"relay_url", invite.relay_url}});
    } else {
        std::cout << invite.code << std::endl;
    }
    return EXIT_OK;
}

}  // namespace maelstrand::cli
