#include "tests/support/events.h"

namespace maelstrand::test {

void EventLog::add(const std::string& type, const json& payload) {
    // Notified under the lock: a waiter that sees "stopped" may destroy the log as soon as it
    // wakes, so nothing here may touch the condition after the lock is let go.
    std::lock_guard lock(mutex_);
    events_.push_back({type, payload, std::chrono::steady_clock::now()});
    cv_.notify_all();
}

std::optional<RecordedEvent> EventLog::wait_for(
    const std::function<bool(const RecordedEvent&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<RecordedEvent> found;
    std::size_t checked = 0;
    cv_.wait_for(lock, timeout, [&] {
        for (; checked < events_.size(); ++checked) {
            if (match(events_[checked])) {
                found = events_[checked];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<RecordedEvent> EventLog::wait_for_type(const std::string& type,
                                                     std::chrono::milliseconds timeout) {
    return wait_for([&](const RecordedEvent& e) { return e.type == type; }, timeout);
}

std::optional<RecordedEvent> EventLog::wait_for_text(const std::string& type,
                                                     const std::string& text,
                                                     std::chrono::milliseconds timeout) {
    return wait_for([&](const RecordedEvent& e) { return e.type == type && e.text() == text; },
                    timeout);
}

std::vector<RecordedEvent> EventLog::all() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> EventLog::of_type(const std::string& type) const {
    std::vector<RecordedEvent> out;
    for (auto& e : all()) {
        if (e.type == type)
            out.push_back(e);
    }
    return out;
}

std::string EventLog::dump() const {
    std::string out;
    for (auto& e : all())
        out += e.type + " " + e.payload.dump() + "\n";
    return out;
}

}  // namespace maelstrand::test
