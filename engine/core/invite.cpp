/*
 * Turns relay access and a pair code into one line of pasteable text, and back. Writing builds a
 * JSON object, makes it canonical and encodes it behind the prefix. Reading decides by the prefix
 * whether the text is a full invite or a bare pair code, then undoes those steps and checks the
 * version before it reads the other members.
 */
#include "core/invite.h"

#include <stdexcept>

#include "core/text_util.h"

namespace maelstrand {
namespace {

constexpr const char* NOT_READABLE =
    "This invite could not be read. Paste the full invite that begins with QMD1.";
constexpr const char* UNSUPPORTED_FORMAT = "This invite has an unsupported format.";
constexpr const char* MISSING_RELAY_ACCESS = "This invite lacks the relay access details.";

// Whatever fails in here, from the base64 to the JSON syntax, reaches the user as the same
// message, since the inner texts would mean nothing to them.
json decode_payload(std::string_view body) {
    try {
        std::string text = to_text(b64d(body));
        // Must come before json::parse: the scan uses no recursion, so deeply nested input is
        // refused before a deep value is built.
        if (json_nests_deeper_than(text, MAX_JSON_DEPTH))
            throw std::invalid_argument("nested too deeply");
        return json::parse(require_utf8(text));
    } catch (const std::exception&) {
        throw std::invalid_argument(NOT_READABLE);
    }
}

bool is_version_one(const json& payload) {
    auto it = payload.find("v");
    // The library compares numbers by value, so 1 and 1.0 both pass, while the text "1" and true
    // fail is_number().
    return it != payload.end() && it->is_number() && *it == 1;
}

// An expiry time: absent when missing or null, otherwise a whole number or a failure.
std::optional<std::int64_t> read_expiry(const json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return std::nullopt;
    // The conversion is lenient: 1700.9 becomes 1700 and the text "1700" is accepted, but an empty
    // text or a list throws.
    auto value = json_to_int(*it);
    if (!value) {
        throw std::invalid_argument(std::string("The invite's ") + key + " is not a whole number.");
    }
    return value;
}

}  // namespace

std::string create_relay_invite(const PairCode& pair_code, std::string_view relay_url,
                                std::string_view relay_token, std::string_view api_url,
                                std::string_view contact_token,
                                std::optional<std::int64_t> expires_at,
                                std::optional<std::int64_t> contact_expires_at) {
    json payload = {{"v", 1},
                    {"pair", pair_code.display()},
                    {"relay_url", trim_text(relay_url)},
                    {"relay_token", trim_text(relay_token)}};
    if (auto api = trim_text(api_url); !api.empty())
        payload["api_url"] = api;
    if (auto token = trim_text(contact_token); !token.empty())
        payload["contact_token"] = token;
    if (expires_at)
        payload["expires_at"] = *expires_at;
    if (contact_expires_at)
        payload["contact_expires_at"] = *contact_expires_at;
    return std::string(INVITE_PREFIX) + "-" + b64e(to_bytes(canonical_json(payload)));
}

PairInvite parse_invite(std::string_view text) {
    std::string trimmed = trim_text(text);
    // The hyphen is part of the test, so the prefix alone goes to the pair-code parser.
    if (starts_with_ignoring_case(trimmed, std::string(INVITE_PREFIX) + "-")) {
        return parse_relay_invite(trimmed);
    }
    PairInvite invite;
    invite.pair_code = parse_pair_code(trimmed);
    return invite;
}

PairInvite parse_relay_invite(std::string_view text) {
    // Cuts at the first hyphen because base64url may hold hyphens itself: "QMD1-ab-cd" gives the
    // body "ab-cd". Without a hyphen the body is empty.
    auto hyphen = text.find('-');
    std::string_view body =
        hyphen == std::string_view::npos ? std::string_view{} : text.substr(hyphen + 1);
    json payload = decode_payload(trim_text(body));
    if (!payload.is_object() || !is_version_one(payload)) {
        throw std::invalid_argument(UNSUPPORTED_FORMAT);
    }
    PairInvite invite;
    invite.pair_code = parse_pair_code(member_text_or_empty(payload, "pair"));
    invite.relay_url = trim_text(member_text_or_empty(payload, "relay_url"));
    invite.relay_token = trim_text(member_text_or_empty(payload, "relay_token"));
    // Tested after trimming, so an address or token made only of blanks counts as missing.
    if (invite.relay_url.empty() || invite.relay_token.empty()) {
        throw std::invalid_argument(MISSING_RELAY_ACCESS);
    }
    invite.api_url = trim_text(member_text_or_empty(payload, "api_url"));
    invite.contact_token = trim_text(member_text_or_empty(payload, "contact_token"));
    // The times are only read here, not compared with the clock, so an invite past its expiry
    // still parses.
    invite.expires_at = read_expiry(payload, "expires_at");
    invite.contact_expires_at = read_expiry(payload, "contact_expires_at");
    return invite;
}

}  // namespace maelstrand
