// The identifiers that relay requests carry in their paths. Every one is checked before it
// reaches a store (the session id by the engine's is_session_id, the others here), and only
// checked identifiers ever become part of a file name.
//
// Threading: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace maelstrand::relay {

constexpr std::size_t MAX_FILE_ID_LENGTH = 64;

// 1 to 64 characters of the base64url alphabet A-Z, a-z, 0-9, '-', '_'.
bool valid_file_id(std::string_view text);
// A decimal number from 0 to `max_index`: digits only, no sign, no leading zero except "0".
std::optional<std::uint64_t> parse_chunk_index(std::string_view text, std::uint64_t max_index);

}  // namespace maelstrand::relay
