// Test support: files with known content and their SHA-256, for checking that a transfer
// delivered every byte.
//
// Threading: free functions without shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace maelstrand::test {

inline constexpr std::int64_t MiB = 1048576;

// Writes `size` bytes of pseudo-random content determined by `seed`, a piece at a time, so a
// large file costs one piece of memory.
void make_file(const std::filesystem::path& path, std::int64_t size, unsigned seed);

// Lowercase hexadecimal SHA-256 of the file's content.
std::string file_sha256(const std::filesystem::path& path);

// The whole content of a file (for small files).
std::string read_whole_file(const std::filesystem::path& path);

// What a folder holds, for comparing trees: relative path -> "dir", "file:CONTENT" (with " +x"
// when executable) or "link:TARGET". Links are not followed.
std::map<std::string, std::string> describe_tree(const std::filesystem::path& root);

}  // namespace maelstrand::test
