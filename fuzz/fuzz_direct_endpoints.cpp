// _direct_endpoints_from_offer on any JSON as the direct_transfer object of a peer's offer: the
// addresses the receiver is about to connect to. Whatever the offer says, the result holds at
// most eight distinct endpoints, each a canonical private, loopback or link-local IPv4 address
// with a port from 1 to 65535.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "session/direct_transfer.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;
using namespace maelstrand::direct;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto block = fuzz::parse_json(fuzz::as_text(data, size));
    if (!block)
        return 0;
    std::vector<DirectEndpoint> endpoints = _direct_endpoints_from_offer(*block);
    fuzz::require(endpoints.size() <= DIRECT_MAX_ENDPOINTS, "at most eight endpoints");
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const DirectEndpoint& endpoint = endpoints[i];
        fuzz::require(endpoint.port >= 1 && endpoint.port <= 65535, "ports are 1 to 65535");
        fuzz::require(is_direct_address(endpoint.host), "hosts are direct addresses");
        fuzz::require(std::find(endpoints.begin(), endpoints.begin() + static_cast<long>(i),
                                endpoint) == endpoints.begin() + static_cast<long>(i),
                      "no endpoint is named twice");
    }
    return 0;
}
