// _recv_json_line over a socket that holds the input and is then closed: the handshake lines
// that the two ends of a direct transfer exchange before any frame. Lines are read one after
// another until one fails, as a reader that keeps the bytes behind each line feed for what
// follows. The first input byte sets the line limit (255: the protocol's 8192 bytes; any other
// value n: 16 n bytes), so that short inputs reach the limit too. Every failure is a
// DirectError; every line read is a JSON object no longer than the limit.
#include <cstddef>
#include <cstdint>

#include "session/direct_transfer.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;
using namespace maelstrand::direct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t limit =
        data[0] == 0xFF ? DIRECT_MAX_HANDSHAKE_BYTES : std::size_t{data[0]} * 16;
    Socket reader = fuzz::socket_holding(fuzz::as_text(data + 1, size - 1));
    try {
        for (;;) {
            json line = _recv_json_line(reader, limit);
            fuzz::require(line.is_object(), "a handshake line is a JSON object");
        }
    } catch (const DirectError&) {
    }
    return 0;
}
