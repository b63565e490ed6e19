// Test support: a TransferContext without a session, to drive one transfer worker by hand: keys
// of its own, a relay client for a given address, events into an EventLog, a peer with every
// capability but receipts and cancels, posts that fail, no patience with a relay that is gone
// (a transfer ends after its own retries), and a stop() that cancels everything. Its threads are
// waited for in the destructor.
#pragma once

#include <memory>
#include <string>

#include "core/sync.h"
#include "session/transfer_context.h"
#include "tests/support/events.h"

namespace maelstrand::test {

class OfflineContext final : public TransferContext {
  public:
    explicit OfflineContext(const std::string& relay_url);
    ~OfflineContext() override;

    EventLog events;
    void stop();

    const std::string& session_id() const override { return session_id_; }
    const std::string& client_id() const override { return client_id_; }
    const SessionOptions& options() const override { return options_; }
    std::optional<SessionKeys> keys() const override { return keys_; }
    std::optional<std::string> peer_id() const override { return std::nullopt; }
    // No receipts: nobody would send one.
    std::set<std::string> peer_capabilities_after_intro() override {
        std::set<std::string> names = INTRO_CAPABILITIES;
        names.erase(RECEIPT_CAPABILITY);
        names.erase(CANCEL_CAPABILITY);
        return names;
    }
    RelayClient& relay() override { return relay_; }
    TransferSignals& signals() override { return signals_; }
    std::uint64_t relay_moves() const override { return 0; }
    void emit(const std::string& type, json payload) override { events.add(type, payload); }
    bool is_cancelled(const std::string&) const override { return stop_.is_set(); }
    bool stopping() const override { return stop_.is_set(); }
    bool wait_unless_cancelled(const std::string&, double seconds) const override {
        return stop_.wait_for(seconds);
    }
    void pause(double seconds) const override { stop_.wait_for(seconds); }
    bool cancelled_by_peer(const std::string&) const override { return false; }
    void transfer_began(const std::string&) override {}
    void forget_cancelled(const std::string&) override {}
    void notify_peer(const std::string&, const json&) override {}
    void post_secure(const std::string& kind, const json&, const std::string&) override;
    bool spawn(std::function<void(TransferContext&)> work) override;

  private:
    std::string session_id_;
    std::string client_id_;
    SessionOptions options_;
    SessionKeys keys_;
    RelayClient relay_;
    TransferSignals signals_;
    Event stop_;
    std::shared_ptr<ThreadGroup> threads_ = ThreadGroup::create();
};

}  // namespace maelstrand::test
