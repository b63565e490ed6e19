// EventQueue: the one road from every other thread to the main thread, which alone prints and
// alone acts on the session. The session's threads post its events through the sink; the
// client's own connect worker, standard-input reader and signal watcher post their items here
// too. Many producers, one consumer; posting never blocks and the queue has no bound, so an
// engine thread is never held up by a slow terminal.
//
// Threading: post from any thread; pop from the main thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_util.h"

namespace maelstrand::cli {

struct QueuedItem {
    enum class Kind {
        event,           // a session event, or the client's own "connected"
        connect_failed,  // start() failed: `text` and `exit_code`
        input_line,      // one line of standard input in `text`, without its line end
        input_closed,    // end of standard input
        interrupt,       // the first SIGINT or SIGTERM
    };
    Kind kind = Kind::event;
    std::string type;
    json payload;
    std::string text;
    int exit_code = 0;
};

class EventQueue {
  public:
    using Clock = std::chrono::steady_clock;

    void post(QueuedItem item);
    void post_event(const std::string& type, const json& payload);
    // The oldest item, waiting for one until `deadline`; nullopt when none came in time.
    std::optional<QueuedItem> pop_until(Clock::time_point deadline);
    std::optional<QueuedItem> try_pop();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<QueuedItem> items_;
};

}  // namespace maelstrand::cli
