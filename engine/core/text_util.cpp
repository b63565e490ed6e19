#include "core/text_util.h"

#include "core/utf8.h"

namespace maelstrand {
namespace {

// The white-space characters of the Unicode database, as text trimming in most languages knows
// them (the ASCII blanks, the information separators 0x1C-0x1F and the Unicode spaces).
bool is_space(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
        return true;
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x2028 || c == 0x2029)
        return true;
    if (c >= 0x2000 && c <= 0x200A)
        return true;
    return c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes taken by the white-space character at the front of `text`, 0 when there is none.
std::size_t leading_space(std::string_view text) {
    std::size_t end = 0;
    std::optional<char32_t> c = next_code_point(text, end);
    return c && is_space(*c) ? end : 0;
}

// Bytes taken by the white-space character at the end of `text`, 0 when there is none.
std::size_t trailing_space(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_utf8_continuation(text[start]))
        --start;
    std::size_t end = start;
    std::optional<char32_t> c = next_code_point(text, end);
    return c && end == text.size() && is_space(*c) ? text.size() - start : 0;
}

}  // namespace

std::string trim_text(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = leading_space(text);
        if (n == 0)
            break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t n = trailing_space(text);
        if (n == 0)
            break;
        text.remove_suffix(n);
    }
    return std::string(text);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::string last_chars(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < count && start > 0;) {
        --start;
        if (!is_utf8_continuation(text[start]))
            ++taken;
    }
    return std::string(text.substr(start));
}

std::optional<std::string> truthy_member_text(const json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !json_truthy(*it))
        return std::nullopt;
    // json_truthy sees every text as true; the empty text is false like the empty containers.
    if (it->is_string() && it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return json_text(object, key);
}

}  // namespace maelstrand
