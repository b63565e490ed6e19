/*
 * Reads standard input in blocks on a separate thread, cuts the bytes into lines and posts each to
 * the event queue. Each platform has its own read_all(), which fills `pending` and hands it to
 * post_lines(). When input ends, run() posts an unfinished last line and then the closing event;
 * after a stop it posts neither. The destructor signals through the State shared with the thread,
 * and the read loops check that flag between short waits.
 */
#include "cli/input_reader.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "cli/client_events.h"

namespace maelstrand::cli {
namespace {

#ifndef _WIN32
// Bounds how long an idle poll() can delay noticing `stop`, and with it the join in the
// destructor.
constexpr int POLL_SLICE_MILLISECONDS = 200;
#endif
constexpr std::size_t READ_BLOCK_BYTES = 4096;

void post_line(EventQueue& queue, std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    queue.post(INPUT_LINE_EVENT, {{"text", std::move(line)}});
}

// Posts every complete line in `pending`; keeps the unfinished rest.
void post_lines(EventQueue& queue, std::string& pending) {
    // With "ab\ncd\nef", newlines at 2 and 5 post "ab" and "cd"; `start` ends at 6, so the erase
    // leaves "ef" for the next block to complete.
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        post_line(queue, pending.substr(start, end - start));
    pending.erase(0, start);
}

using State = InputReader::State;

#ifdef _WIN32

constexpr auto LOOK_SLICE = std::chrono::milliseconds(50);

std::string to_utf8(const wchar_t* text, int length) {
    // The first call only measures. With an explicit length no terminating NUL is counted, and a
    // length of 0 gives an empty string.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Whether the console holds a whole typed line, which a read then takes without waiting.
bool console_line_ready(HANDLE input) {
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(input, &count) || count == 0)
        return false;
    std::vector<INPUT_RECORD> records(count);
    DWORD got = 0;
    if (!PeekConsoleInputW(input, records.data(), count, &got))
        return false;
    return std::any_of(records.begin(), records.begin() + got, [](const INPUT_RECORD& r) {
        // The release of Enter is an event too, so just the key-down counts as a finished line.
        return r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
               r.Event.KeyEvent.uChar.UnicodeChar == L'\r';
    });
}

// Reads until the end of input or stop; false when stopped.
bool read_all(EventQueue& queue, State& state, std::string& pending) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    bool pipe = !console && GetFileType(input) == FILE_TYPE_PIPE;
    if (pipe) {
        DWORD ready = 0;
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &ready, nullptr) &&
            GetLastError() == ERROR_NOT_SUPPORTED) {
            // A pipe that cannot be peeked is read with a blocking ReadFile instead, which the
            // destructor must not wait for.
            pipe = false;
            state.unstoppable = true;
        }
    }
    std::wstring wide_pending;  // a surrogate half that waits for its other half
    while (!state.stop) {
        if (console) {
            if (!console_line_ready(input)) {
                WaitForSingleObject(input, static_cast<DWORD>(LOOK_SLICE.count()));
                // Other events, such as a key release, also signal the handle and stay queued, so
                // the wait can return at once; the sleep keeps the loop from spinning.
                if (!console_line_ready(input))
                    std::this_thread::sleep_for(LOOK_SLICE);
                continue;
            }
            wchar_t block[READ_BLOCK_BYTES];
            DWORD got = 0;
            if (!ReadConsoleW(input, block, READ_BLOCK_BYTES, &got, nullptr) || got == 0)
                return true;
            wide_pending.append(block, got);
            std::size_t whole = wide_pending.size();
            // A block may end between the two halves of a character outside the 16-bit range. A
            // trailing high surrogate is held back, since converting it alone would lose the
            // character.
            if (whole && wide_pending.back() >= 0xD800 && wide_pending.back() <= 0xDBFF)
                --whole;
            pending += to_utf8(wide_pending.data(), static_cast<int>(whole));
            wide_pending.erase(0, whole);
            // Ctrl-Z at the start of a line is the console's end of input.
            if (pending == "\x1a\r\n" || pending.ends_with("\n\x1a\r\n")) {
                pending.resize(pending.size() - 3);
                post_lines(queue, pending);
                return true;
            }
        } else {
            DWORD ready = READ_BLOCK_BYTES;
            if (pipe) {
                if (!PeekNamedPipe(input, nullptr, 0, nullptr, &ready, nullptr))
                    return true;  // the writer closed its end
                if (ready == 0) {
                    std::this_thread::sleep_for(LOOK_SLICE);
                    continue;
                }
            }
            char block[READ_BLOCK_BYTES];
            DWORD got = 0;
            DWORD want = std::min<DWORD>(ready, READ_BLOCK_BYTES);
            if (!ReadFile(input, block, want, &got, nullptr) || got == 0)
                return true;
            // A blocking read may return long after the stop, so its data is dropped before
            // anything is posted.
            if (state.stop)
                return false;
            pending.append(block, got);
        }
        post_lines(queue, pending);
    }
    return false;
}

#else

// Reads until the end of input or stop; false when stopped.
bool read_all(EventQueue& queue, State& state, std::string& pending) {
    char block[READ_BLOCK_BYTES];
    while (!state.stop) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, POLL_SLICE_MILLISECONDS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            continue;
        // When poll() itself failed, no read is tried and errno still holds poll's error for the
        // check below. A hang-up counts as ready, and the read then returns 0, which ends the
        // loop.
        ssize_t got = ready < 0 ? -1 : ::read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        pending.append(block, static_cast<std::size_t>(got));
        post_lines(queue, pending);
    }
    return !state.stop;
}

#endif

void run(EventQueue& queue, State& state) {
    std::string pending;
    if (!read_all(queue, state, pending))
        return;
    if (!pending.empty())
        post_line(queue, std::move(pending));
    queue.post(INPUT_CLOSED_EVENT, json::object());
}

}  // namespace

InputReader::InputReader(std::shared_ptr<EventQueue> queue) {
    thread_ = std::thread([queue = std::move(queue), state = state_] { run(*queue, *state); });
}

InputReader::~InputReader() {
    // The order matters: `stop` is set before `unstoppable` is read, while the thread sets
    // `unstoppable` before it first checks `stop`. If this side still sees false, the thread is
    // bound to see the stop before it starts a blocking read, so the join ends.
    state_->stop = true;
    // The thread keeps the queue and its state alive by itself, so it may outlive this object.
    if (state_->unstoppable) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace maelstrand::cli
