// The relay's request handling in process: its routes, handlers and access policies over an
// in-memory store, fed the bytes a client sends on one connection (parsed and dispatched as
// the HTTP server does, see support/http_exchange.h). The first input byte picks the access
// policy: 0 open (a loopback relay), 1 the access key, 2 a relay token or the key, 3 a relay
// token only; the rest is the connection's bytes. The store's limits are small, so that short
// inputs reach the storage refusals and the paging of replies.
//
// A handler never fails on what a client sends: no reply is a 500.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/http_exchange.h"
#include "services/relay/access_policy.h"
#include "services/relay/relay_service.h"
#include "services/relay/relay_store.h"

using namespace maelstrand;
using namespace maelstrand::relay;

namespace {

std::int64_t fixed_now() {
    return fuzz::FIXED_NOW;
}

std::unique_ptr<TokenAccessPolicy> token_policy() {
    return std::make_unique<TokenAccessPolicy>(tokens::TokenSigner(fuzz::fixed_token_secret()),
                                               &fixed_now);
}

std::unique_ptr<AccessKeyPolicy> key_policy() {
    return std::make_unique<AccessKeyPolicy>(fuzz::RELAY_ACCESS_KEY);
}

const AccessPolicy& policy(std::uint8_t choice) {
    static const OpenAccess open;
    static const std::unique_ptr<AccessPolicy> key = key_policy();
    static const TokenOrKeyAccess token_or_key(token_policy(), key_policy());
    static const std::unique_ptr<AccessPolicy> token = token_policy();
    switch (choice % 4) {
        case 1:
            return *key;
        case 2:
            return token_or_key;
        case 3:
            return *token;
        default:
            return open;
    }
}

StoreSettings small_store() {
    StoreSettings settings;
    settings.limits.max_messages_per_session = 4;
    settings.limits.max_session_bytes = 4096;
    settings.limits.max_total_bytes = 6144;
    return settings;
}

RelayLimits small_replies() {
    RelayLimits limits;
    limits.messages_per_reply = 3;
    limits.max_reply_bytes = 512;
    return limits;
}

const std::filesystem::path& upload_dir() {
    static const std::filesystem::path dir = [] {
        auto path = fuzz::scratch_folder() / "uploads";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto store = make_memory_store(small_store());
    RelayService service(*store, policy(data[0]), small_replies());
    http::Router router;
    service.add_routes(router);
    for (unsigned status :
         fuzz::serve_wire(router, fuzz::as_text(data + 1, size - 1), upload_dir()))
        fuzz::require(status != 500, "the relay answers no request with a server error");
    return 0;
}
