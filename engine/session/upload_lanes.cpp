/*
 * Runs a work function on chunks across several threads. A chunk moves from submit() through
 * queue_ to a lane, which calls the function without holding the lock, and then, with the
 * exception it may have thrown, through finished_ to take_finished(). One mutex guards both
 * containers, with a condition variable for each direction.
 */
#include "session/upload_lanes.h"

#include <stdexcept>
#include <utility>

namespace maelstrand {

UploadLanes::UploadLanes(int lanes, Work work) : work_(std::move(work)) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process. If the third of four lanes fails to start, the two already
    // running are joined here first.
    try {
        for (int i = 0; i < lanes; ++i)
            threads_.emplace_back([this] { run_lane(); });
    } catch (...) {
        close();
        throw;
    }
}

UploadLanes::~UploadLanes() {
    close();
}

void UploadLanes::submit(Chunk chunk) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(chunk));
    }
    queued_.notify_one();
}

std::vector<UploadLanes::Finished> UploadLanes::take_finished(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    finished_changed_.wait_for(lock, wait, [&] { return broken_ || !finished_.empty(); });
    if (broken_)
        throw std::runtime_error("An upload lane stopped: out of memory.");
    return std::exchange(finished_, {});
}

void UploadLanes::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) {
        // Threads joined earlier are skipped, which lets the destructor follow an explicit
        // close().
        if (thread.joinable())
            thread.join();
    }
}

void UploadLanes::run_lane() noexcept {
    try {
        for (;;) {
            Finished done;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (closing_)
                    return;
                done.chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            // A throwing chunk carries its exception along, and the lane goes on to the next one.
            try {
                work_(done.chunk);
            } catch (...) {
                done.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(done));
            }
            finished_changed_.notify_all();
        }
    } catch (...) {
        // Only memory for the record of a finished chunk can run out here. That chunk would
        // never be reported, so the worker learns that the lane is gone instead.
        broken_ = true;
        finished_changed_.notify_all();
    }
}

}  // namespace maelstrand
