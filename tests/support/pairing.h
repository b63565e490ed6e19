// Test support: two real sessions paired over one relay, each with its own event log.
//
// The constructor returns once both sides are paired and have received each other's intro, so
// each side's capability tests answer at once. The destructor stops both sessions and waits,
// bounded, for every thread they started, so that no session thread outlives a test.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "session/session.h"
#include "tests/support/events.h"

namespace maelstrand::test {

struct TestClient {
    EventLog events;
    std::shared_ptr<SecureSession> session;
};

// What both clients of a pair present: the pair code they meet with (a fresh one when absent)
// and the relay access headers (none when empty).
struct PairingAccess {
    std::optional<PairCode> pair_code;
    std::string relay_key;
    std::string relay_token;
};

class PairedClients {
  public:
    // Fails with std::runtime_error (carrying both event logs) when the pairing does not
    // complete in time.
    explicit PairedClients(const std::string& relay_url, SessionOptions alice_options = {},
                           SessionOptions bob_options = {}, const PairingAccess& access = {});
    ~PairedClients();
    PairedClients(const PairedClients&) = delete;
    PairedClients& operator=(const PairedClients&) = delete;

    TestClient& alice() { return *alice_; }
    TestClient& bob() { return *bob_; }
    // Stops both sessions; returns whether all their threads ended within `seconds`.
    bool stop(double seconds = 30);

  private:
    std::unique_ptr<TestClient> alice_ = std::make_unique<TestClient>();
    std::unique_ptr<TestClient> bob_ = std::make_unique<TestClient>();
};

}  // namespace maelstrand::test
