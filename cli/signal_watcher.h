// SignalWatcher: turns SIGINT and SIGTERM into an interrupt on the event queue.
//
// Construct it on the main thread before any other thread exists: it blocks both signals in the
// calling thread, so every thread started later inherits the mask, and takes them
// synchronously on a thread of its own, so no code of ours ever runs in signal context. The
// first signal posts one interrupt item; any further one ends the process at once with
// EXIT_SIGNAL_BASE plus the signal number, for a user whose clean shutdown takes too long.
//
// Threading: the watcher thread only posts to the queue; the destructor (main thread) stops and
// joins it and restores the previous signal mask.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/event_queue.h"

namespace maelstrand::cli {

class SignalWatcher {
  public:
    explicit SignalWatcher(std::shared_ptr<EventQueue> queue);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    void run();

    std::shared_ptr<EventQueue> queue_;
    sigset_t signals_{};
    sigset_t previous_mask_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace maelstrand::cli
