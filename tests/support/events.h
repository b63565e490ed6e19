// Test support: a thread-safe record of the events a session emits, with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace maelstrand::test {

struct RecordedEvent {
    std::string type;
    json payload;
    std::chrono::steady_clock::time_point at{};  // when the session emitted it
    std::string text() const { return json_text(payload, "text"); }
};

// The records live apart from the log, shared with every sink handed out: a session whose
// threads outlast their owner's bounded wait at its stop (a relay under overload) still writes
// into live memory, never into a log already destroyed.
class EventLog {
  public:
    EventLog() = default;
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // The sink to hand to a session.
    std::function<void(const std::string&, const json&)> sink() {
        return [records = records_](const std::string& type, const json& payload) {
            records->add(type, payload);
        };
    }
    void add(const std::string& type, const json& payload) { records_->add(type, payload); }

    // Waits until an event matching `match` was recorded; returns it (or nullopt after timeout).
    std::optional<RecordedEvent> wait_for(
        const std::function<bool(const RecordedEvent&)>& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<RecordedEvent> wait_for_type(
        const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::optional<RecordedEvent> wait_for_text(
        const std::string& type, const std::string& text,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<RecordedEvent> all() const;
    std::vector<RecordedEvent> of_type(const std::string& type) const;
    // Every recorded event, one per line, for failure messages.
    std::string dump() const;

  private:
    struct Records {
        void add(const std::string& type, const json& payload);
        mutable std::mutex mutex;
        std::condition_variable cv;
        std::vector<RecordedEvent> events;
    };
    const std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

}  // namespace maelstrand::test
