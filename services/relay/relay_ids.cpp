/*
 * Accepts or refuses identifiers by length and character alone, so the same text gets the same
 * answer everywhere.
 */
#include "services/relay/relay_ids.h"

#include <algorithm>
#include <charconv>

namespace maelstrand::relay {

namespace {

// The ranges are written out because std::isalnum depends on the locale.
bool is_base64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

bool valid_file_id(std::string_view text) {
    return !text.empty() && text.size() <= MAX_FILE_ID_LENGTH &&
           std::all_of(text.begin(), text.end(), is_base64url);
}

std::optional<std::uint64_t> parse_chunk_index(std::string_view text, std::uint64_t max_index) {
    // Twenty digits already exceed any index a store accepts; shorter text cannot overflow.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    // Refusing "07" leaves each index a single spelling.
    if (text.size() > 1 && text.front() == '0')
        return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // The error code can be ignored: only 1 to 19 digits get here, and nineteen nines are still
    // below 2^64.
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > max_index)
        return std::nullopt;
    return value;
}

}  // namespace maelstrand::relay
