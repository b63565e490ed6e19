// parse_pair_code over any text, as a user pastes it. It either fails with std::invalid_argument
// (too short, invalid characters) or returns a code of the right shape whose display form reads
// back as the same code.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/crypto.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairCode code;
    try {
        code = parse_pair_code(fuzz::as_text(data, size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    fuzz::require(code.session_id.size() == ROOM_CHARS && code.secret.size() == SECRET_CHARS,
                  "a parsed pair code has a 10-character session id and a 32-character secret");
    fuzz::require(parse_pair_code(code.display()) == code,
                  "the display form of a parsed pair code reads back as the same code");
    return 0;
}
