#include "core/json_util.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

namespace maelstrand {
namespace {

// Decodes one UTF-8 sequence at `pos`; returns the code point and advances `pos`, or returns
// nullopt (and advances one byte) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + len > s.size()) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += len;
    return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = next_code_point(s, pos).value_or(0xFFFD);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, static_cast<unsigned>(cp));
        } else {
            char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        }
    }
    out += '"';
}

void write_canonical(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it)
                keys.push_back(&it.key());
            // Byte order of UTF-8 text is code-point order.
            std::sort(keys.begin(), keys.end(),
                      [](const std::string* a, const std::string* b) { return *a < *b; });
            out += '{';
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i)
                    out += ',';
                write_string(out, *keys[i]);
                out += ':';
                write_canonical(out, value.at(*keys[i]));
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out += ',';
                first = false;
                write_canonical(out, item);
            }
            out += ']';
            return;
        }
        case json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        default:
            // Numbers, booleans and null: nlohmann writes integers in decimal and floats in the
            // shortest round-trip form with ".0" for whole values.
            out += value.dump();
            return;
    }
}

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
    std::string out;
    write_canonical(out, value);
    return out;
}

bool json_nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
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
        std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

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
        case json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            return static_cast<std::int64_t>(v);
        }
        case json::value_t::number_float: {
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
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

}  // namespace maelstrand
