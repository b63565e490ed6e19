#include "state/local_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/crypto_backend.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace maelstrand {
namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    return hex_lower(random_bytes(8));
}

}  // namespace

#ifdef _WIN32

std::optional<fs::path> environment_path(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

fs::path user_home_folder() {
    if (auto profile = environment_path("USERPROFILE"))
        return *profile;
    auto drive = environment_path("HOMEDRIVE");
    auto path = environment_path("HOMEPATH");
    if (drive && path)
        return fs::path(drive->native() + path->native());
    throw std::runtime_error("The user's home folder could not be found.");
}

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void throw_last_error(std::string_view what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            std::string(what));
}

void write_and_flush(HANDLE handle, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr))
            throw_last_error(what);
        data.remove_prefix(written);
    }
    if (!FlushFileBuffers(handle))
        throw_last_error(what);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view data) {
    const std::string what = "Could not write " + path.filename().string();
    fs::path temp =
        path.parent_path() / ("." + path.filename().string() + ".tmp-" + random_suffix());
    {
        UniqueHandle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle.get() == INVALID_HANDLE_VALUE) {
            handle.release();
            throw_last_error(what);
        }
        try {
            write_and_flush(handle.get(), data, what);
        } catch (...) {
            handle.reset();
            DeleteFileW(temp.c_str());
            throw;
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        throw std::system_error(static_cast<int>(error), std::system_category(), what);
    }
}

#else

namespace {

[[noreturn]] void throw_errno(std::string_view what) {
    throw std::system_error(errno, std::generic_category(), std::string(what));
}

}  // namespace

std::optional<fs::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

fs::path user_home_folder() {
    if (auto home = environment_path("HOME"))
        return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    throw std::runtime_error("The user's home folder could not be found.");
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::close_checked() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0)
        throw_errno("close");
}

void write_all_and_sync(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(what);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            throw_errno(what);
    }
}

std::string temporary_name_for(std::string_view name) {
    return "." + std::string(name) + ".tmp-" + random_suffix();
}

void write_file_atomically(const fs::path& path, std::string_view data) {
    const std::string what = "Could not write " + path.string();
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const fs::path temp = folder / temporary_name_for(path.filename().string());
    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
        throw_errno(what);
    try {
        write_all_and_sync(file.get(), data, what);
        file.close_checked();
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw_errno(what);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename itself lives in the folder: flush the folder too, or a crash can undo it.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

#endif

std::string path_to_utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path xdg_base_folder(const char* variable, const fs::path& fallback) {
    if (auto value = environment_path(variable); value && value->is_absolute())
        return *value;
    return user_home_folder() / fallback;
}

}  // namespace maelstrand
