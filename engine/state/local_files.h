// The user's own folders and whole-file writes for the client's local state.
//
// write_file_atomically() replaces a file so that a crash or power loss at any moment leaves
// either the old content or the new content on disk, never a mix or a truncated file.
//
// Threading: no state is kept; every function may be called from any thread. Two writers of the
// same file at once each leave a whole file behind; the last rename wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace maelstrand {

// The user's home folder (HOME, or the password database when HOME is unset; USERPROFILE on
// Windows). Fails with std::runtime_error when none can be found.
std::filesystem::path user_home_folder();

// The path as UTF-8 text, whatever the platform's own encoding of paths is.
std::string path_to_utf8(const std::filesystem::path& path);

// The environment variable's value as a path; nullopt when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// A base folder of the freedesktop layout: the absolute path in `variable` when it holds one
// (a relative value is ignored, as that layout demands), else `fallback` inside the home folder.
std::filesystem::path xdg_base_folder(const char* variable, const std::filesystem::path& fallback);

// Who may do what with a file written here: always the owner only; a program the owner may also
// run. Windows has no such bits and ignores it.
enum class FileAccess { owner_data, owner_program };

// Writes `data` to a fresh file beside `path` (readable and writable by the owner only, and
// runnable with owner_program), flushes it to the disk and renames it over `path`. The folder
// must exist. Fails with std::system_error; the temporary file is removed on every failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           FileAccess access = FileAccess::owner_data);

#ifndef _WIN32
// Owns a POSIX file descriptor and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports a failed close (which can mean lost data) as std::system_error.
    void close_checked();

  private:
    int fd_ = -1;
};

// Writes all of `data` (retrying short writes and interruptions), then fsync. Fails with
// std::system_error naming `what`.
void write_all_and_sync(int fd, std::string_view data, std::string_view what);

// A fresh random name for a temporary file beside `name`, starting with a dot.
std::string temporary_name_for(std::string_view name);
#endif

}  // namespace maelstrand
