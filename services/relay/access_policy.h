// AccessPolicy: the one place that decides whether a relay request may touch a session.
//
// The relay asks its policy once per request, after the path's identifiers are checked and
// before any body is read. Policies: OpenAccess (anyone; the default on a loopback address),
// AccessKeyPolicy (the configured key in "X-Maelstrand-Relay-Key"), TokenAccessPolicy (a relay
// token in "X-Maelstrand-Relay-Token", signed by the account service for exactly the session of
// the path and not yet expired, and, when the relay can see the account service's accounts, of
// an account that still exists) and TokenOrKeyAccess (either of the last two admits).
//
// Threading: check() is const and called from every I/O thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/common/accounts.h"
#include "services/common/relay_tokens.h"
#include "services/http/request.h"

namespace maelstrand::relay {

inline constexpr std::string_view ACCESS_KEY_HEADER = "X-Maelstrand-Relay-Key";
inline constexpr std::string_view RELAY_TOKEN_HEADER = "X-Maelstrand-Relay-Token";

struct AccessDenied {
    unsigned status = 401;
    std::string text;
};

class AccessPolicy {
  public:
    virtual ~AccessPolicy() = default;
    // Nothing when the request may go on; otherwise the refusal to send. `session_id` is the
    // checked session id of the request's path.
    virtual std::optional<AccessDenied> check(const http::Request& request,
                                              std::string_view session_id) const = 0;
};

class OpenAccess final : public AccessPolicy {
  public:
    std::optional<AccessDenied> check(const http::Request&, std::string_view) const override {
        return std::nullopt;
    }
};

// Demands the configured key, compared in constant time.
class AccessKeyPolicy final : public AccessPolicy {
  public:
    // Throws std::invalid_argument for an empty key.
    explicit AccessKeyPolicy(std::string_view key);
    std::optional<AccessDenied> check(const http::Request& request,
                                      std::string_view session_id) const override;

  private:
    std::string key_digest_;  // SHA-256 of the key, so the comparison time says nothing of length
};

// Demands a valid relay token for the path's session. The reason for a refusal (missing, not
// ours, another session, expired) is told to the client, never logged with the token.
class TokenAccessPolicy final : public AccessPolicy {
  public:
    using Clock = std::int64_t (*)();
    // With `accounts`, a token of an account that is not (or no longer) in it is refused.
    explicit TokenAccessPolicy(tokens::TokenSigner signer, Clock clock = &tokens::unix_seconds_now,
                               std::unique_ptr<account::AccountStore> accounts = nullptr);
    std::optional<AccessDenied> check(const http::Request& request,
                                      std::string_view session_id) const override;

  private:
    tokens::TokenSigner signer_;
    Clock clock_;
    std::unique_ptr<account::AccountStore> accounts_;
};

// Relay tokens for clients and the access key for the operator's own tools: a request is
// admitted when it carries either a valid token for its session or the key. A refusal names the
// credential the request carried (the token's when it carried both).
class TokenOrKeyAccess final : public AccessPolicy {
  public:
    TokenOrKeyAccess(std::unique_ptr<TokenAccessPolicy> token,
                     std::unique_ptr<AccessKeyPolicy> key);
    std::optional<AccessDenied> check(const http::Request& request,
                                      std::string_view session_id) const override;

  private:
    std::unique_ptr<TokenAccessPolicy> token_;
    std::unique_ptr<AccessKeyPolicy> key_;
};

// The access key the operator configured: the first line of `key_file` when one is named
// (std::runtime_error when it cannot be read or holds no key), else the value of the
// environment variable `env_name`; surrounding blanks removed. Empty when there is none.
std::string configured_access_key(const std::string& key_file, const char* env_name);

}  // namespace maelstrand::relay
