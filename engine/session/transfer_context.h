// TransferContext: what a transfer worker may use of its session, and nothing more. The send
// worker, the download worker with its cleanup pipeline, and the direct path glue are written
// against it; the session implements it.
//
// Threading: every member may be called from any thread of the session. Workers run on threads
// that spawn() starts, and those threads keep the session alive until they end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/crypto.h"
#include "core/json_util.h"
#include "net/relay_client.h"
#include "session/session_options.h"
#include "session/transfer_records.h"
#include "session/transfer_signals.h"

namespace maelstrand {

// The longest a worker waits for one of its records to reach the relay through the session's
// ordered queue (the posts queued before it included).
constexpr double SECURE_POST_WAIT_SECONDS = 120.0;

class TransferContext {
  public:
    virtual ~TransferContext() = default;

    // ---- Who and what ----
    virtual const std::string& session_id() const = 0;
    virtual const std::string& client_id() const = 0;
    virtual const SessionOptions& options() const = 0;
    // Snapshots; nothing before the pairing.
    virtual std::optional<SessionKeys> keys() const = 0;
    virtual std::optional<std::string> peer_id() const = 0;
    // The peer's capabilities, after waiting up to PEER_CAPABILITY_WAIT_SECONDS for its intro;
    // a peer whose intro has not come counts as having none.
    virtual std::set<std::string> peer_capabilities_after_intro() = 0;
    // Chunk uploads, downloads and deletes (message posts go through post_secure).
    virtual RelayClient& relay() = 0;
    virtual TransferSignals& signals() = 0;
    // How often the session's messages moved to another relay node, or to a relay that came
    // back empty. What a transfer put on the relay before a move is gone, so a streaming
    // transfer that sees this change uploads or asks for its missing chunks again.
    virtual std::uint64_t relay_moves() const = 0;

    // ---- Events ----
    virtual void emit(const std::string& type, json payload) = 0;

    // ---- Cancellation ----
    // Whether the session is stopping or `transfer_id` was cancelled.
    virtual bool is_cancelled(const std::string& transfer_id) const = 0;
    virtual bool stopping() const = 0;
    // Waits up to `seconds`, ending early on the transfer's cancellation or the session's stop;
    // returns whether it ended so.
    virtual bool wait_unless_cancelled(const std::string& transfer_id, double seconds) const = 0;
    // A pause between retries; it ends when the session stops.
    virtual void pause(double seconds) const = 0;
    // Whether the cancel came from the peer (its file_cancel, or a receipt that ended the
    // transfer on its side); such a transfer tells the peer nothing more.
    virtual bool cancelled_by_peer(const std::string& transfer_id) const = 0;
    // A worker's first step: until forget_cancelled() the transfer counts as running, so that a
    // stopping session tells the peer it ends.
    virtual void transfer_began(const std::string& transfer_id) = 0;
    // The worker's last step, whatever the outcome.
    virtual void forget_cancelled(const std::string& transfer_id) = 0;

    // ---- Work ----
    // Posts one secure envelope through the session's ordered queue and waits for the relay to
    // take it (bounded by SECURE_POST_WAIT_SECONDS). Fails as the post failed; TransferCancelled
    // when `transfer_id` is cancelled, or the session stops, before the envelope went out (an
    // empty id: only the stop counts).
    virtual void post_secure(const std::string& kind, const json& payload,
                             const std::string& transfer_id) = 0;
    // Queues one secure envelope for the peer and returns at once; a failure is only logged.
    // For notices nobody waits on (receipts).
    virtual void notify_peer(const std::string& kind, const json& payload) = 0;
    // Runs `work` on a thread of its own that holds the session alive; false, without running
    // it, once the session has stopped for good.
    virtual bool spawn(std::function<void(TransferContext&)> work) = 0;
};

// Throws TransferCancelled when the session stops or the transfer is cancelled.
inline void raise_if_cancelled(const TransferContext& context, const std::string& transfer_id) {
    if (context.is_cancelled(transfer_id))
        throw TransferCancelled();
}

// with_retries whose retry lines are the session's "log" events and whose pauses end when the
// session stops (the attempts themselves still all run).
template <class Operation>
auto with_retries(TransferContext& context, Operation&& operation, const std::string& label) {
    return with_retries(
        std::forward<Operation>(operation), label,
        [&context](const std::string& text) {
            context.emit("log", {{"text", text}});
        },
        [&context](double seconds) { context.pause(seconds); });
}

// A transfer's patience with a relay that is gone for a while (restarted, say): after the
// transfer's own retries gave up on a transient failure, the transfer goes on trying, pausing
// RELAY_OUTAGE_PAUSE_SECONDS between rounds, until the relay has been away for the session's
// relay_outage_seconds. Progress ends an outage.
class RelayOutage {
  public:
    // After `failure`: true, after the pause, when the transfer should try again; false when
    // the failure is no relay outage or the outage lasts too long. TransferCancelled when the
    // transfer is cancelled during the pause. `text` is the waiting line shown for the pause.
    bool wait_to_retry(TransferContext& context, const std::string& transfer_id,
                       const std::exception& failure, const std::string& text);
    void progressed() { since_.reset(); }

  private:
    std::optional<MonotonicTime> since_;
};

// The capability tests of a snapshot from peer_capabilities_after_intro().
bool supports_streaming(const std::set<std::string>& capabilities);
bool supports_final_hash(const std::set<std::string>& capabilities);
bool supports_direct_transfer(const std::set<std::string>& capabilities);
// Whether this side announced `name` and the peer did too (after its intro, as above).
bool both_support(TransferContext& context, const char* name);

std::string chunk_label(std::int64_t index, std::int64_t total_chunks);

}  // namespace maelstrand
