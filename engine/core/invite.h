// Invites: the one line of text that one user passes to the other to start a pairing. It carries
// the pair code and, when the account service issued relay access for it, the relay address and
// token plus what is needed to refresh that access later for a saved contact. A bare pair code is
// an invite too; it leaves the relay fields empty so that the configured relay is used.
//
// Threading: PairInvite is a plain value; the functions are pure and may be called from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"

namespace maelstrand {

// Holds the digit 1, which is outside the base32 alphabet, so that neither a bare pair code nor
// its "MD1-" display form can be mistaken for an invite.
inline constexpr std::string_view INVITE_PREFIX = "QMD1";

struct PairInvite {
    PairCode pair_code{};
    std::string relay_url{};      // empty: use the configured relay
    std::string relay_token{};    // sent with every relay request
    std::string api_url{};        // account service that issued the access; refreshes it
    std::string contact_token{};  // refreshes a saved contact's relay access
    std::optional<std::int64_t> expires_at{};          // Unix seconds; relay access ends
    std::optional<std::int64_t> contact_expires_at{};  // Unix seconds; contact token ends

    bool operator==(const PairInvite&) const = default;
};

// "QMD1-" followed by the base64url of the canonical JSON payload, so the same invite always gives
// the same text. Texts are trimmed; a blank api_url or contact_token and absent expiry times are
// left out of the payload. The inputs are not checked.
std::string create_relay_invite(const PairCode& pair_code, std::string_view relay_url,
                                std::string_view relay_token, std::string_view api_url = {},
                                std::string_view contact_token = {},
                                std::optional<std::int64_t> expires_at = std::nullopt,
                                std::optional<std::int64_t> contact_expires_at = std::nullopt);

// Reads whatever the user pasted: an invite (its prefix in any letter case) or a bare pair code.
// Fails with std::invalid_argument whose text is meant for the user.
PairInvite parse_invite(std::string_view text);

// Reads text that begins with the invite prefix and a hyphen. Fails with std::invalid_argument:
// the body cannot be read, the format is not version 1, the pair code is bad (the pair-code
// parser's own texts) or the relay access is missing.
PairInvite parse_relay_invite(std::string_view text);

}  // namespace maelstrand
