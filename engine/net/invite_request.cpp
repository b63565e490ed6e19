/*
 * Turns one account service reply into an invite: the fields the invite cannot do without are
 * checked first, then the relay is chosen, and only then is the text built.
 */
#include "net/invite_request.h"

#include "core/invite.h"
#include "core/json_util.h"
#include "core/text_util.h"
#include "net/account_client.h"

namespace maelstrand {

CreatedInvite request_invite(const PairCode& pair_code, const std::string& api_url,
                             const std::string& relay_url, const std::string& account_credential) {
    json reply =
        AccountServiceClient(api_url).create_invite(account_credential, pair_code.session_id);
    auto relay_token = truthy_member_text(reply, "relay_token");
    if (!relay_token)
        throw AccountServiceError("The account service did not issue a relay token.");
    // Must precede the lookup below: operator[] on a mutable json object inserts null for an
    // absent key. It also proves the reply is an object, which value() further down needs or it
    // throws.
    if (!reply.contains("expires_at"))
        throw AccountServiceError("The account service did not say when the relay access ends.");
    auto expires_at = json_to_int(reply["expires_at"]);
    if (!expires_at) {
        throw AccountServiceError(
            "The account service gave an expiry time that is not a whole number.");
    }
    // Trimming comes before the empty test, so a reply of only spaces also falls back to the
    // caller's relay.
    std::string relay = trim_text(member_text_or_empty(reply, "relay_url"));
    if (relay.empty())
        relay = trim_text(relay_url);
    std::string code = create_relay_invite(
        pair_code, relay, *relay_token, api_url, member_text_or_empty(reply, "contact_token"),
        expires_at, _optional_int(reply.value("contact_expires_at", json())));
    return {code, relay};
}

}  // namespace maelstrand
