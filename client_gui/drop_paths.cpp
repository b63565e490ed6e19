/*
 * Turns the text of a drop into file paths in two stages. _extract_drop_paths first asks
 * split_drop_list for the items and falls back to one item per line when that gives none;
 * _drop_item_to_path then cleans each item and sends "file:" URLs through file_url_to_path.
 * Backslash escapes are resolved in the first stage and percent escapes in the second, so between
 * the two an item can still be a raw URL. Items that leave nothing usable are dropped silently, so
 * the result may be shorter than the drop, or empty.
 */
#include "client_gui/drop_paths.h"

#include <algorithm>
#include <cstdint>

#include "core/json_util.h"
#include "core/text_util.h"

namespace maelstrand {

namespace {

bool is_list_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns -1 for a character that is no hex digit, so callers test for >= 0 before they use the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes one to four bytes: the lead byte carries the length mark and the top bits, each further
// byte six bits. U+00E9 becomes 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code_point) {
    // Surrogate halves have no valid UTF-8 form, so the replacement character takes their place.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
        code_point = 0xFFFD;
    }
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Resolves the backslash sequence that starts at text[pos] (the backslash) and appends its
// value; returns the position after it. The toolkit's escapes: the C letters, \xHH, \uHHHH,
// up to three octal digits, and any other character standing for itself.
std::size_t resolve_escape(std::string_view text, std::size_t pos, std::string& out) {
    // A backslash at the very end has nothing to escape and is kept as itself.
    if (pos + 1 >= text.size()) {
        out += '\\';
        return pos + 1;
    }
    const char c = text[pos + 1];
    std::size_t next = pos + 2;
    static constexpr std::string_view letters = "abfnrtv";
    // Must stay in the same order as letters: the index found there picks the character here.
    static constexpr std::string_view controls = "\a\b\f\n\r\t\v";
    if (const std::size_t letter = letters.find(c); letter != std::string_view::npos) {
        out += controls[letter];
        return next;
    }
    if (c == 'x' || c == 'u') {
        const std::size_t max_digits = c == 'x' ? 2 : 4;
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (digits < max_digits && next < text.size() && hex_value(text[next]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(text[next]));
            ++next;
            ++digits;
        }
        // Without a hex digit the letter stands for itself, so \xyz starts with a plain x.
        if (digits == 0) {
            out += c;
        } else {
            // The value is a code point, not a raw byte: \xE9 adds the two UTF-8 bytes of U+00E9.
            append_utf8(out, value);
        }
        return next;
    }
    if (c >= '0' && c <= '7') {
        std::uint32_t value = 0;
        // Goes back to the first digit, which, unlike the x or u above, is part of the number.
        next = pos + 1;
        for (int digits = 0;
             digits < 3 && next < text.size() && text[next] >= '0' && text[next] <= '7';
             ++digits, ++next) {
            value = value * 8 + static_cast<std::uint32_t>(text[next] - '0');
        }
        // Three octal digits can reach 0777 = 511; the mask keeps the low eight bits, here 255.
        append_utf8(out, value & 0xFF);
        return next;
    }
    out += c;
    return next;
}

bool ends_item(std::string_view text, std::size_t pos) {
    return pos >= text.size() || is_list_space(text[pos]);
}

std::string_view trim_list_space(std::string_view text) {
    while (!text.empty() && is_list_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_list_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Removes runs of the given characters at both ends without matching pairs: "{{a}" stripped of
// "{}" gives a.
std::string_view strip_chars(std::string_view text, std::string_view chars) {
    while (!text.empty() && chars.find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    while (!text.empty() && chars.find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    return text;
}

// A percent sign without two hex digits after it stays as text, so "100%" passes unchanged. One
// character may be spread over several escapes, as in %C3%A9, so the UTF-8 check has to wait until
// all bytes are joined.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return utf8_replace_invalid(bytes);
}

// The length in bytes of the UTF-8 character that starts at text[pos] (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xF0 ? 4
                         : lead >= 0xE0 ? 3
                         : lead >= 0xC0 ? 2
                                        : 1;
    // Cut at the end of the text, so that a truncated character does not lead past it.
    return std::min(length, text.size() - pos);
}

std::string file_url_to_path(std::string_view url) {
    std::string_view rest = url.substr(5);  // after "file:"
    std::string_view authority;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The query and fragment go before decoding, so an escaped %23 or %3F remains part of the file
    // name.
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    std::string joined;
    if (authority.size() == 2 && authority[1] == ':') {
        joined = std::string(authority) + std::string(path);
    } else if (!authority.empty() && ascii_lower(authority) != "localhost") {
        joined = "//" + std::string(authority) + std::string(path);
    } else {
        joined = std::string(path);
    }
    std::string decoded = percent_decode(joined);
    // "/C:/a.txt" is the drive path C:/a.txt.
    if (decoded.size() >= 3 && decoded[0] == '/') {
        // The character after the slash may take several bytes, so the colon is looked for behind
        // the whole of it; for "/C:/a.txt" third is 2.
        const std::size_t third = 1 + char_length(decoded, 1);
        if (third < decoded.size() && decoded[third] == ':') {
            decoded.erase(0, 1);
        }
    }
    return decoded;
}

}  // namespace

std::optional<std::vector<std::string>> split_drop_list(std::string_view data) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    while (true) {
        while (pos < data.size() && is_list_space(data[pos])) {
            ++pos;
        }
        if (pos >= data.size()) {
            return items;
        }
        std::string item;
        if (data[pos] == '{') {
            int depth = 1;
            const std::size_t start = ++pos;
            while (pos < data.size() && depth > 0) {
                // Steps over the escaped character too, so \{ and \} leave the depth alone; both
                // characters stay in the item as written.
                if (data[pos] == '\\') {
                    pos += 2;
                    continue;
                }
                if (data[pos] == '{') {
                    ++depth;
                } else if (data[pos] == '}') {
                    --depth;
                }
                ++pos;
            }
            if (depth > 0 || pos > data.size() || !ends_item(data, pos)) {
                return std::nullopt;
            }
            // pos is one past the closing brace, hence the extra 1: for {ab} start is 1, pos is 4
            // and the length is 2.
            item = std::string(data.substr(start, pos - 1 - start));
        } else if (data[pos] == '"') {
            ++pos;
            bool closed = false;
            while (pos < data.size()) {
                if (data[pos] == '\\') {
                    pos = resolve_escape(data, pos, item);
                } else if (data[pos] == '"') {
                    closed = true;
                    ++pos;
                    break;
                } else {
                    item += data[pos++];
                }
            }
            if (!closed || !ends_item(data, pos)) {
                return std::nullopt;
            }
        } else {
            while (!ends_item(data, pos)) {
                if (data[pos] == '\\') {
                    pos = resolve_escape(data, pos, item);
                } else {
                    item += data[pos++];
                }
            }
        }
        items.push_back(std::move(item));
    }
}

std::vector<std::filesystem::path> _extract_drop_paths(std::string_view data) {
    std::vector<std::string> items;
    if (auto listed = split_drop_list(data); listed && !listed->empty()) {
        items = std::move(*listed);
    } else {
        std::string text(data);
        // A CR LF pair becomes two line feeds; the blank line this makes is skipped below.
        for (char& c : text) {
            if (c == '\r') {
                c = '\n';
            }
        }
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            std::string line = text.substr(start, end - start);
            if (!trim_list_space(line).empty()) {
                items.push_back(std::move(line));
            }
            start = end + 1;
        }
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& item : items) {
        if (auto path = _drop_item_to_path(item)) {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

// The order of peeling matters: blanks, braces, blanks inside them, then quotes, so { "a b" }
// gives a b. item is a view into inner, which has to live as long as it is used.
std::optional<std::filesystem::path> _drop_item_to_path(std::string_view raw_item) {
    const std::string trimmed = trim_text(raw_item);
    const std::string inner = trim_text(strip_chars(trimmed, "{}"));
    const std::string_view item = strip_chars(inner, "\"");
    if (item.empty()) {
        return std::nullopt;
    }
    if (starts_with_ignoring_case(item, "file:")) {
        std::string path = file_url_to_path(item);
        if (path.empty()) {
            return std::nullopt;
        }
        return std::filesystem::path(std::move(path));
    }
    return std::filesystem::path(std::string(item));
}

}  // namespace maelstrand
