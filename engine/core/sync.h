// Small synchronisation pieces shared by the session and its workers.
//
// Event: a flag that threads can wait on with a bound (set wakes every waiter; clear makes the
// next waits wait again).
// ThreadGroup: starts detached threads that catch everything at their edge, and lets an owner
// that wants a clean exit (a test, a tool) wait, with a bound, until all of
// them have ended. No thread it starts keeps the process alive or is ever joined.
// KeyedWakeups: the condition variables of a table that many threads wait on, one per key, so
// that a change wakes only the waiters of its key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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

// A table that hundreds of workers wait on at once (a send's receipt, an envelope's post) would
// wake them all on every change with one condition variable, and they would queue for its lock
// only to find that the change was another's. Here each waiter sleeps on the condition of its
// key alone.
//
// Threading: every member is called with the owner's mutex held (the one the waits unlock), which
// also guards the table of keys.
template <class Key>
class KeyedWakeups {
  public:
    // Waits on `lock` until `done()` holds or `deadline` passes; returns `done()`. Woken by
    // notify(key) and notify_all().
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::unique_lock<std::mutex>& lock, const Key& key,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
        auto slot = slots_.try_emplace(key).first;
        ++slot->second.waiters;
        struct Leave {
            std::map<Key, Slot>& slots;
            typename std::map<Key, Slot>::iterator slot;
            ~Leave() {
                if (--slot->second.waiters == 0)
                    slots.erase(slot);
            }
        } leave{slots_, slot};
        return slot->second.changed.wait_until(lock, deadline, done);
    }
    void notify(const Key& key) {
        if (auto slot = slots_.find(key); slot != slots_.end())
            slot->second.changed.notify_all();
    }
    void notify_all() {
        for (auto& [key, slot] : slots_)
            slot.changed.notify_all();
    }

  private:
    struct Slot {
        std::condition_variable changed;
        int waiters = 0;
    };
    std::map<Key, Slot> slots_;
};

}  // namespace maelstrand
