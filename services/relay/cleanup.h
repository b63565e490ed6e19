// CleanupTimer: the relay's automatic clean-up. A thread of its own sweeps the store every
// interval (expired chunks, idle sessions), so that slow file removal never holds up requests.
//
// Threading: the sweep runs on the timer's thread; the destructor wakes it, waits for the sweep
// in progress to end and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "services/relay/relay_store.h"

namespace maelstrand::relay {

class CleanupTimer {
  public:
    using Clock = std::function<std::int64_t()>;  // Unix seconds
    CleanupTimer(RelayStore& store, std::chrono::milliseconds interval, Clock clock);
    ~CleanupTimer();
    CleanupTimer(const CleanupTimer&) = delete;
    CleanupTimer& operator=(const CleanupTimer&) = delete;

  private:
    void run(std::stop_token stop);
    void sweep_once();

    RelayStore& store_;
    const std::chrono::milliseconds interval_;
    const Clock clock_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;  // last: starts after everything it uses exists
};

}  // namespace maelstrand::relay
