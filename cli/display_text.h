// Texts the screen shows, one rule each wherever they appear: sizes in binary units ("1.5 MiB":
// 1 KiB = 1024 B, one decimal), rates, times left, the fingerprint in groups of four, and the
// width of a text in terminal columns.
//
// Widths come from a table of our own rather than the C library's wcwidth, so they do not
// depend on the user's locale: the wide and fullwidth East Asian blocks and the emoji count two
// columns, combining marks and zero-width characters none, everything else one. That is exact
// for the names people give files (CJK, accented Latin, emoji) and errs by a column at worst on
// rare scripts.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace maelstrand::cli {

// "0 B", "1023 B", "1.0 KiB", "293.0 KiB", "1.5 MiB", ... up to "TiB"; a negative size gives
// "0 B".
std::string format_size(std::int64_t bytes);
// "1.2 MiB/s"; the empty text for zero or less.
std::string format_rate(std::int64_t bytes_per_second);
// "0:59", "1:01:01"; the empty text for zero or less.
std::string format_duration(std::int64_t seconds);
// "qdC_ hloX zuaW": groups of four characters, so two people can read it to each other.
std::string group_fingerprint(std::string_view fingerprint);

// Columns of one code point: 0, 1 or 2.
int char_width(char32_t code_point);
// Columns of valid UTF-8 text (undecodable bytes count one each).
std::size_t display_width(std::string_view text);
// The longest start of `text` that fits `columns`, cut between characters.
std::string cut_to_width(std::string_view text, std::size_t columns);
// `text` when it fits, else its start and end around "…" in `columns` (the end keeps a file
// name's extension in sight: "a-very-lo…name.pdf").
std::string shorten_to_width(std::string_view text, std::size_t columns);

}  // namespace maelstrand::cli
