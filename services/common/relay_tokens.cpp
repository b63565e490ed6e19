/*
 * Builds and verifies dot-separated tokens whose last part is a MAC over a label and the fields.
 * Issuing checks the names, then sign joins prefix, fields and MAC; checking runs open, which
 * splits the token, compares the MAC and hands back the fields, and only then are these
 * interpreted. Both directions share mac_text and the TokenKind constants, so a change to a label,
 * field count or field order invalidates tokens already issued. The secret is the signer's only
 * state.
 */
#include "services/common/relay_tokens.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/crypto.h"

namespace maelstrand::tokens {

namespace {

// Longer than any token we issue; anything beyond is refused before it is hashed.
constexpr std::size_t MAX_TOKEN_LENGTH = 512;

struct TokenKind {
    std::string_view prefix;
    std::string_view label;  // the MAC's domain separation
    std::size_t fields;
};

constexpr TokenKind RELAY_TOKEN{"r2", "maelstrand relay token v2", 3};
constexpr TokenKind CONTACT_TOKEN{"c1", "maelstrand contact token v1", 3};

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Keeps empty parts, so that the caller can count and refuse them: "a..b" gives "a", "" and "b",
// and empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = text.find(separator, start);
        // Without a further separator end is npos, and substr cuts the oversized length down to
        // the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Digits only, no sign; at most 18 of them, so the value always fits.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
    // The largest accepted value is 999999999999999999, below the int64 limit of about 9.22e18, so
    // from_chars cannot overflow.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string mac_text(const Bytes& secret, const TokenKind& kind,
                     const std::vector<std::string_view>& fields) {
    std::string input(kind.label);
    for (auto field : fields) {
        // The line break keeps neighbours apart: "ab", "c" and "a", "bc" give different inputs.
        input += '\n';
        input += field;
    }
    return b64e(hmac_sha256(secret, to_bytes(input)));
}

std::string sign(const Bytes& secret, const TokenKind& kind,
                 const std::vector<std::string_view>& fields) {
    std::string token(kind.prefix);
    for (auto field : fields) {
        token += '.';
        token += field;
    }
    return token + "." + mac_text(secret, kind, fields);
}

// The views are good only while the caller's token text lives, so the checks copy what they return
// into strings.
struct Opened {
    TokenCheck status = TokenCheck::malformed;
    std::vector<std::string_view> fields;  // views into the token
};

// The token's fields once its shape and MAC are right.
Opened open(const Bytes& secret, const TokenKind& kind, std::string_view token) {
    if (token.size() > MAX_TOKEN_LENGTH)
        return {};
    auto parts = split(token, '.');
    // Prefix and MAC surround the fields, so a kind with 3 fields needs exactly 5 parts.
    if (parts.size() != kind.fields + 2 || parts.front() != kind.prefix)
        return {};
    if (std::any_of(parts.begin(), parts.end(), [](auto part) { return part.empty(); }))
        return {};
    std::vector<std::string_view> fields(parts.begin() + 1, parts.end() - 1);
    // The MAC is recomputed and compared as encoded text, so the one in the token is never
    // decoded.
    if (!constant_time_equal(mac_text(secret, kind, fields), parts.back()))
        return {TokenCheck::bad_signature, {}};
    return {TokenCheck::valid, std::move(fields)};
}

}  // namespace

bool is_account_name(std::string_view text) {
    return !text.empty() && text.size() <= MAX_ACCOUNT_NAME_LENGTH &&
           std::all_of(text.begin(), text.end(), is_name_char);
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TokenSigner::TokenSigner(Bytes secret) : secret_(std::move(secret)) {
    // Tests the member, because the parameter has been moved from.
    if (secret_.size() < TOKEN_SECRET_BYTES)
        throw std::invalid_argument("the token secret is shorter than 32 bytes");
}

std::string TokenSigner::issue_relay_token(std::string_view session_id, std::string_view account,
                                           std::int64_t expires_at) const {
    // Names are checked before signing because a '.' inside one would add a part, and open would
    // then refuse the token.
    if (!is_session_id(session_id))
        throw std::invalid_argument("invalid session id");
    if (!is_account_name(account))
        throw std::invalid_argument("invalid account id");
    auto expiry = std::to_string(expires_at);
    return sign(secret_, RELAY_TOKEN, {session_id, account, expiry});
}

RelayTokenCheck TokenSigner::check_relay_token(std::string_view token, std::string_view session_id,
                                               std::int64_t now) const {
    auto opened = open(secret_, RELAY_TOKEN, token);
    if (opened.status != TokenCheck::valid)
        return {opened.status, {}};
    // A valid status means that open counted three fields, so index 2 exists.
    auto expires_at = parse_seconds(opened.fields[2]);
    if (!expires_at)
        return {TokenCheck::malformed, {}};
    // The session is compared before the expiry, so an expired token for another session reports
    // wrong_session.
    if (!constant_time_equal(opened.fields[0], session_id))
        return {TokenCheck::wrong_session, {}};
    // With expiry 1000, a token is valid at second 999 and expired at 1000.
    if (now >= *expires_at)
        return {TokenCheck::expired, {}};
    return {TokenCheck::valid, std::string(opened.fields[1])};
}

std::string TokenSigner::issue_contact_token(std::string_view session_id, std::string_view account,
                                             std::int64_t expires_at) const {
    if (!is_session_id(session_id))
        throw std::invalid_argument("invalid session id");
    if (!is_account_name(account))
        throw std::invalid_argument("invalid account id");
    auto expiry = std::to_string(expires_at);
    return sign(secret_, CONTACT_TOKEN, {session_id, account, expiry});
}

ContactCheck TokenSigner::check_contact_token(std::string_view token, std::int64_t now) const {
    auto opened = open(secret_, CONTACT_TOKEN, token);
    if (opened.status != TokenCheck::valid)
        return {opened.status, {}};
    auto expires_at = parse_seconds(opened.fields[2]);
    if (!expires_at)
        return {TokenCheck::malformed, {}};
    // The claims are built before the expiry test, so an expired token still tells the caller its
    // session and account; a wrong shape or MAC leaves them empty.
    ContactClaims claims{std::string(opened.fields[0]), std::string(opened.fields[1]), *expires_at};
    return {now >= *expires_at ? TokenCheck::expired : TokenCheck::valid, std::move(claims)};
}

}  // namespace maelstrand::tokens
