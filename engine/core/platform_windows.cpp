// The platform layer on Windows. Paths are wide throughout, so names outside the system's code
// page work.
// winsock2.h before windows.h, which would otherwise bring the old socket interface.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/crypto_backend.h"
#include "core/platform.h"

// Windows 7 SP1 and later; older SDK headers lack the name.
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace maelstrand::platform {
namespace fs = std::filesystem;
namespace {

// unique_ptr skips this only for null. INVALID_HANDLE_VALUE is not null, so an owner holding it
// must release it first.
struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Takes the code as an argument, so a caller that has to clean up first can save it before the
// cleanup overwrites the thread's last error.
[[noreturn]] void throw_error(DWORD error, std::string_view what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), std::string(what));
}

[[noreturn]] void throw_last_error(std::string_view what) {
    throw_error(GetLastError(), what);
}

[[noreturn]] void throw_socket_error(const char* what) {
    throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

void write_and_flush(HANDLE handle, std::string_view data, std::string_view what, bool flush) {
    while (!data.empty()) {
        // WriteFile takes a 32-bit length, and a larger size would be cut by the cast. With pieces
        // of at most 1 GiB, 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr))
            throw_last_error(what);
        data.remove_prefix(written);
    }
    if (flush && !FlushFileBuffers(handle))
        throw_last_error(what);
}

// Non-blocking, so that taking a connection whose peer reset it meanwhile never waits.
void make_non_blocking(SOCKET socket) {
    // On failure the socket is closed here before the throw, so a caller must not close it again.
    u_long enable = 1;
    if (ioctlsocket(socket, FIONBIO, &enable) != 0) {
        // Saved first, since closesocket can replace the last error.
        int error = WSAGetLastError();
        closesocket(socket);
        throw std::system_error(error, std::system_category(), "ioctlsocket");
    }
}

}  // namespace

std::FILE* open_file(const fs::path& path, const char* mode) {
    // Widened character by character, which is right for the ASCII letters of a mode such as "rb".
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails, in one step, when `to` exists.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    DWORD error = GetLastError();
    // Either code means that the name is taken. A move to another volume ends in the exception
    // below, because copying is not allowed by the flags.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
        return false;
    throw_error(error, "Could not rename " + from.string());
}

std::string temporary_name_for(std::string_view name) {
    return "." + std::string(name) + ".tmp-" + hex_lower(random_bytes(8));
}

// The access argument is not used: with no security attributes given, the new file takes its
// rights from the folder.
void write_file_atomically(const fs::path& path, std::string_view data, FileAccess,
                           FileDurability durability) {
    const std::string what = "Could not write " + path.filename().string();
    // For a bare file name the parent is empty and the temporary lands in the current folder, just
    // as the target does.
    const fs::path temp = path.parent_path() / temporary_name_for(path.filename().string());
    {
        // CREATE_NEW fails on an existing name, and share mode 0 keeps others from opening the
        // file while it is written. The same mode would block the move, so this block ends, and
        // closes the handle, before it.
        UniqueHandle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (handle.get() == INVALID_HANDLE_VALUE) {
            // CreateFileW reports failure with a value that is not null; it is released so that
            // the deleter does not try to close it.
            handle.release();
            throw_last_error(what);
        }
        try {
            write_and_flush(handle.get(), data, what, durability == FileDurability::synced);
        } catch (...) {
            // The file cannot be deleted while this handle is open without delete sharing, so the
            // close comes first.
            handle.reset();
            DeleteFileW(temp.c_str());
            throw;
        }
    }
    DWORD move_flags = MOVEFILE_REPLACE_EXISTING;
    // With this flag the call returns only once the move has reached the disk, which takes the
    // place of a separate folder flush.
    if (durability == FileDurability::synced)
        move_flags |= MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(temp.c_str(), path.c_str(), move_flags)) {
        // Read before DeleteFileW, which can overwrite it.
        DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        throw_error(error, what);
    }
}

std::optional<fs::path> environment_path(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    // The wide lookup keeps characters that the system's code page cannot express.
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
    // The two halves are joined as plain text: "C:" and "\Users\me" give "C:\Users\me". One alone
    // does not name the folder, so both must be set.
    if (drive && path)
        return fs::path(drive->native() + path->native());
    throw std::runtime_error("The user's home folder could not be found.");
}

NativeSocket open_tcp_socket() {
    // Overlapped, so that Asio's completion port can drive it.
    SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET)
        throw_socket_error("socket");
    // Outside any cleanup, as this call closes the socket itself when it fails.
    make_non_blocking(socket);
    return static_cast<NativeSocket>(socket);
}

std::optional<NativeSocket> accept_tcp_connection(NativeSocket listening) {
    // An accepted socket shares the listener's attributes, overlapped I/O included.
    SOCKET socket = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
    if (socket == INVALID_SOCKET) {
        int error = WSAGetLastError();
        // No connection is waiting, the peer reset it before it was taken, or the call was
        // interrupted; the listener stays usable.
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR)
            return std::nullopt;
        throw std::system_error(error, std::system_category(), "accept");
    }
    try {
        // accept has no flag against inheritance, so it is switched off right after.
        keep_from_children(static_cast<NativeSocket>(socket));
    } catch (...) {
        closesocket(socket);
        throw;
    }
    // Kept out of the try block: it closes the socket on failure, and the handler would then close
    // it a second time.
    make_non_blocking(socket);
    return static_cast<NativeSocket>(socket);
}

void keep_from_children(NativeSocket socket) {
    // A socket is a kernel handle here. The mask names the one bit to change and 0 clears it,
    // leaving other handle flags alone.
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
        throw_last_error("accept");
}

void close_socket(NativeSocket socket) noexcept {
    closesocket(static_cast<SOCKET>(socket));
}

}  // namespace maelstrand::platform
