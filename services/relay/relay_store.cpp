/*
 * Tests a planned change in stored bytes against the session's limit first, then the whole
 * store's.
 */
#include "services/relay/relay_store.h"

#include <algorithm>

namespace maelstrand::relay {

Refusal quota_refusal(const StoreLimits& limits, std::uint64_t session_bytes,
                      std::uint64_t total_bytes, std::uint64_t removed, std::uint64_t added) {
    // Capping at usage stops unsigned wrap-around: usage 100, removed 150, added 30 gives 30.
    auto after = [&](std::uint64_t usage) { return usage - std::min(usage, removed) + added; };
    if (after(session_bytes) > limits.max_session_bytes)
        return Refusal::session_full;
    if (after(total_bytes) > limits.max_total_bytes)
        return Refusal::relay_full;
    return Refusal::none;
}

}  // namespace maelstrand::relay
