// Test support: reading a transfer's course out of a session's event log.
//
// A transfer's events carry its id: "transfer" for progress, and exactly one final event, the
// one whose phase is "done", "cancelled" or "failed".
//
// Threading: the functions read the log through its own lock; call them from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/events.h"

namespace maelstrand::test {

bool is_transfer_event(const RecordedEvent& event, const std::string& id);
bool is_final_transfer_event(const RecordedEvent& event, const std::string& id);

// The final event of transfer `id`, or nullopt after `timeout`.
std::optional<RecordedEvent> wait_for_final(EventLog& log, const std::string& id,
                                            std::chrono::milliseconds timeout);

// The receiver's "file_offer" event for `filename`: its offer record, or nullopt after timeout.
std::optional<json> wait_for_offer(EventLog& log, const std::string& filename,
                                   std::chrono::milliseconds timeout);

// The texts of transfer `id`'s events, in order.
std::vector<std::string> transfer_texts(const EventLog& log, const std::string& id);

// The texts of every "log" event, in order.
std::vector<std::string> log_texts(const EventLog& log);

// Empty when `actual` is what the session's progress coalescing may make of the uncoalesced
// `expected`: the same texts in the same order, except that progress lines ("...: {n}%") may be
// missing, but never the first or the last of a run of them. Otherwise what differs.
std::string coalescing_mismatch(const std::vector<std::string>& actual,
                                const std::vector<std::string>& expected);

}  // namespace maelstrand::test
