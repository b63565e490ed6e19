/*
 * Formats sizes, rates, durations and fingerprints, and fits UTF-8 text to a number of terminal
 * columns. The fitting functions build on each other: decode yields one code point, char_width
 * looks it up in two range tables, display_width adds the widths up, and cut_to_width and
 * shorten_to_width use them to choose where to cut. Cuts fall between code points, so a valid
 * sequence is never split. Limits and widths are in columns, while positions in the text are in
 * bytes. No state is kept between calls.
 */
#include "cli/display_text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/utf8.h"

namespace maelstrand::cli {
namespace {

constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::size_t FINGERPRINT_GROUP = 4;
// Three bytes in UTF-8 but one column on the screen, so its size() must not be used as its width.
constexpr std::string_view ELLIPSIS = "…";

using Range = std::pair<char32_t, char32_t>;

constexpr std::array<Range, 20> ZERO_WIDTH = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},   {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},   {0x3099, 0x309A},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
}};

constexpr std::array<Range, 26> WIDE = {{
    {0x1100, 0x115F},   {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615}, {0x2648, 0x2653}, {0x26A1, 0x26A1}, {0x26BD, 0x26BE},
    {0x2705, 0x2705},   {0x2728, 0x2728}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF},
    {0x20000, 0x3FFFD},
}};

template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
    // Both ends of a range belong to it; a single character is a range with equal ends.
    return std::any_of(ranges.begin(), ranges.end(),
                       [c](const Range& r) { return c >= r.first && c <= r.second; });
}

// The code point at `at` and its length in bytes; an undecodable byte is U+FFFD of length 1.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    std::size_t next = at;
    std::optional<char32_t> c = next_code_point(text, next);
    return {c.value_or(0xFFFD), next - at};
}

}  // namespace

std::string format_size(std::int64_t bytes) {
    static constexpr std::array<const char*, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
    // Whole bytes print without a decimal, and a negative count prints as "0 B".
    if (bytes < 1024)
        return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
    double value = static_cast<double>(bytes);
    // 1048570 bytes are 1023.99 KiB, which passes the limit below and prints as "1.0 MiB". TiB is
    // the last unit, so larger values just grow: "2048.0 TiB".
    std::size_t unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": such a value takes the next unit.
    while (unit + 1 < units.size() && value >= 1023.95) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string format_rate(std::int64_t bytes_per_second) {
    return bytes_per_second <= 0 ? "" : format_size(bytes_per_second) + "/s";
}

std::string format_duration(std::int64_t seconds) {
    if (seconds <= 0)
        return "";
    auto two_digits = [](std::int64_t value) {
        return (value < 10 ? "0" : "") + std::to_string(value);
    };
    std::int64_t hours = seconds / SECONDS_PER_HOUR;
    // Evaluated from left to right: for 3725 seconds, the 125 left after the full hour give 2
    // minutes, and the result is "1:02:05".
    std::int64_t minutes = seconds % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
    std::int64_t rest = seconds % SECONDS_PER_MINUTE;
    if (hours)
        return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(rest);
    // Minutes are shown even when zero: 5 seconds give "0:05".
    return std::to_string(minutes) + ":" + two_digits(rest);
}

std::string group_fingerprint(std::string_view fingerprint) {
    std::string grouped;
    for (std::size_t i = 0; i < fingerprint.size(); i += FINGERPRINT_GROUP) {
        if (i)
            grouped += ' ';
        // substr() stops at the end of the text, so the last group may be shorter: "abcdef"
        // becomes "abcd ef".
        grouped += fingerprint.substr(i, FINGERPRINT_GROUP);
    }
    return grouped;
}

int char_width(char32_t c) {
    // Has to come first, because the tables overlap: the emoji skin tones from U+1F3FB to U+1F3FF
    // also lie in a wide range and would count as 2.
    if (in_ranges(ZERO_WIDTH, c))
        return 0;
    return in_ranges(WIDE, c) ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = decode(text, at);
        width += static_cast<std::size_t>(char_width(c));
        at += length;
    }
    return width;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto [c, length] = decode(text, at);
        auto w = static_cast<std::size_t>(char_width(c));
        // A wide character that would only half fit is left out, so the result can be a column
        // short: two wide characters cut to 3 columns leave one, of width 2.
        if (width + w > columns)
            break;
        width += w;
        at += length;
    }
    // Combining marks that follow belong to the last character kept.
    while (at < text.size()) {
        auto [c, length] = decode(text, at);
        if (char_width(c) != 0)
            break;
        at += length;
    }
    return std::string(text.substr(0, at));
}

std::string shorten_to_width(std::string_view text, std::size_t columns) {
    if (display_width(text) <= columns)
        return std::string(text);
    // There is no room even for the ellipsis, and the unsigned subtraction below would wrap
    // around.
    if (columns == 0)
        return "";
    std::size_t room = columns - 1;  // the ellipsis takes one column
    // An odd column goes to the head: 10 columns leave room for 9, split into 5 for the head and 4
    // for the tail.
    std::size_t tail_columns = room / 2;
    std::string head = cut_to_width(text, room - tail_columns);
    // The end: the longest suffix that starts on a character after the head and fits.
    std::size_t start = head.size();
    std::size_t rest = display_width(text.substr(start));
    while (start < text.size() && rest > tail_columns) {
        auto [c, length] = decode(text, start);
        rest -= static_cast<std::size_t>(char_width(c));
        start += length;
    }
    return head + std::string(ELLIPSIS) + std::string(text.substr(start));
}

}  // namespace maelstrand::cli
