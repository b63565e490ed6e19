/*
 * Hands steps one by one to a thread that lives as long as the object. One mutex and one condition
 * variable serve both directions: start() leaves the step for run(), and publish() or the step's
 * end wakes wait_beyond(). An exception is kept in failure_ until the worker waits.
 */
#include "session/side_thread.h"

#include <stdexcept>
#include <utility>

namespace maelstrand {

SideThread::SideThread() : thread_([this] { run(); }) {}

SideThread::~SideThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SideThread::start(Step step) {
    {
        std::lock_guard lock(mutex_);
        if (running_)
            throw std::logic_error("A side step started before the one before it ended.");
        step_ = std::move(step);
        // Set here and not on the side thread, so that a wait right after start() cannot mistake
        // the new step for an ended one.
        running_ = true;
        published_ = 0;
        failure_ = nullptr;
    }
    changed_.notify_all();
}

SideThread::Progress SideThread::wait_beyond(std::size_t seen) {
    std::unique_lock lock(mutex_);
    // With seen at 3, publishing 3 keeps waiting and 4 returns.
    changed_.wait(lock, [&] { return !running_ || published_ > seen; });
    if (!running_ && failure_)
        std::rethrow_exception(std::exchange(failure_, nullptr));
    return {published_, !running_};
}

void SideThread::publish(std::size_t value) {
    {
        std::lock_guard lock(mutex_);
        published_ = value;
    }
    changed_.notify_all();
}

void SideThread::run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || step_.has_value(); });
        if (stopping_)
            return;
        Step step = std::move(*step_);
        step_.reset();
        // The step runs unlocked because publish() takes the same mutex.
        lock.unlock();
        std::exception_ptr failure;
        try {
            step(*this);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace maelstrand
