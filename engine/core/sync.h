// Small synchronisation pieces shared by the session and its workers.
//
// Event: a flag that threads can wait on with a bound (set wakes every waiter; clear makes the
// next waits wait again).
// ThreadGroup: starts detached threads that catch everything at their edge, and lets an owner
// that wants a clean exit (a test, a tool) wait, with a bound, until all of
// them have ended. No thread it starts keeps the process alive or is ever joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace maelstrand {

class Event {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Waits up to `seconds`; returns whether the event is set.
    bool wait_for(double seconds) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

class ThreadGroup : public std::enable_shared_from_this<ThreadGroup> {
  public:
    static std::shared_ptr<ThreadGroup> create() {
        return std::shared_ptr<ThreadGroup>(new ThreadGroup);
    }

    // Runs `work` on a new detached thread. `work` must catch what it wants reported; anything
    // that still escapes is swallowed here so that no thread ever terminates the process.
    // What `work` captured is released before the thread counts as ended.
    void spawn(std::function<void()> work);

    // Waits up to `seconds` for every thread started by spawn() to end; returns whether they did.
    bool wait_idle(double seconds) const;
    int running() const;

  private:
    ThreadGroup() = default;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int running_ = 0;
};

}  // namespace maelstrand
