/*
 * Starts two sessions with the same pair code and relay access, then blocks until both logs show a
 * peer event. Stopping signals both sessions before it waits for either.
 */
#include "tests/support/pairing.h"

#include <stdexcept>

namespace maelstrand::test {

PairedClients::PairedClients(const std::string& relay_url, SessionOptions alice_options,
                             SessionOptions bob_options, const PairingAccess& access) {
    PairCode code = access.pair_code.value_or(generate_pair_code());
    alice_->session =
        SecureSession::create(relay_url, code, "Alice", alice_->events.sink(), access.relay_key,
                              access.relay_token, std::move(alice_options));
    bob_->session =
        SecureSession::create(relay_url, code, "Bob", bob_->events.sink(), access.relay_key,
                              access.relay_token, std::move(bob_options));
    alice_->session->start();
    bob_->session->start();
    if (!alice_->events.wait_for_type("peer", std::chrono::seconds(30)) ||
        !bob_->events.wait_for_type("peer", std::chrono::seconds(30))) {
        // The destructor does not run for an object whose constructor throws, so the started
        // sessions are stopped here.
        stop();
        throw std::runtime_error("the two sessions did not pair:\n" + alice_->events.dump() +
                                 bob_->events.dump());
    }
}

PairedClients::~PairedClients() {
    stop();
}

bool PairedClients::stop(double seconds) {
    alice_->session->stop();
    bob_->session->stop();
    // Both waits run before the results are combined: `a && b` on the calls themselves would skip
    // Bob's wait when Alice's fails.
    bool a = alice_->session->wait_for_threads(seconds);
    bool b = bob_->session->wait_for_threads(seconds);
    return a && b;
}

}  // namespace maelstrand::test
