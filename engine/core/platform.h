// The few operating-system calls the engine needs beyond the standard library and Asio, behind
// one interface: platform_posix.cpp or platform_windows.cpp implements it, whichever the build
// is for. Everything else in the engine is written once for every platform.
//
// Threading: no state is kept; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace maelstrand::platform {

// ---- Files ----

// std::fopen for a path in the platform's own encoding (wide on Windows). Null on failure, with
// errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Renames `from` to `to` only when nothing exists at `to`, in one step that a file appearing at
// `to` meanwhile cannot slip into. Returns false, changing nothing, when `to` exists; fails with
// std::system_error otherwise.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Who may do what with a file written here: always the owner only; a program the owner may also
// run. Windows has no such bits and ignores it.
enum class FileAccess { owner_data, owner_program };

// Whether a file written here must be on the disk before it takes its name (it survives a crash
// of the system), or only whole to every reader (a note about other data that is itself not
// synced, which a crash may lose with it).
enum class FileDurability { synced, whole_only };

// Writes `data` to a fresh file beside `path` (readable and writable by the owner only, and
// runnable with owner_program), flushes it to the disk unless told `whole_only`, and renames it
// over `path`. The folder must exist. Fails with std::system_error; the temporary file is
// removed on every failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view data,
                           FileAccess access = FileAccess::owner_data,
                           FileDurability durability = FileDurability::synced);

// A fresh random name for a temporary file beside `name`, starting with a dot.
std::string temporary_name_for(std::string_view name);

// ---- The user ----

// The environment variable's value as a path; nullopt when it is unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The user's home folder (HOME, or the password database when HOME is unset; USERPROFILE on
// Windows). Fails with std::runtime_error when none can be found.
std::filesystem::path user_home_folder();

// ---- Sockets ----
// Asio does the I/O; these only make and take sockets that no child process inherits, which
// Asio's own open and accept do not promise.

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// A new IPv4 TCP socket, non-blocking and not inherited. Fails with std::system_error.
NativeSocket open_tcp_socket();

// Takes one waiting connection off a listening socket (non-blocking and not inherited, like the
// listener); nullopt when none is waiting, also when one was reset before it could be taken.
// Other failures are std::system_error.
std::optional<NativeSocket> accept_tcp_connection(NativeSocket listening);

// Keeps a socket that another library made from child processes. Fails with std::system_error.
void keep_from_children(NativeSocket socket);

// Closes a socket that no Asio object owns yet. Errors are ignored.
void close_socket(NativeSocket socket) noexcept;

#ifndef _WIN32
// Writes all of `data` (retrying short writes and interruptions), then fsync. Fails with
// std::system_error naming `what`.
void write_all_and_sync(int fd, std::string_view data, std::string_view what);
#endif

}  // namespace maelstrand::platform
