/*
 * Counts detached threads under one mutex: spawn adds one, each thread takes itself off as it
 * ends, and wait_idle sleeps until the count is zero.
 */
#include "core/sync.h"

#include <thread>

namespace maelstrand {

void ThreadGroup::spawn(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // Counted before the thread exists, so a wait_idle right after spawn cannot miss it.
        ++running_;
    }
    // The thread shares ownership of the group, so the mutex and the count outlive an owner that
    // lets go early.
    auto self = shared_from_this();
    try {
        std::thread([self, work = std::move(work)]() mutable {
            try {
                work();
            } catch (...) {
            }
            work = nullptr;  // drop the captured owners before counting the thread as ended
            std::lock_guard lock(self->mutex_);
            --self->running_;
            self->cv_.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(mutex_);
        // No thread was started, so nothing else would take this one off the count.
        --running_;
        throw;
    }
}

bool ThreadGroup::wait_idle(double seconds) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return running_ == 0; });
}

int ThreadGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

}  // namespace maelstrand
