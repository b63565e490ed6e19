/*
 * File, home folder and TCP socket calls for POSIX systems. An atomic write goes to a temporary
 * name in the target's own folder and ends in a rename, so a reader of the target finds the old
 * contents or the new ones. Sockets are created non-blocking and close-on-exec, and travel as bare
 * descriptors that the caller must hand to close_socket. Outcomes a caller has to expect, such as
 * a name already taken or no connection waiting, come back as false or nullopt; other failures
 * mostly become std::system_error.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/crypto_backend.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace maelstrand::platform {
namespace fs = std::filesystem;
namespace {

// The default argument reads errno at the call, so nothing that could change errno may come
// between the failed system call and this one. A zero becomes EIO, because an exception carrying
// code 0 would read as success.
[[noreturn]] void throw_errno(std::string_view what, int error = errno) {
    throw std::system_error(error ? error : EIO, std::generic_category(), std::string(what));
}

}  // namespace

// Null means failure, with the reason left in errno; the caller checks the result and closes it.
std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Built before the system call, so that no allocation comes between a failure and the reading
    // of errno.
    const std::string what = "Could not rename " + from.string();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST)
        return false;
    // These three codes say that the flag is not supported here, which the hard link below can
    // make up for. Others, such as a missing source or a denied folder, would fail there too.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw_errno(what);
    // A file system without the no-replace rename: a hard link fails on an existing name just
    // the same, and removing the old name afterwards completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throw_errno(what);
    }
    ::unlink(from.c_str());
    return true;
}

namespace {

void write_all(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // A signal arrived before any byte was taken, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw_errno(what);
        }
        // A write may take less than it was offered: if 4 of 10 bytes went out, the next pass
        // offers the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void sync_file(int fd, std::string_view what) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            throw_errno(what);
    }
}

}  // namespace

void write_all_and_sync(int fd, std::string_view data, std::string_view what) {
    write_all(fd, data, what);
    // The flush covers only what has been written already, so it comes last.
    sync_file(fd, what);
}

std::string temporary_name_for(std::string_view name) {
    // The random part gives two writers of the same file a temporary of their own.
    return "." + std::string(name) + ".tmp-" + hex_lower(random_bytes(8));
}

void write_file_atomically(const fs::path& path, std::string_view data, FileAccess access,
                           FileDurability durability) {
    const std::string what = "Could not write " + path.string();
    // A bare file name has an empty parent; "." gives the folder a name that can be opened for the
    // flush at the end. The temporary must share the target's folder because a rename cannot cross
    // file systems.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const fs::path temp = folder / temporary_name_for(path.filename().string());
    const mode_t mode = access == FileAccess::owner_program ? 0700 : 0600;
    // O_EXCL refuses a name that already exists, so the cleanup below can only remove a file
    // created here.
    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file)
        throw_errno(what);
    // Up to and including the rename, a failure removes the temporary and leaves the target
    // untouched.
    try {
        // The umask may take the owner's run bit; a program must keep it.
        if (access == FileAccess::owner_program && ::fchmod(file.get(), mode) != 0)
            throw_errno(what);
        write_all(file.get(), data, what);
        if (durability == FileDurability::synced)
            sync_file(file.get(), what);
        // Some file systems report a failed write only at close, so the close is checked while the
        // old file is still in place.
        file.close_checked();
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw_errno(what);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    if (durability != FileDurability::synced)
        return;
    // The rename itself lives in the folder: flush the folder too, or a crash can undo it.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file already stands under its name by now, so a failure to open or flush the folder
    // is not reported.
    if (dir)
        ::fsync(dir.get());
}

std::optional<fs::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as missing.
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

fs::path user_home_folder() {
    if (auto home = environment_path("HOME"))
        return *home;
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives result 0 with `found` null, so both are tested. The strings of
    // the entry point into `buffer`, which must live until the path has copied the folder.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    throw std::runtime_error("The user's home folder could not be found.");
}

NativeSocket open_tcp_socket() {
    // Both flags are set in the creating call, so another thread cannot fork and exec between
    // creation and marking.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "socket");
    return fd;
}

std::optional<NativeSocket> accept_tcp_connection(NativeSocket listening) {
    int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        return fd;
    // Nothing is waiting, a signal came in, or the peer gave up before it was accepted: the
    // listener is still good and the caller can try later. Running out of descriptors, for one,
    // throws instead.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EPROTO) {
        return std::nullopt;
    }
    throw std::system_error(errno, std::system_category(), "accept");
}

void keep_from_children(NativeSocket socket) {
    // The flags are read first so that adding FD_CLOEXEC keeps the others.
    int flags = ::fcntl(socket, F_GETFD);
    if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "fcntl");
}

void close_socket(NativeSocket socket) noexcept {
    ::close(socket);
}

}  // namespace maelstrand::platform
