// Small text helpers for values the user types or pastes and for values read back from local
// files: trimming, ASCII case folding, taking a tail of whole characters, and reading a member
// of a loosely written JSON object as text.
//
// Threading: every function here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand {

// Removes white space at both ends. Besides the ASCII blanks this covers the Unicode spaces that
// pasting from chat programs and web pages brings along (no-break space, ideographic space, the
// line and paragraph separators, ...). Text that is not valid UTF-8 is trimmed of ASCII blanks
// only where the ends cannot be decoded.
std::string trim_text(std::string_view text);

// Case folding of the ASCII letters only; every other byte is kept as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// True when `text` begins with `prefix`, comparing ASCII letters without regard to case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The last `count` characters (code points, not bytes) of UTF-8 text; all of it when shorter.
std::string last_chars(std::string_view text, std::size_t count);

// The member `key` of `object` as text (see json_text) when it is present and true in JSON terms;
// nullopt for a missing member, for null, "", 0, false, [] and {}, and when `object` is not an
// object. Reads "the text, or else ..." rules of stored records.
std::optional<std::string> truthy_member_text(const json& object, std::string_view key);

// truthy_member_text, or the empty text.
inline std::string member_text_or_empty(const json& object, std::string_view key) {
    return truthy_member_text(object, key).value_or(std::string());
}

}  // namespace maelstrand
