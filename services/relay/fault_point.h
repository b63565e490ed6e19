// Fault points: places where a test build of the relay can be made to die at once, as a crash
// or a power cut would, to check what a restart finds. The environment variable
// MAELSTRAND_RELAY_FAULT names the point; builds without MAELSTRAND_FAULT_POINTS ignore it.
//
// Threading: safe from any thread.
#pragma once

#include <string_view>

namespace maelstrand::relay {

// Between storing an upload's bytes under their final name and recording them in the index.
inline constexpr std::string_view FAULT_CHUNK_STORED = "chunk-stored";

void fault_point(std::string_view name);

}  // namespace maelstrand::relay
