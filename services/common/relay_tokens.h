// Signed access tokens, issued by the account service and checked by the relay (relay tokens)
// or by the account service itself (contact tokens).
//
//   relay token:   "r2.<session_id>.<account id>.<expires_at>.<mac>"
//   contact token: "c1.<session_id>.<account id>.<expires_at>.<mac>"
//
// Both name the account that issued them, so that a relay that can see the accounts refuses
// the tokens of a removed account at once rather than at their expiry.
//
// <mac> is the base64url HMAC-SHA256, under the shared token secret, of a text that starts with
// a label naming the token kind and then lists the fields, so that no token of one kind can be
// passed off as the other and no field can be moved into another. A token is only ever read
// after its MAC matched, so nothing the holder wrote reaches any other check unverified.
//
// Threading: a TokenSigner is immutable after construction and may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto_backend.h"

namespace maelstrand::tokens {

constexpr std::size_t TOKEN_SECRET_BYTES = 32;
constexpr std::size_t MAX_ACCOUNT_NAME_LENGTH = 64;

// 1 to 64 characters out of A-Z, a-z, 0-9, '-' and '_' (no '.', the token field separator):
// the rule for account names and the account ids that contact tokens bind.
bool is_account_name(std::string_view text);

// The wall clock, in Unix seconds, against which tokens are issued and checked.
std::int64_t unix_seconds_now();

enum class TokenCheck {
    valid,
    malformed,      // not a token of this kind at all
    bad_signature,  // shaped right, but not signed with our secret
    wrong_session,  // a genuine token for another session
    expired,
};

struct ContactClaims {
    std::string session_id;
    std::string account;  // the account's id
    std::int64_t expires_at = 0;
};

struct RelayTokenCheck {
    TokenCheck status = TokenCheck::malformed;
    std::string account;  // the issuing account's id when status is valid
};

struct ContactCheck {
    TokenCheck status = TokenCheck::malformed;
    ContactClaims claims;  // filled when status is valid or expired
};

class TokenSigner {
  public:
    // Throws std::invalid_argument when the secret is shorter than TOKEN_SECRET_BYTES.
    explicit TokenSigner(Bytes secret);

    // Throws std::invalid_argument for a session id or account id outside the rules above.
    std::string issue_relay_token(std::string_view session_id, std::string_view account,
                                  std::int64_t expires_at) const;
    // A token is expired from its expiry second on.
    RelayTokenCheck check_relay_token(std::string_view token, std::string_view session_id,
                                      std::int64_t now) const;

    // Throws std::invalid_argument for a session id or account id outside the rules above.
    std::string issue_contact_token(std::string_view session_id, std::string_view account,
                                    std::int64_t expires_at) const;
    ContactCheck check_contact_token(std::string_view token, std::int64_t now) const;

  private:
    Bytes secret_;
};

}  // namespace maelstrand::tokens
