// InputReader: reads standard input line by line on a thread of its own and posts every line
// (without its line end) and then, once, the end of input to the event queue, as the events of
// cli/client_events.h.
//
// Threading: the reader thread only reads and posts. It waits in poll() with a short bound (on
// Windows it looks for input in short slices, and reads only what is there), so the destructor
// (main thread) can stop and join it even while nobody types.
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

  private:
    void run();
    // Reads until the end of input or stop; false when stopped.
    bool read_all(std::string& pending);
    // Posts every complete line in `pending`; keeps the unfinished rest.
    void post_lines(std::string& pending);

    std::shared_ptr<EventQueue> queue_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace maelstrand::cli
