// Files as transfers use them: read front to back in chunk-sized pieces, appended to, and put
// under a final name without ever replacing a file that is already there.
//
// A transfer never holds more of a file in memory than the piece it is working on, so a file of
// many gigabytes costs one chunk's worth of memory.
//
// Threading: a FileReader or AppendFile belongs to one thread at a time; the free functions keep
// no state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/platform.h"

namespace maelstrand {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Buffered sequential reads. Failures are std::system_error naming the file.
class FileReader {
  public:
    explicit FileReader(const std::filesystem::path& path);
    // Reads until `count` bytes are in or the file ends; returns how many arrived (0 at the end).
    std::size_t read(std::uint8_t* data, std::size_t count);

  private:
    std::filesystem::path path_;
    FilePtr file_;
};

// Buffered appends to a file, created when missing. Failures are std::system_error.
class AppendFile {
  public:
    explicit AppendFile(const std::filesystem::path& path);
    void write(const std::uint8_t* data, std::size_t size);
    // Hands buffered data to the operating system (no sync to the disk).
    void flush();
    // Closes now, reporting a failed close; the destructor closes silently.
    void close();

  private:
    std::filesystem::path path_;
    FilePtr file_;
};

// Renames without ever replacing a file at the new name (core/platform.h).
using platform::rename_no_replace;

// Whether anything, a dangling link included, is at `path`.
bool path_taken(const std::filesystem::path& path);

}  // namespace maelstrand
