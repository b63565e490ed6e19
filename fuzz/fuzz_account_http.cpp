// The account service's request handling in process: its routes and handlers over an accounts
// file with one account and a releases folder with a few published files (see
// support/account_fixture.h), fed the bytes a client sends on one connection, parsed and
// dispatched as the HTTP server does (see support/http_exchange.h). Inputs name the account's
// credential and contact token by the fixture's placeholders.
//
// A handler never fails on what a client sends: no reply is a 500.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/support/account_fixture.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/http_exchange.h"

using namespace maelstrand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto account =
        std::make_unique<fuzz::AccountFixture>(fuzz::scratch_folder() / "account");
    static const auto uploads = [] {
        auto folder = fuzz::scratch_folder() / "account-uploads";
        std::filesystem::create_directories(folder);
        return folder;
    }();
    const std::string wire = account->expand(fuzz::as_text(data, size));
    for (unsigned status : fuzz::serve_wire(account->router, wire, uploads))
        fuzz::require(status != 500, "the account service answers no request with a server error");
    return 0;
}
