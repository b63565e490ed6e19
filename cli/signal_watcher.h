// SignalWatcher: turns SIGINT and SIGTERM (on Windows: Ctrl-C, Ctrl-Break and closing the
// console) into an interrupt on the event queue.
//
// Construct it on the main thread before any other thread exists: it blocks both signals in the
// calling thread, so every thread started later inherits the mask, and takes them
// synchronously on a thread of its own, so no code of ours ever runs in signal context. The
// first signal posts one interrupt item; any further one ends the process at once with
// EXIT_SIGNAL_BASE plus the signal number, for a user whose clean shutdown takes too long.
//
// Threading: the watcher thread only posts to the queue; the destructor (main thread) stops and
// joins it and restores the previous signal mask. On Windows the system calls the console
// handler on a thread of its own, which posts in the same way; one watcher exists at a time.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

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
    std::shared_ptr<EventQueue> queue_;
#ifndef _WIN32
    void run();

    sigset_t signals_{};
    sigset_t previous_mask_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
#endif
};

}  // namespace maelstrand::cli
