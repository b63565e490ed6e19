/*
 * Copies text to byte vectors and back unchanged, with no check of the encoding, and writes bytes
 * as lower-case hex.
 */
#include "core/bytes.h"

namespace maelstrand {

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string to_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string hex_lower(const Bytes& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High nibble first: 0x4F gives 4f.
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

}  // namespace maelstrand
