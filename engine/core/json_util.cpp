/*
 * Writes JSON in one fixed byte form and reads loosely typed values without failing on a wrong
 * type. The writer dumps a value directly and falls back to a repaired copy when its text is not
 * UTF-8. The UTF-8 functions all walk the bytes with next_code_point and differ only in what they
 * do with a bad byte. The integer readers build on json_to_int, which reports an unusable value as
 * nullopt and leaves the choice of a default to its callers.
 */
#include "core/json_util.h"

#include "core/utf8.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace maelstrand {
namespace {

// A copy of `value` whose every text, keys included, has each undecodable byte replaced by
// U+FFFD.
json with_valid_utf8(const json& value) {
    // Recurses once per nesting level. Numbers, booleans and null carry no text, so the default
    // case copies them as they are.
    switch (value.type()) {
        case json::value_t::object: {
            json out = json::object();
            for (auto it = value.begin(); it != value.end(); ++it)
                out[utf8_replace_invalid(it.key())] = with_valid_utf8(it.value());
            return out;
        }
        case json::value_t::array: {
            json out = json::array();
            for (const json& item : value)
                out.push_back(with_valid_utf8(item));
            return out;
        }
        case json::value_t::string:
            return utf8_replace_invalid(value.get_ref<const std::string&>());
        default:
            return value;
    }
}

// std::from_chars accepts neither leading blanks nor a plus sign, so both are removed first. It
// must then consume the whole rest: " +42 " gives 42, while "42x", "4 2" and a number too large
// for 64 bits give nullopt.
std::optional<std::int64_t> parse_decimal_text(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::int64_t result = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return result;
}

}  // namespace

std::string canonical_json(const json& value) {
    // nlohmann's compact dump is the canonical form: its objects are ordered by key bytes (which
    // is code-point order), and with ensure_ascii it escapes exactly as documented above.
    constexpr bool ensure_ascii = true;
    try {
        return value.dump(-1, ' ', ensure_ascii);
    } catch (const json::type_error&) {
        // It refuses text that is not UTF-8 (a name read from the disk, bytes of a peer), which
        // the canonical form writes with each undecodable byte as U+FFFD, so the repaired copy is
        // dumped instead; only such values pay for the copy.
        return with_valid_utf8(value).dump(-1, ' ', ensure_ascii);
    }
}

// Tracks just enough string syntax to ignore brackets inside text. With limit 2, "[[1]]" passes
// and "[[[" stops at the third bracket. It does not check that brackets match or that the text is
// valid JSON; that is left to the parser.
bool json_nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers exactly one following character, so in "a\"[" the escaped quote
            // does not end the string and the bracket is not counted. After "\\" the next quote
            // does end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool json_truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            // Both 0.0 and -0.0 are false; NaN compares unequal to zero and so is true.
            return value.get<double>() != 0.0;
        // nlohmann counts a string as a scalar, never empty(), so the text is tested itself.
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    // The loop ends only because next_code_point moves pos forward; the replacing loop below also
    // needs it to move past a byte that it rejects.
    while (pos < text.size()) {
        if (!next_code_point(text, pos))
            return false;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The start is kept because next_code_point advances pos; the bytes between the two are
        // the character to copy unchanged.
        std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

// Returns the caller's own string by reference, not a copy, so the result must not be kept longer
// than the argument lives.
const std::string& require_utf8(const std::string& bytes) {
    if (!is_valid_utf8(bytes))
        throw Utf8DecodeError("Text is not valid UTF-8.");
    return bytes;
}

std::optional<std::int64_t> json_to_int(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The parser stores non-negative integers as unsigned, so an ordinary 5 read from text
        // arrives here. Values above INT64_MAX are refused because the cast would turn them
        // negative.
        case json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        case json::value_t::number_float: {
            // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3. The bounds sit slightly inside the
            // int64 limits, about 9.223e18, because casting a double that does not fit is
            // undefined behaviour. The negated test also catches NaN, which fails every
            // comparison.
            double d = std::trunc(value.get<double>());
            // Outside the int64 range (or NaN) there is no whole number to give.
            if (!(d >= -9.2e18 && d <= 9.2e18))
                return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        case json::value_t::string:
            return parse_decimal_text(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::int64_t _safe_int(const json& value, std::int64_t fallback) {
    return json_to_int(value).value_or(fallback);
}

std::optional<std::int64_t> _optional_int(const json& value) {
    if (value.is_string() && value.get_ref<const std::string&>().empty())
        return std::nullopt;
    return json_to_int(value);
}

// With now at 1000 and a grace of 60, a time of 1060 counts as expired and 1061 does not. A stored
// 0 is a real time and so is expired, unlike null.
bool _timestamp_expired(const json& value, std::int64_t grace_seconds) {
    auto when = _optional_int(value);
    if (!when)
        return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return *when <= now + grace_seconds;
}

std::string json_text(const json& object, std::string_view key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    // Text is returned as it stands because dump() would put quotes around it. Other values keep
    // their JSON form, so true reads "true" and a list reads "[1,2]".
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

}  // namespace maelstrand
