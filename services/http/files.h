// Owners for the operating-system file resources the HTTP layer hands between a connection and
// a handler: an open file descriptor, and a temporary file that disappears unless it is claimed.
//
// Threading: each object belongs to one thread at a time; moving it hands it over.
#pragma once

#include <filesystem>
#include <utility>

#include "core/unique_fd.h"

namespace maelstrand::http {

// The engine core's descriptor owner, one for engine, services and tests.
using maelstrand::UniqueFd;

// A file created with a unique name in a folder, removed on destruction. Whoever moves the file
// elsewhere (a rename into its final place) leaves nothing behind to remove; the removal of a
// name that is already gone is silently ignored.
class TempFile {
  public:
    TempFile() = default;
    // Creates the file (mode 0600) and returns it with its descriptor open for writing.
    static std::pair<TempFile, UniqueFd> create(const std::filesystem::path& folder);
    ~TempFile() { remove(); }
    TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    void remove();

  private:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace maelstrand::http
