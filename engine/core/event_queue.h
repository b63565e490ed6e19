// EventQueue: the one road from every other thread to a front end's own thread.
//
// A session's threads post their events here through the sink that sink_for() makes, and a
// front end's worker threads (connect, invite, input reader, update check) post their own
// events the same way. Many producers, one consumer; the order of posting is the order of
// popping. Posting never blocks on the consumer and the queue has no bound of its own: what
// can arrive fast (progress) is already coalesced where it is made.
//
// Waking: a consumer with a loop of its own (a GUI) sets a wake-up callback. It runs on the
// posting thread, outside the queue's lock, each time a post finds the queue empty; the
// consumer then drains until try_pop() gives nothing. A consumer that stops draining early (a
// modal question is open) must drain again on its own when it may; no second wake-up comes for
// events that were already waiting.
//
// Threading: post, sink_for and set_wake from any thread; pop from one consumer thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json_util.h"

namespace maelstrand {

struct QueuedEvent {
    std::string type;
    json payload;
};

class EventQueue : public std::enable_shared_from_this<EventQueue> {
  public:
    using Clock = std::chrono::steady_clock;
    using Wake = std::function<void()>;

    static std::shared_ptr<EventQueue> create() {
        return std::shared_ptr<EventQueue>(new EventQueue);
    }

    void post(std::string type, json payload);
    // An event sink (type, payload) that posts here and keeps the queue alive as long as the
    // sink lives, so a session's last threads may still post after the front end let go.
    std::function<void(const std::string&, const json&)> sink_for();
    void set_wake(Wake wake);

    // The oldest event, waiting for one until `deadline`; nullopt when none came in time.
    std::optional<QueuedEvent> pop_until(Clock::time_point deadline);
    std::optional<QueuedEvent> try_pop() { return pop_until(Clock::now()); }
    std::size_t size() const;

  private:
    EventQueue() = default;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<QueuedEvent> events_;
    std::shared_ptr<const Wake> wake_;
};

}  // namespace maelstrand
