// One transfer as the screen shows it while it runs: direction and name, status, a bar with
// the percent, bytes done of the size, rate, time left and the route ("via relay" or "direct").
//
// On a terminal the line is redrawn in place, so it must never wrap: it is fitted to the
// terminal's width in display columns, first by narrowing the bar and the file name (which
// keeps its end, where the extension is), then by leaving out columns, least useful first.
// Elsewhere (a pipe, a file) each line is printed whole, without the bar.
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace maelstrand::cli {

struct ProgressView {
    std::string direction;  // "Send" or "Receive"
    std::string filename;
    std::string status;  // "Sending", "Waiting for the peer", ...
    std::string route;   // "via relay", "direct" or empty
    std::optional<int> percent;
    std::optional<std::int64_t> done;  // bytes done of `size`, when known
    std::int64_t size = 0;
    std::int64_t rate_bps = 0;
    std::int64_t eta_seconds = 0;
};

// "Send 報告.pdf  Sending  42%  1.2 MiB of 3.0 MiB  3.4 MiB/s  0:12 left  via relay"
std::string plain_progress_line(const ProgressView& view);
// The same with a bar after the status, fitted to `columns` display columns.
std::string terminal_progress_line(const ProgressView& view, std::size_t columns);

}  // namespace maelstrand::cli
