// SideThread: one thread beside a transfer worker that runs one step at a time for it (reading
// the next chunk of a file, writing the one before), so that the worker meanwhile hashes what has
// arrived. A step reports how far it got through publish(); the worker follows with
// wait_beyond().
//
// Threading: start() and wait_beyond() belong to the owning worker; publish() to the step, on
// the side thread. The thread is joined by the destructor after the running step ends; a step
// does only local file work, which ends by itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace maelstrand {

class SideThread {
  public:
    using Step = std::function<void(SideThread&)>;
    struct Progress {
        std::size_t published = 0;
        bool ended = false;
    };

    SideThread();
    ~SideThread();
    SideThread(const SideThread&) = delete;
    SideThread& operator=(const SideThread&) = delete;

    // Runs `step` on the side thread; the step before must have ended (wait() or an ended
    // Progress).
    void start(Step step);
    // Waits until the step published more than `seen` or ended. Throws what the step threw once
    // it ended so.
    Progress wait_beyond(std::size_t seen);
    void wait() { wait_beyond(std::numeric_limits<std::size_t>::max()); }
    // For the step: how far it got.
    void publish(std::size_t value);

  private:
    void run() noexcept;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Step> step_;
    bool running_ = false;
    bool stopping_ = false;
    std::size_t published_ = 0;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace maelstrand
