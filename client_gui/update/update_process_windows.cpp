/*
 * Starts child processes with CreateProcessW and watches them by handle. start() quotes the
 * program and its arguments into one command line and gives the process handle an owner. The
 * self-test waits on that handle and terminates a child that misses its limit; the detached start
 * lets it close, which does not end the child. The text of a failure comes from GetLastError(), so
 * it has to be read before another system call replaces it.
 */
#include "client_gui/update/update_process.h"

#include <windows.h>

#include <memory>
#include <system_error>

namespace maelstrand::update {

namespace fs = std::filesystem;

namespace {

// Windows calls mark a missing handle as either null or INVALID_HANDLE_VALUE, and neither may be
// closed.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string last_error_text() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

std::wstring widen(const std::string& text) {
    // The conversion call treats a length of 0 as an error, so empty text returns early.
    if (text.empty())
        return {};
    // The first call has no buffer and just measures; the second fills the text. With the length
    // passed in, no terminator is counted.
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// One argument quoted the way the C runtime splits a command line.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        // Backslashes are held back because their meaning depends on what follows. Before a quote
        // they are doubled and one more escapes the quote, so one backslash and a quote become
        // three and the quote. Before another character they stay as they are.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // These stand before the closing quote and must be doubled, or the last one would escape it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Starts the program without a console window; the process handle, or null with the reason.
UniqueHandle start(const fs::path& program, const std::vector<std::string>& args, DWORD flags,
                   DWORD* id) {
    // CreateProcessW may write into the command line, so it needs a buffer of its own.
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& arg : args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // No application name: "cmd.exe" is then looked up the way a command line finds it.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | flags,
                        nullptr, nullptr, &startup, &info))
        return nullptr;
    // The thread handle is separate from the process handle and nothing here uses it, so it is
    // closed at once.
    CloseHandle(info.hThread);
    if (id)
        *id = info.dwProcessId;
    return UniqueHandle(info.hProcess);
}

}  // namespace

void verify_update_executable(const fs::path& path, std::chrono::milliseconds limit) {
    auto process = start(path, {"--self-test"}, 0, nullptr);
    if (!process)
        throw UpdateError("Downloaded update could not start: " + last_error_text());
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        // TerminateProcess returns before the child is gone, so this wait holds the error back
        // until it has ended.
        WaitForSingleObject(process.get(), INFINITE);
        throw UpdateError("Downloaded update could not start: it did not finish within " +
                          std::to_string(limit.count() / 1000) + " seconds");
    }
    // The preset of 1 makes an unreadable exit code count as a failed self-test.
    DWORD status = 1;
    GetExitCodeProcess(process.get(), &status);
    if (status != 0)
        throw UpdateError("Downloaded update failed its startup self-test.");
}

ProcessId start_detached(const fs::path& program, const std::vector<std::string>& args) {
    DWORD id = 0;
    auto process = start(program, args, CREATE_NEW_PROCESS_GROUP, &id);
    if (!process)
        throw UpdateError("Could not start " + program.string() + ": " + last_error_text());
    return id;
}

fs::path current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw UpdateError("The running executable could not be found: " + last_error_text());
        // A result as long as the buffer means that the name was cut, so the buffer doubles from
        // 260 to 520 and on. A shorter result is the length without the terminator.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    auto resolved = fs::canonical(buffer, ec);
    return ec ? fs::path(buffer) : resolved;
}

ProcessId current_process_id() {
    return GetCurrentProcessId();
}

}  // namespace maelstrand::update
