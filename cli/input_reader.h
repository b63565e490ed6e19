// InputReader: reads standard input line by line on a thread of its own and posts every line
// (without its line end) and then, once, the end of input to the event queue, as the events of
// cli/client_events.h.
//
// Threading: the reader thread only reads and posts. It waits in poll() with a short bound (on
// Windows it looks for input in short slices, and reads only what is there), so the destructor
// (main thread) can stop and join it even while nobody types. One input on Windows cannot be
// waited on that way, nor a read from it cut short: a pipe of another system handed in by a
// compatibility layer. There the thread owns everything it touches, and the destructor lets it
// go instead of waiting for a line that may never come; it posts nothing once stopped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/event_queue.h"

namespace maelstrand::cli {

class InputReader {
  public:
    explicit InputReader(std::shared_ptr<EventQueue> queue);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // What the reader thread shares with its owner.
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<bool> unstoppable{false};  // reads that a stop cannot cut short
    };

  private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace maelstrand::cli
