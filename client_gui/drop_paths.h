// Turning the data of a file drop into file paths.
//
// A drop arrives either as a list of URLs (what the desktop's file managers hand over) or as
// text in the toolkit's list notation: items separated by blanks, an item in braces taken
// literally, an item in double quotes or a bare item with backslash escapes resolved. Each item
// then becomes a path: braces and quotes around it go, and a "file:" URL is read as a local path,
// a drive path or a network share.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace maelstrand {

// The items of list-notation text; nullopt when the text is ill-formed (an unclosed brace or
// quote, or a closing one followed by something other than white space).
std::optional<std::vector<std::string>> split_drop_list(std::string_view data);

// The paths of a drop's text, in order. Ill-formed list text, or list text without an item, is
// read one item per non-blank line instead.
std::vector<std::filesystem::path> _extract_drop_paths(std::string_view data);

// The path of one drop item, or nullopt when nothing usable is left of it.
std::optional<std::filesystem::path> _drop_item_to_path(std::string_view raw_item);

}  // namespace maelstrand
