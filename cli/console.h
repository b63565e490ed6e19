// Console: everything the client writes to the terminal or to a script.
//
// Human mode: lines on standard output. Transfer progress lines (and an open question below
// them) stay at the bottom and redraw in place while standard output is a terminal, fitted to
// its width in display columns; otherwise each change is a plain line, at most a few per second
// per transfer, plus every change of status and the final line. Text that
// comes from outside (the peer, the relay, the file system) passes terminal_safe() first, so
// that no one can send control sequences to the user's terminal through a chat line or a file
// name.
//
// JSON mode (--json): standard output carries only JSON objects, one per line; questions and
// failure texts go to standard error.
//
// Threading: main thread only. Every write is flushed at once, so a reader of a pipe or file
// sees each line as it happens.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/progress_line.h"
#include "core/json_util.h"

namespace maelstrand::cli {

// Valid UTF-8 (undecodable bytes replaced) without control characters: line breaks and tabs
// become blanks, every other C0 or C1 control character and DEL becomes "?".
std::string terminal_safe(std::string_view text);

// `value` with every secret replaced by "[redacted]": members named like one ("token",
// "relay_token", "contact_token", "secret", "relay_key") at any depth, such as the direct
// path's one-time token inside a raw offer. Every JSON line passes through it.
json redact_secrets(json value);

// Local wall-clock time on a 12-hour clock without leading zeros: "9:05 PM".
std::string clock_time();

class Console {
  public:
    explicit Console(bool json_mode);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool json_mode() const { return json_mode_; }

    // {"type": type, "payload": payload} on one line, secrets redacted (JSON mode only).
    void json_line(const std::string& type, const json& payload);
    // A permanent line (human mode only).
    void line(std::string_view text);
    // A question for the user: standard output in human mode, standard error in JSON mode.
    void prompt(std::string_view text);
    // A question that stays in sight until answer_given(): on a terminal it is redrawn below
    // the progress lines after every change; elsewhere it is printed once, like prompt().
    void ask(std::string_view text);
    void answer_given();
    // A warning for the user: standard error, in both modes.
    void warning(std::string_view text);
    // A failure that ends the command: standard error, and in JSON mode also an "error" line.
    void failure(std::string_view text);
    // The progress line of transfer `id`; `changed` marks a new status, always shown. On a
    // terminal it is fitted to the width; elsewhere it is the plain line.
    void progress(const std::string& id, const ProgressView& view, bool changed);
    // The last line of transfer `id`; it stays above the progress lines.
    void finish(const std::string& id, std::string_view text);

  private:
    using Clock = std::chrono::steady_clock;

    void write_out(std::string_view bytes);
    void clear_board();
    void draw_board();
    void erase_from_board(const std::string& id);

    bool json_mode_;
    bool terminal_;
    // Active transfers in the order they started, with their current line (terminal only).
    std::vector<std::pair<std::string, ProgressView>> board_;
    std::string question_;  // drawn below the board while open (terminal only)
    std::size_t drawn_lines_ = 0;
    // When each transfer last printed a plain progress line (no terminal).
    std::map<std::string, Clock::time_point> last_plain_;
};

}  // namespace maelstrand::cli
