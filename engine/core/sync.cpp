#include "core/sync.h"

#include <thread>

namespace maelstrand {

void ThreadGroup::spawn(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
        if (idle_ > handed_.size()) {
            handed_.push_back(std::move(work));
            handed_over_.notify_one();
            return;
        }
    }
    try {
        std::thread(&ThreadGroup::serve, shared_from_this(), std::move(work)).detach();
    } catch (...) {
        std::lock_guard lock(mutex_);
        --running_;
        cv_.notify_all();
        throw;
    }
}

void ThreadGroup::serve(std::shared_ptr<ThreadGroup> self, std::function<void()> work) {
    for (;;) {
        try {
            work();
        } catch (...) {
        }
        work = nullptr;  // drop the captured owners before counting the work as ended
        std::unique_lock lock(self->mutex_);
        --self->running_;
        self->cv_.notify_all();
        if (self->idle_ >= MAX_IDLE_THREADS)
            return;
        ++self->idle_;
        // A wait that times out with work handed over still takes it: no item is left behind.
        const bool handed =
            self->handed_over_.wait_for(lock, IDLE_WAIT, [&] { return !self->handed_.empty(); });
        --self->idle_;
        if (!handed)
            return;
        work = std::move(self->handed_.front());
        self->handed_.pop_front();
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
