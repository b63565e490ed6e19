/*
 * Kills the process with SIGKILL at the chosen point, so that no signal handler, destructor or
 * buffer flush can run first.
 */
#include "services/relay/fault_point.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace maelstrand::relay {

void fault_point([[maybe_unused]] std::string_view name) {
#ifdef MAELSTRAND_FAULT_POINTS
    // Read once, at the first call; later changes to the environment have no effect.
    static const std::string chosen = [] {
        const char* value = std::getenv("MAELSTRAND_RELAY_FAULT");
        return std::string(value ? value : "");
    }();
    if (!chosen.empty() && chosen == name)
        std::raise(SIGKILL);
#endif
}

}  // namespace maelstrand::relay
