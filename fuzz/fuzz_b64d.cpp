// b64d over any text: every wire member that carries bytes (keys, nonces, ciphertexts, salts,
// MACs, invite bodies) is read with it. It either fails with DecodeError or returns bytes that
// b64e writes as text b64d reads back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "core/crypto.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes decoded;
    try {
        decoded = b64d(fuzz::as_text(data, size));
    } catch (const DecodeError&) {
        return 0;
    }
    fuzz::require(decoded.size() <= size / 4 * 3 + 2, "decoding never grows the data");
    fuzz::require(b64d(b64e(decoded)) == decoded, "encoded bytes decode back to themselves");
    return 0;
}
