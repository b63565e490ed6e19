/*
 * Decides whether a relay request may proceed, judging by credentials in its headers: a check
 * returns nothing to admit it, or a 401 with the text to answer. One policy compares a shared key,
 * one verifies a signed token for the requested session, and a third admits a request that
 * satisfies either. The key itself comes from a separate function that may return an empty string,
 * which the key policy's constructor rejects, so test for that before building the policy.
 */
#include "services/relay/access_policy.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/crypto_backend.h"
#include "core/text_util.h"

namespace maelstrand::relay {

namespace {

// Hashing gives both sides of the key comparison the same length, whatever the client sent.
std::string digest(std::string_view text) {
    return to_text(sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

AccessKeyPolicy::AccessKeyPolicy(std::string_view key) {
    if (key.empty())
        throw std::invalid_argument("the relay access key is empty");
    key_digest_ = digest(key);
}

// The session id is ignored: one key opens every session.
std::optional<AccessDenied> AccessKeyPolicy::check(const http::Request& request,
                                                   std::string_view) const {
    auto given = request.header(ACCESS_KEY_HEADER);
    if (given.empty())
        return AccessDenied{401, "Relay access key required"};
    // Constant time, so the delay does not reveal how much of the digest matched.
    if (!constant_time_equal(digest(given), key_digest_)) {
        return AccessDenied{401, "Relay access key rejected"};
    }
    return std::nullopt;
}

TokenAccessPolicy::TokenAccessPolicy(tokens::TokenSigner signer, Clock clock,
                                     std::unique_ptr<account::AccountStore> accounts)
    : signer_(std::move(signer)), clock_(clock), accounts_(std::move(accounts)) {}

std::optional<AccessDenied> TokenAccessPolicy::check(const http::Request& request,
                                                     std::string_view session_id) const {
    auto token = request.header(RELAY_TOKEN_HEADER);
    if (token.empty())
        return AccessDenied{401, "Relay token required"};
    auto checked = signer_.check_relay_token(token, session_id, clock_());
    switch (checked.status) {
        case tokens::TokenCheck::valid:
            // A signature outlives its account, hence the lookup; with a null store it is skipped.
            if (accounts_ && !accounts_->has_account_id(checked.account))
                return AccessDenied{401, "Relay token of a removed account"};
            return std::nullopt;
        case tokens::TokenCheck::wrong_session:
            return AccessDenied{401, "Relay token is for another session"};
        case tokens::TokenCheck::expired:
            return AccessDenied{401, "Relay token expired"};
        case tokens::TokenCheck::malformed:
        case tokens::TokenCheck::bad_signature:
            break;
    }
    // Malformed and forged tokens share this reply, so the client is not told which check failed.
    return AccessDenied{401, "Relay token rejected"};
}

// Neither pointer may be null, since check() dereferences them untested.
TokenOrKeyAccess::TokenOrKeyAccess(std::unique_ptr<TokenAccessPolicy> token,
                                   std::unique_ptr<AccessKeyPolicy> key)
    : token_(std::move(token)), key_(std::move(key)) {}

std::optional<AccessDenied> TokenOrKeyAccess::check(const http::Request& request,
                                                    std::string_view session_id) const {
    bool has_token = !request.header(RELAY_TOKEN_HEADER).empty();
    bool has_key = !request.header(ACCESS_KEY_HEADER).empty();
    if (!has_token && !has_key)
        return AccessDenied{401, "Relay token or access key required"};
    std::optional<AccessDenied> token_refusal;
    if (has_token) {
        // A refused token is not final: an expired one sent with the right key is still admitted
        // below.
        token_refusal = token_->check(request, session_id);
        if (!token_refusal)
            return std::nullopt;
    }
    auto key_refusal = key_->check(request, session_id);
    if (!key_refusal)
        return std::nullopt;
    // With an expired token and a wrong key, the client reads "Relay token expired".
    return has_token ? token_refusal : key_refusal;
}

std::string configured_access_key(const std::string& key_file, const char* env_name) {
    // A named file wins over the environment and must yield a key, whereas an unset variable just
    // gives an empty string.
    if (key_file.empty()) {
        const char* value = std::getenv(env_name);
        return value ? trim_text(value) : std::string();
    }
    std::ifstream in(key_file);
    if (!in)
        throw std::runtime_error("cannot read access key file " + key_file);
    std::string line;
    // Only the first line counts; if it is blank, a key further down is not found and this throws.
    std::getline(in, line);
    auto key = trim_text(line);
    if (key.empty())
        throw std::runtime_error("access key file " + key_file + " holds no key");
    return key;
}

}  // namespace maelstrand::relay
