// JSON helpers shared by every wire format and local file of the engine.
//
// canonical_json() is the byte form that every MAC, associated-data and transcript input is
// computed over, so both ends of a conversation must produce identical bytes for the same value.
// The lenient readers interpret values that a peer, a service or an older file wrote loosely.
//
// Threading: every function here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace maelstrand {

using json = nlohmann::json;

// Text that is not valid UTF-8 where UTF-8 is required (a reply body, a decrypted plaintext).
class Utf8DecodeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Deeper nesting than any JSON this system writes. Copying, comparing and writing a JSON value
// recurse once per level, so text from outside that nests deeper is refused before it is
// parsed: a pasted invite or a damaged file of a few kilobytes could otherwise exhaust the
// stack of whatever reads it.
constexpr int MAX_JSON_DEPTH = 64;

// Whether arrays and objects nest deeper than `limit` levels anywhere in the JSON text; what
// stands inside strings does not count. A linear scan, meant to run before json::parse.
bool json_nests_deeper_than(std::string_view text, int limit);

// Sorted keys (by code point) at every level, no whitespace, pure ASCII output: every character
// outside space..tilde is a \uXXXX escape (surrogate pairs above U+FFFF), quote and backslash
// are escaped, and \b \f \n \r \t use their short forms. Whole-valued floats keep a ".0".
std::string canonical_json(const json& value);

// The JSON truthiness rule: null, false, 0, "", [] and {} are false; everything else is true.
bool json_truthy(const json& value);

bool is_valid_utf8(std::string_view text);
// Decodes as UTF-8 with every undecodable byte replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);
// Throws Utf8DecodeError for text that is not valid UTF-8; returns it unchanged otherwise.
const std::string& require_utf8(const std::string& bytes);

// Reads a value as a whole number: an integer unchanged, a number with a fraction cut toward
// zero, true/false as 1/0, text holding a signed decimal integer (blanks around it allowed).
// Nothing else converts.
std::optional<std::int64_t> json_to_int(const json& value);

// json_to_int, or `fallback` for a missing or unconvertible value.
std::int64_t _safe_int(const json& value, std::int64_t fallback = 0);
// Absent for a missing value, null, the empty text or a value that does not convert.
std::optional<std::int64_t> _optional_int(const json& value);
// Whether the Unix time in `value` (read with _optional_int) lies at or before now plus
// `grace_seconds`, so that access about to run out counts as gone already. A missing or
// unreadable time never expires.
bool _timestamp_expired(const json& value, std::int64_t grace_seconds = 60);

// The member `key` of an object as text; empty when absent, null or not an object. Non-text
// values are written as their JSON text (so a number 5 reads "5").
std::string json_text(const json& object, std::string_view key);

}  // namespace maelstrand
