#include "services/http/byte_budget.h"

#include <algorithm>

namespace maelstrand::http {

std::uint64_t ByteBudget::reserve_up_to(std::uint64_t wanted) {
    auto held = held_.load();
    while (true) {
        auto granted = held >= limit_ ? 0 : std::min(wanted, limit_ - held);
        if (granted == 0 || held_.compare_exchange_weak(held, held + granted))
            return granted;
    }
}

std::shared_ptr<void> ByteBudget::hold(std::uint64_t bytes) {
    // The deleter of an empty pointer still runs when the last copy goes.
    return std::shared_ptr<void>(nullptr, [this, bytes](void*) { release(bytes); });
}

}  // namespace maelstrand::http
