// parse_invite over any text, as a user pastes it: an invite ("QMD1-" and base64url JSON) or a
// bare pair code. It either fails with std::invalid_argument, whose text the user sees, or
// returns an invite; one that names a relay reads back unchanged from the text that
// create_relay_invite writes for it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/invite.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairInvite invite;
    try {
        invite = parse_invite(fuzz::as_text(data, size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (invite.relay_url.empty())
        return 0;  // a bare pair code: there is no invite text to write for it
    std::string text =
        create_relay_invite(invite.pair_code, invite.relay_url, invite.relay_token, invite.api_url,
                            invite.contact_token, invite.expires_at, invite.contact_expires_at);
    fuzz::require(parse_invite(text) == invite, "a written invite reads back unchanged");
    return 0;
}
