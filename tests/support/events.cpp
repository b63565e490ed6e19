/*
 * Records events from any thread and lets a test wait for one that matches a condition. Adding an
 * event wakes all waiters, which then test the events they have not looked at yet; the other
 * queries work on a copy of the list.
 */
#include "tests/support/events.h"

namespace maelstrand::test {

void EventLog::Records::add(const std::string& type, const json& payload) {
    std::lock_guard lock(mutex);
    // The time is taken under the lock, so the times in the list never go backwards.
    events.push_back({type, payload, std::chrono::steady_clock::now()});
    cv.notify_all();
}

std::optional<RecordedEvent> EventLog::wait_for(
    const std::function<bool(const RecordedEvent&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(records_->mutex);
    const auto& events = records_->events;
    std::optional<RecordedEvent> found;
    // Kept across wake-ups so that each event is tested once. It starts at 0, so events recorded
    // before the call count too. The match function runs under the lock and must not call back
    // into this log.
    std::size_t checked = 0;
    records_->cv.wait_for(lock, timeout, [&] {
        for (; checked < events.size(); ++checked) {
            if (match(events[checked])) {
                // Copied, because a later add may move the list's storage once the lock is
                // released.
                found = events[checked];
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
    std::lock_guard lock(records_->mutex);
    return records_->events;
}

std::vector<RecordedEvent> EventLog::of_type(const std::string& type) const {
    std::vector<RecordedEvent> out;
    // The loop runs over a snapshot, so the lock is not held while filtering.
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
