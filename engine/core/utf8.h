// The one UTF-8 decoder of the engine: validation, repair, trimming and canonical JSON all read
// text through it, so they agree on what a character is.
//
// Threading: pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace maelstrand {

// Decodes the sequence at `pos` and moves `pos` past it. A byte that starts no valid sequence
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate or a value
// above U+10FFFF) gives nullopt and moves `pos` on by that one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Whether `byte` continues a sequence rather than starting one.
constexpr bool is_utf8_continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace maelstrand
