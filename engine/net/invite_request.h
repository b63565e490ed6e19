// Invite creation: relay access from the account service for a fresh pair code, written as the
// invite text that the user passes on. The desktop client's invite worker and the command-line
// client's `invite` command both make their invites here.
//
// Threading: no state; call it on a worker thread (it waits on the network).
#pragma once

#include <string>

#include "core/crypto.h"

namespace maelstrand {

struct CreatedInvite {
    std::string code;       // the invite text
    std::string relay_url;  // the relay the invite names
};

// Asks the account service at `api_url` for relay access to the pair code's session, with the
// account credential. The invite names the service's relay when it gives one, else `relay_url`
// (trimmed). Fails with AccountServiceError: the service's own failures, a reply without a relay
// token or without an expiry, or an expiry that is not a whole number.
CreatedInvite request_invite(const PairCode& pair_code, const std::string& api_url,
                             const std::string& relay_url, const std::string& account_credential);

}  // namespace maelstrand
