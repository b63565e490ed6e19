// Small settings files that hold secrets or their hashes: read whole, and written whole with
// mode 0600 so that a reader never sees half a file and no other user can read it.
//
// Both writers first write the text under a unique temporary name in the target's folder (made
// with O_EXCL, mode 0600) and fsync it; create_private_file then links it into place, which
// fails rather than replaces when the name exists, and replace_private_file renames it over the
// old file.
//
// Threading: the functions touch only the file system and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace maelstrand::files {

// The whole file. Throws std::runtime_error when it cannot be read or is larger than `max_bytes`.
std::string read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// False, leaving the existing file as it is, when `path` exists already.
bool create_private_file(const std::filesystem::path& path, const std::string& text);
void replace_private_file(const std::filesystem::path& path, const std::string& text);

// Whether group or other users have any access to the file.
bool open_to_others(const std::filesystem::path& path);

}  // namespace maelstrand::files
