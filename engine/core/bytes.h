// Byte strings and the conversions between them and text that every layer uses.
//
// Threading: every function is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace maelstrand {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);
std::string to_text(const Bytes& bytes);
std::string hex_lower(const Bytes& bytes);

}  // namespace maelstrand
