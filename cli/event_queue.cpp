/*
 * Hands items from many threads to one consumer: a post appends under the mutex and signals the
 * condition variable, and both pops take from the front.
 */
#include "cli/event_queue.h"

namespace maelstrand::cli {

void EventQueue::post(QueuedItem item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    cv_.notify_one();
}

void EventQueue::post_event(const std::string& type, const json& payload) {
    QueuedItem item;
    item.type = type;
    item.payload = payload;
    post(std::move(item));
}

std::optional<QueuedItem> EventQueue::pop_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); }))
        return std::nullopt;
    QueuedItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<QueuedItem> EventQueue::try_pop() {
    // A deadline of now makes the wait test the queue once and return.
    return pop_until(Clock::now());
}

}  // namespace maelstrand::cli
