/*
 * Passes events between threads under one mutex: posting appends and signals, popping sleeps until
 * something is queued or the deadline passes.
 */
#include "core/event_queue.h"

namespace maelstrand {

void EventQueue::post(std::string type, json payload) {
    std::shared_ptr<const Wake> wake;
    {
        std::lock_guard lock(mutex_);
        // Tested before the push, so only the post that ends emptiness wakes the consumer. The
        // shared copy keeps this callback alive if set_wake replaces it meanwhile.
        if (events_.empty())
            wake = wake_;
        events_.push_back({std::move(type), std::move(payload)});
    }
    cv_.notify_one();
    if (wake && *wake)
        (*wake)();
}

std::function<void(const std::string&, const json&)> EventQueue::sink_for() {
    return [self = shared_from_this()](const std::string& type, const json& payload) {
        self->post(type, payload);
    };
}

void EventQueue::set_wake(Wake wake) {
    auto shared = std::make_shared<const Wake>(std::move(wake));
    std::lock_guard lock(mutex_);
    wake_ = std::move(shared);
}

std::optional<QueuedEvent> EventQueue::pop_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is tested even when the deadline has passed, so try_pop() takes a waiting
    // event without sleeping.
    if (!cv_.wait_until(lock, deadline, [&] { return !events_.empty(); }))
        return std::nullopt;
    QueuedEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

}  // namespace maelstrand
