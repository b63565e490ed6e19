// SecureSession: one paired conversation over one relay session.
//
// It owns a RelayClient for the session id of a PairCode, runs the handshake that turns the
// shared pair code into session keys, and then carries encrypted control messages both ways:
// the intro naming the peer and its capabilities, chat lines and the control messages of file
// transfers. Everything that happens is reported through one event sink, called synchronously
// on whichever of the session's threads the event arises (so the sink must be thread-safe and
// must not block; an EventQueue's sink_for() is both).
//
// Ownership: made through SecureSession::create. The session's threads hold its internals alive
// while they run, so dropping the object (which stops the session) never leaves a thread with
// a dangling pointer. Threads are detached; none is joined. An owner that wants a clean exit
// calls stop() and waits for the "stopped" event.
//
// The calls, the threads they may come from, and whether they wait:
//   start()             any thread but the session's own; waits for the relay (health check,
//                       first hello). Failures propagate. Call it, or start_async(), once.
//   start_async()       any thread; returns at once. A failure of the start becomes an "error"
//                       event with the failure's text and "fatal": true.
//   stop()              any thread; returns at once. "stopped" follows exactly once, when every
//                       thread of the session has let go of it.
//   send_chat()         any thread; returns at once; "chat_sent" or "error" follows.
//   send_file()         any thread; returns the transfer id at once; every event of the
//                       transfer carries it, and exactly one final event ends it.
//   download_offer()    any thread; returns at once; exactly one final event follows.
//   decline_file(), cancel_transfer()
//                       any thread; return at once.
//   discard_partial()   any thread; deletes files on the calling thread.
//   wait_for_threads()  any thread; waits up to the seconds it is given.
//   the getters         any thread; return at once.
// After "stopped" the calls do nothing. A few events come on the calling thread itself: a
// refusal that needs no thread ("Pair with your peer before sending a message."), a declined
// offer's notice when nothing can be posted, and "stopped" when stop() finds no thread running.
//
// Threads of a session and what they own:
//   start_async thread   the start, then it ends
//   poll thread          fetches, handshake, dispatch and most events; sole writer of the keys,
//                        the peer, its capabilities, the last seq, the last hello time, the
//                        pending secure queue, the recent nonces and what it knows of the
//                        peer's presence; it also posts the periodic hellos
//   sender thread        posts every secure envelope, in order, over one kept-alive connection
//   transfer workers     one per send and per download, with four cleanup threads per download
//                        in its relay phase
// See session_core.h for the locks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/crypto.h"
#include "core/json_util.h"
#include "net/relay_client.h"  // RelayError, which create() may throw
#include "session/session_options.h"
#include "session/transfer_records.h"

namespace maelstrand {

using EventSink = std::function<void(const std::string& type, const json& payload)>;

// The session's last event, after stop(); its payload is empty.
inline constexpr const char* STOPPED_EVENT = "stopped";
// A member, true, of the "log" event that says the peer re-joined from a new client: the
// transfers with the earlier client end as cancelled after it, and the new one may offer them
// again to go on from their partial files.
inline constexpr const char* PEER_REJOINED_MEMBER = "peer_rejoined";

class SessionCore;

class SecureSession {
  public:
    // Fails with RelayError "Invalid relay URL: {base_url}" for an unusable relay address.
    static std::shared_ptr<SecureSession> create(
        const std::string& relay_url, const PairCode& pair_code, const std::string& display_name,
        EventSink event_sink, const std::string& relay_key = "",
        const std::string& relay_token = "", SessionOptions options = {});
    // Stops the session.
    ~SecureSession();
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    void start();
    void start_async();
    void stop();

    void send_chat(const std::string& text);
    std::string send_file(const std::filesystem::path& path);
    void download_offer(const json& offer, const std::filesystem::path& destination_dir);
    void decline_file(const json& offer);
    void cancel_transfer(const std::string& transfer_id);
    // Deletes what a download of `offer` that ended (cancelled or failed) kept in
    // `destination_dir` for a later resume. For a download that is not running.
    void discard_partial(const json& offer, const std::filesystem::path& destination_dir);

    bool is_ready() const;
    bool is_stopping() const;
    // Waits up to `seconds` until every thread this session started has ended; returns whether
    // they did. For owners without an event loop (tests, tools); others wait for "stopped".
    bool wait_for_threads(double seconds) const;

    const std::string& client_id() const;
    const PairCode& pair_code() const;
    const std::string& display_name() const;
    // Snapshots; nothing before the pairing. The keys serve tools and tests that speak the
    // protocol by hand; they are never shown or stored.
    std::optional<SessionKeys> keys() const;
    std::optional<std::string> peer_id() const;
    std::set<std::string> peer_capabilities() const;

  private:
    explicit SecureSession(std::shared_ptr<SessionCore> core);
    std::shared_ptr<SessionCore> core_;
};

// Whether an offer carries a usable direct_transfer block (the direct path's own protocol).
bool _offer_has_direct_transfer(const json& offer);

// Wall-clock Unix time in seconds, with fraction.
double unix_now();

}  // namespace maelstrand
