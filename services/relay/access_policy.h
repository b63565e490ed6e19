// AccessPolicy: the one place that decides whether a relay request may touch a session.
//
// The relay asks its policy once per request, after the path's identifiers are checked and
// before any body is read. Policies: OpenAccess (anyone; the default on a loopback address) and
// AccessKeyPolicy (the configured key in "X-Maelstrand-Relay-Key"). A policy for relay tokens
// ("X-Maelstrand-Relay-Token", signed by the account service for one session id and an expiry)
// belongs beside these, as another implementation that may be combined with the key policy.
//
// Threading: check() is const and called from every I/O thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The access key the operator configured: the first line of `key_file` when one is named
// (std::runtime_error when it cannot be read or holds no key), else the value of the
// environment variable `env_name`; surrounding blanks removed. Empty when there is none.
std::string configured_access_key(const std::string& key_file, const char* env_name);

}  // namespace maelstrand::relay
