// Test support: a fixture with a real relay process, a folder for the files to send, one for
// downloads, and the pair of clients a test starts on that relay with the options it needs.
//
// Tear-down stops both clients and fails the test when a session thread outlives it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/pairing.h"
#include "tests/support/process.h"

namespace maelstrand::test {

class PairFixture : public ::testing::Test {
  protected:
    // The relay's command-line arguments, for a fixture that needs a relay set up otherwise.
    explicit PairFixture(std::vector<std::string> relay_args = {}) : relay(std::move(relay_args)) {}

    PairedClients& start_pair(const SessionOptions& alice, const SessionOptions& bob) {
        pair_ = std::make_unique<PairedClients>(relay.url(), alice, bob);
        return *pair_;
    }
    TestClient& alice() { return pair_->alice(); }
    TestClient& bob() { return pair_->bob(); }
    const std::string& session_id() { return alice().session->pair_code().session_id; }

    void TearDown() override {
        if (pair_) {
            EXPECT_TRUE(pair_->stop()) << "a session thread outlived the test";
        }
    }

    RelayProcess relay;
    TempDir sources;
    TempDir downloads;
    std::unique_ptr<PairedClients> pair_;
};

}  // namespace maelstrand::test
