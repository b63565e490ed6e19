/*
 * Writes the client's output and keeps a board of progress lines, with an open question below
 * them, at the bottom of a terminal. Each permanent line follows the same order: clear_board wipes
 * the drawn rows, the text is written where they began, and draw_board puts them back beneath it.
 * The two share drawn_lines_, the number of rows now on the screen, so nothing may be written
 * between a draw and the next clear. Without a terminal, or in JSON mode, the board and the
 * question stay empty and both calls do nothing.
 */
#include "cli/console.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "cli/display_text.h"

namespace maelstrand::cli {
namespace {

// At most this many plain progress lines per second and transfer when not on a terminal.
constexpr auto PLAIN_PROGRESS_INTERVAL = std::chrono::milliseconds(500);
constexpr std::size_t DEFAULT_TERMINAL_COLUMNS = 80;
// The erase sequence wipes the whole row but leaves the cursor in its column, hence the carriage
// return first.
constexpr const char* CLEAR_LINE = "\r\x1b[2K";
// Moving up keeps the column, so this relies on CLEAR_LINE having put the cursor in the first one.
constexpr const char* UP_AND_CLEAR_LINE = "\x1b[1A\x1b[2K";
constexpr const char* REDACTED = "[redacted]";

#ifdef _WIN32

std::size_t terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // Both window edges are inclusive: 0 to 79 makes 80 columns.
        int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return static_cast<std::size_t>(columns);
    }
    return DEFAULT_TERMINAL_COLUMNS;
}

// A console that takes UTF-8 and the escape sequences that redraw a line (Windows 10 and later);
// any other output is written as to a file.
bool is_terminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // _isatty() is also true for other character devices such as NUL; GetConsoleMode() succeeds
    // only for a real console.
    if (!_isatty(_fileno(stdout)) || !GetConsoleMode(out, &mode))
        return false;
    SetConsoleOutputCP(CP_UTF8);
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The two platforms' functions take their arguments in opposite order, which this pair of wrappers
// hides.
void local_time(const std::time_t& now, std::tm& local) {
    localtime_s(&local, &now);
}

#else

std::size_t terminal_columns() {
    winsize size{};
    // A terminal may report a width of 0 when its size was never set; the default then applies.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DEFAULT_TERMINAL_COLUMNS;
}

bool is_terminal() {
    return ::isatty(STDOUT_FILENO);
}

void local_time(const std::time_t& now, std::tm& local) {
    localtime_r(&now, &local);
}

#endif

void write_err(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string terminal_safe(std::string_view text) {
    // Done first, so that the loop below can rely on whole sequences when it looks for C1
    // characters.
    std::string valid = utf8_replace_invalid(text);
    std::string safe;
    safe.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto byte = static_cast<unsigned char>(valid[i]);
        // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F. Both bytes are
        // consumed and give one "?"; other characters that begin with 0xC2 pass unchanged.
        bool c1 = byte == 0xC2 && i + 1 < valid.size() &&
                  static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
        if (c1) {
            safe += '?';
            ++i;
        } else if (byte == '\n' || byte == '\r' || byte == '\t') {
            safe += ' ';
        } else if (byte < 0x20 || byte == 0x7F) {
            safe += '?';
        } else {
            safe += valid[i];
        }
    }
    return safe;
}

json redact_secrets(json value) {
    static const std::set<std::string, std::less<>> secret_names = {
        "token", "relay_token", "contact_token", "secret", "relay_key"};
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            // A null stays null, so a reader can still tell an absent secret from a hidden one. A
            // match is replaced whole, even if it is an object or an array.
            if (secret_names.contains(key) && !member.is_null()) {
                member = REDACTED;
            } else {
                member = redact_secrets(std::move(member));
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value)
            item = redact_secrets(std::move(item));
    }
    return value;
}

std::string clock_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    local_time(now, local);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%I:%M %p", &local);
    std::string result(text, length);
    result.erase(0, result.find_first_not_of('0'));
    return result;
}

Console::Console(bool json_mode) : json_mode_(json_mode), terminal_(is_terminal()) {}

Console::~Console() {
    // The cursor still rests behind the last drawn row; the line break lets whatever prints next
    // start on a row of its own.
    if (drawn_lines_)
        write_out("\n");
}

void Console::write_out(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void Console::json_line(const std::string& type, const json& payload) {
    if (!json_mode_)
        return;
    json line = {{"type", type}, {"payload", redact_secrets(payload)}};
    // Non-ASCII characters are written as escapes, and invalid UTF-8 is replaced, where dump()
    // would by default throw.
    write_out(line.dump(-1, ' ', true, json::error_handler_t::replace) + "\n");
}

void Console::line(std::string_view text) {
    if (json_mode_)
        return;
    clear_board();
    write_out(terminal_safe(text) + "\n");
    draw_board();
}

void Console::prompt(std::string_view text) {
    if (json_mode_) {
        write_err(terminal_safe(text) + "\n");
        return;
    }
    line(text);
}

void Console::warning(std::string_view text) {
    // Standard error often shows on the same terminal, so the board has to make way for this text
    // as well.
    clear_board();
    write_err(terminal_safe(text) + "\n");
    draw_board();
}

void Console::failure(std::string_view text) {
    json_line("error", {{"text", utf8_replace_invalid(text)}});
    clear_board();
    write_err(terminal_safe(text) + "\n");
    draw_board();
}

void Console::progress(const std::string& id, const ProgressView& view, bool changed) {
    if (json_mode_)
        return;
    if (!terminal_) {
        auto now = Clock::now();
        auto last = last_plain_.find(id);
        // A transfer's first line and a new status skip the limit. With unchanged updates at 0,
        // 200 and 600 ms, the first and the last are printed, since the time is stored only for
        // printed lines.
        if (!changed && last != last_plain_.end() && now - last->second < PLAIN_PROGRESS_INTERVAL)
            return;
        last_plain_[id] = now;
        write_out(terminal_safe(plain_progress_line(view)) + "\n");
        return;
    }
    clear_board();
    ProgressView safe = view;
    // Cleaned before it is stored, because draw_board writes the board's lines without another
    // pass through terminal_safe().
    safe.filename = terminal_safe(view.filename);
    auto entry = std::find_if(board_.begin(), board_.end(),
                              [&](const auto& active) { return active.first == id; });
    // A new transfer goes to the end and a known one is replaced in place, so rows don't change
    // order while they update.
    if (entry == board_.end()) {
        board_.emplace_back(id, safe);
    } else {
        entry->second = safe;
    }
    draw_board();
}

void Console::ask(std::string_view text) {
    // question_ stays empty on this path, which makes the later answer_given() a no-op.
    if (json_mode_ || !terminal_) {
        prompt(text);
        return;
    }
    clear_board();
    question_ = terminal_safe(text);
    draw_board();
}

void Console::answer_given() {
    if (question_.empty())
        return;
    clear_board();
    // The answered question stays on the screen above, as a plain line would.
    write_out(question_ + "\n");
    question_.clear();
    draw_board();
}

void Console::finish(const std::string& id, std::string_view text) {
    // Forgetting the time lets a later transfer with the same id print its first line at once.
    last_plain_.erase(id);
    if (json_mode_)
        return;
    clear_board();
    erase_from_board(id);
    write_out(terminal_safe(text) + "\n");
    draw_board();
}

void Console::erase_from_board(const std::string& id) {
    std::erase_if(board_, [&](const auto& active) { return active.first == id; });
}

// The cursor rests at the end of the last progress line; this wipes every progress line and
// leaves the cursor at the start of the first one.
void Console::clear_board() {
    if (!drawn_lines_)
        return;
    std::string bytes = CLEAR_LINE;
    // The cursor's own row is already wiped, so three drawn rows need two steps up.
    for (std::size_t line = 1; line < drawn_lines_; ++line)
        bytes += UP_AND_CLEAR_LINE;
    write_out(bytes);
    drawn_lines_ = 0;
}

void Console::draw_board() {
    if (!terminal_ || (board_.empty() && question_.empty()))
        return;
    // One column spare: a line that fills the last column makes some terminals wrap early.
    std::size_t columns = terminal_columns() - 1;
    std::string bytes;
    for (const auto& [id, view] : board_) {
        if (!bytes.empty())
            bytes += '\n';
        bytes += terminal_progress_line(view, columns);
    }
    if (!question_.empty()) {
        if (!bytes.empty())
            bytes += '\n';
        // The question gets one column less to leave room for the blank before the typed answer:
        // at 80 columns, 78 for the text and 79 in all.
        bytes += shorten_to_width(question_, columns - 1) + " ";
    }
    write_out(bytes);
    // Counts one row per entry, which holds only while no entry wraps or contains a line break; a
    // wrong count would make clear_board wipe too few or too many rows.
    drawn_lines_ = board_.size() + (question_.empty() ? 0 : 1);
}

}  // namespace maelstrand::cli
