// _recv_frame over a socket that holds the input and is then closed: the chunk frames of a
// direct transfer, read one after another until one fails, as the receiver reads a whole
// stream. The first two input bytes, big-endian, less 256, set the frame limit (the receiver's
// chunk size plus slack), so that zero and negative limits are tried as well. Every failure is
// a DirectError; every frame read has from 1 to limit bytes.
#include <cstddef>
#include <cstdint>

#include "session/direct_transfer.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;
using namespace maelstrand::direct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::int64_t limit = (std::int64_t{data[0]} << 8 | data[1]) - 256;
    Socket reader = fuzz::socket_holding(fuzz::as_text(data + 2, size - 2));
    try {
        for (;;) {
            Bytes frame = _recv_frame(reader, limit);
            fuzz::require(!frame.empty() && static_cast<std::int64_t>(frame.size()) <= limit,
                          "a frame has from 1 to limit bytes");
        }
    } catch (const DirectError&) {
    }
    return 0;
}
