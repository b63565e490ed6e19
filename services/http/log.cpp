/*
 * Stamps a line with UTC time and writes it to standard error under one process-wide lock. The
 * whole text is built before the lock is taken, so the lock covers just the write loop.
 */
#include "services/http/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace maelstrand::http {

namespace {

std::string utc_timestamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Adding 1000 and dropping the first digit pads to three places: 7 becomes 1007, then "007".
    return std::string(text, length) + "." + std::to_string(1000 + millis.count()).substr(1) + "Z";
}

}  // namespace

void log_line(std::string_view line) {
    static std::mutex mutex;
    std::string text = utc_timestamp();
    text.push_back(' ');
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(mutex);
    // A write may take part of the line; the lock is held for the rest, or another thread's text
    // could land in between.
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // nowhere to log to; the service goes on without it
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace maelstrand::http
