/*
 * Runs one loop on a background thread: wait out the interval, sweep the store with the clock's
 * current time, log what was removed. The constructor starts the loop, and the destructor requests
 * a stop before joining, since the loop has no other way out.
 */
#include "services/relay/cleanup.h"

#include <string>

#include "services/http/log.h"

namespace maelstrand::relay {

CleanupTimer::CleanupTimer(RelayStore& store, std::chrono::milliseconds interval, Clock clock)
    : store_(store),
      interval_(interval),
      clock_(std::move(clock)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

CleanupTimer::~CleanupTimer() {
    thread_.request_stop();
    thread_.join();
}

void CleanupTimer::run(std::stop_token stop) {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // The predicate is constantly false, so a spurious wake-up goes back to sleep; only
            // the interval's end or a stop request ends the wait.
            wake_.wait_for(lock, stop, interval_, [] { return false; });
        }
        if (stop.stop_requested())
            return;
        sweep_once();
    }
}

void CleanupTimer::sweep_once() {
    // An exception that left the thread's function would end the process, so a failed sweep is
    // only logged and the next interval tries again.
    try {
        auto result = store_.sweep(clock_());
        if (result.chunks_expired > 0 || result.sessions_expired > 0) {
            http::log_line("clean-up: " + std::to_string(result.chunks_expired) +
                           " chunks expired, " + std::to_string(result.sessions_expired) +
                           " idle sessions emptied");
        }
    } catch (const std::exception& e) {
        http::log_line(std::string("clean-up failed: ") + e.what());
    } catch (...) {
        http::log_line("clean-up failed");
    }
}

}  // namespace maelstrand::relay
