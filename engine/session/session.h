// SecureSession: one paired conversation over one relay session.
//
// It owns a RelayClient for the session id of a PairCode, runs the handshake that turns the
// shared pair code into session keys, and then carries encrypted control messages both ways:
// the intro naming the peer and its capabilities, chat lines and the control messages of file
// transfers. Everything that happens is reported through one event sink.
//
// Ownership: always owned through std::shared_ptr (use SecureSession::create). Every thread the
// session starts holds the session alive, so stop() followed by the owner dropping its
// reference never leaves a thread with a dangling pointer. Threads are detached; none is joined.
//
// Threads and the fields they own:
//   caller of start()      health check, first hello, then starts the poll thread
//   poll thread            hello and secure handlers, most events; sole writer of keys, peer id
//                          and public key, last_seq, peer capabilities, last hello time and the
//                          pending secure queue
//   chat threads           one per send_chat call
//   transfer workers       send and download workers and their helpers
// Workers read keys and peer capabilities through state_mutex_ (snapshots, never references).
// The event sink is called synchronously on whichever of these threads an event arises.
//
// Locks: send_lock_ is held only around the relay post of one secure envelope. cancel_lock_
// guards the cancelled set and is always the inner lock: a condition's lock may be held while
// taking it, never the reverse, and it is never held while waiting. Each transfer condition
// guards its own map or set. No lock is held during network or disk I/O except send_lock_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "session/direct_transfer.h"
#include "core/json_util.h"
#include "net/relay_client.h"
#include "core/sync.h"
#include "session/transfer_records.h"

namespace maelstrand {

using EventSink = std::function<void(const std::string& type, const json& payload)>;

constexpr double HELLO_REPOST_SECONDS = 5.0;
constexpr double PEER_CAPABILITY_WAIT_SECONDS = 2.0;
constexpr double POLL_PAUSE_SECONDS = 0.8;
constexpr double POLL_FAILURE_PAUSE_SECONDS = 2.0;

inline constexpr const char* FINAL_HASH_CAPABILITY = "file_final_hash";
inline constexpr const char* DIRECT_TRANSFER_CAPABILITY = "direct_tcp_file_stream_v1";
inline const std::set<std::string> STREAMING_CAPABILITIES = {"file_decline", "file_chunk_ack",
                                                             "streaming_files"};
// Everything this client can do: the streaming set, the final hash and the direct path.
inline const std::set<std::string> INTRO_CAPABILITIES = {"direct_tcp_file_stream_v1",
                                                         "file_chunk_ack", "file_decline",
                                                         "file_final_hash", "streaming_files"};

// A transfer ended because it was cancelled or its session is stopping. Only a worker's top
// level catches it; it never leaves the session.
class TransferCancelled : public std::runtime_error {
  public:
    TransferCancelled() : std::runtime_error("Transfer cancelled.") {}
};

struct SessionOptions {
    // What the intro announces. Fewer names make this client behave, towards its peer, like an
    // older one (interoperability tests and the command-line compatibility switch).
    std::set<std::string> capabilities = INTRO_CAPABILITIES;
    // The relay window of every streaming send. Only tests lower it, to reach the byte limit
    // without files of gigabytes.
    std::int64_t relay_window_chunks = STREAMING_RELAY_WINDOW_CHUNKS;
    std::int64_t relay_window_bytes = STREAMING_RELAY_WINDOW_BYTES;
    // The waits of the direct path, both sides. Only tests lower them.
    direct::DirectTimeouts direct_timeouts;
    // PEM bundle of CA certificates to trust for an https relay (see RelayClient); empty
    // trusts the system's store alone.
    std::string ca_file;
};

// The direct LAN path's listening socket, token and endpoints; owned by one send worker, which
// closes it by resetting the handle (or by letting it go).
using direct::DirectListener;
using DirectListenerHandle = std::optional<DirectListener>;

// Encrypted length of every chunk a send has put on the relay, by index, in upload order.
using UploadedChunks = std::map<std::int64_t, std::int64_t>;

class SecureSession : public std::enable_shared_from_this<SecureSession> {
  public:
    // Fails with RelayError "Invalid relay URL: {base_url}" for an unusable relay address.
    static std::shared_ptr<SecureSession> create(
        const std::string& relay_url, const PairCode& pair_code, const std::string& display_name,
        EventSink event_sink, const std::string& relay_key = "",
        const std::string& relay_token = "", SessionOptions options = {});
    ~SecureSession();
    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // Health check, first hello, poll thread. Failures propagate; the poll thread then does not
    // start. Call once.
    void start();
    // Sets the stop flag and wakes every waiter. Does not wait for threads to end.
    void stop();
    bool is_ready() const;
    bool is_stopping() const { return _stop.is_set(); }

    // Starts a background thread that sends one chat line.
    void send_chat(const std::string& text);
    // Encrypts and posts one control message on the calling thread. Fails with
    // std::runtime_error "Secure session is not ready." before pairing.
    void send_secure(const std::string& kind, const json& payload);
    void cancel_transfer(const std::string& transfer_id);

    // Waits up to `seconds` until every thread this session started has ended (for owners that
    // want a clean exit); returns whether they did.
    bool wait_for_threads(double seconds) const { return threads_->wait_idle(seconds); }

    const std::string& client_id() const { return client_id_; }
    const PairCode& pair_code() const { return pair_code_; }
    const std::string& display_name() const { return display_name_; }
    const SessionOptions& options() const { return options_; }
    RelayClient& relay() { return relay_; }
    std::optional<SessionKeys> keys() const;
    std::optional<std::string> peer_id() const;
    std::set<std::string> peer_capabilities() const;

    // ---- Used by the transfer workers ----
    bool _peer_supports_streaming();
    bool _peer_supports_final_hash();
    bool _peer_supports_direct_transfer();
    void _emit(const std::string& type, json payload);
    void _raise_if_cancelled(const std::string& transfer_id) const;
    void _forget_cancelled(const std::string& transfer_id);
    bool _is_cancelled(const std::string& transfer_id) const;
    // Starts a worker thread that holds this session alive while it runs.
    void _spawn(std::function<void(const std::shared_ptr<SecureSession>&)> work);
    // Waits up to `seconds`, ending early when the transfer is cancelled or the session stops;
    // returns whether it was.
    bool _wait_unless_cancelled(const std::string& transfer_id, double seconds) const;

    // ==== File transfers ====
    // Each send and each download runs on a worker thread of its own and reports every outcome
    // as events, ending with exactly one final event. The direct LAN path plugs in through the
    // hooks at the end of this section.

    // Sending (relay upload).
    void send_file(const std::filesystem::path& path);
    void _send_file_worker(const std::filesystem::path& path);
    std::string _hash_file_for_offer(const std::filesystem::path& path, const std::string& file_id,
                                     const std::string& filename, std::int64_t size,
                                     std::int64_t chunk_size);
    void _start_chunk_ack_tracking(const std::string& file_id);
    void _remember_chunk_ack(const std::string& file_id, std::int64_t index);
    void _forget_chunk_acks(const std::string& file_id);
    void _wait_for_relay_window(const std::string& file_id, const UploadedChunks& uploaded_chunks);
    void _cleanup_uploaded_chunks(const std::string& file_id, const UploadedChunks& chunk_indexes);

    // Receiving (relay download).
    void download_offer(const json& offer, const std::filesystem::path& destination_dir);
    void decline_file(const json& offer);
    void _download_offer_worker(const json& offer, const std::filesystem::path& destination_dir);
    void _remember_file_hash(const std::string& file_id, const std::string& sha256);
    std::string _wait_for_file_hash(const std::string& file_id, const std::string& filename);
    Bytes _download_chunk_for_offer(const json& offer, const std::string& file_id,
                                    std::int64_t index, std::int64_t total_chunks);
    bool _ack_delete_chunk(const std::string& file_id, std::int64_t index,
                           std::int64_t total_chunks);
    void _notify_file_chunk_ack(const std::string& file_id, std::int64_t index);

    // with_retries whose retry lines are "log" events and whose pauses end when the session
    // stops (the attempts themselves still all run).
    template <class Operation>
    auto _with_retries(Operation&& operation, const std::string& label) {
        return with_retries(
            std::forward<Operation>(operation), label,
            [this](const std::string& text) {
                _emit("log", {{"text", text}});
            },
            [this](double seconds) { _stop.wait_for(seconds); });
    }

    // The direct LAN path: the direct transfer module with this session's ids, keys,
    // cancellation test, events, failure set and time-outs. All but the failure-set members run
    // on the transfer's worker thread.
    //
    // Nothing when this computer has no usable address or the socket cannot be set up (logged).
    DirectListenerHandle _create_direct_listener();
    // The offer's direct_transfer object for this listener.
    json _direct_transfer_block(const DirectListener& listener);
    // Streams the file over the listener's first authenticated connection; returns its SHA-256.
    // Fails (the caller falls back to the relay) on the peer's failure report, the accept
    // deadline or a broken stream; TransferCancelled on cancel and stop.
    std::string _send_file_direct(const std::filesystem::path& path, const std::string& file_id,
                                  const std::string& filename, std::int64_t size,
                                  std::int64_t chunk_size, std::int64_t total_chunks,
                                  const Bytes& file_key, DirectListener& listener);
    void _verify_direct_handshake(direct::Socket& connection, const Bytes& file_key,
                                  const std::string& file_id, const std::string& token);
    // Receives the file into the partial file; returns the SHA-256 of what it wrote.
    std::string _download_direct_offer(const json& offer, const std::filesystem::path& partial_path,
                                       const std::string& file_id, const std::string& filename,
                                       std::int64_t size, std::int64_t chunk_size,
                                       std::int64_t total_chunks, const Bytes& file_key);
    std::string _receive_direct_stream(direct::Socket& connection,
                                       const std::filesystem::path& partial_path,
                                       const std::string& file_id, const std::string& filename,
                                       std::int64_t size, std::int64_t chunk_size,
                                       std::int64_t total_chunks, const Bytes& file_key);
    // Tells the sender that this side gave up (or skipped) the direct path; never fails.
    void _notify_file_direct_failed(const std::string& file_id, const std::string& filename,
                                    const std::string& reason);
    // The direct-failure set; any thread.
    void _remember_direct_failure(const std::string& file_id);
    void _forget_direct_failure(const std::string& file_id);
    bool _direct_failed(const std::string& file_id);

    // Chunk acknowledgements of the sends in progress. A file id is tracked from
    // _start_chunk_ack_tracking until _forget_chunk_acks; acknowledgements of untracked ids are
    // dropped.
    std::mutex _chunk_ack_mutex;
    std::condition_variable _chunk_ack_condition;
    std::map<std::string, std::set<std::int64_t>> _chunk_acks;
    // Final hashes announced by the peer (file_complete), by file id.
    std::mutex _file_complete_mutex;
    std::condition_variable _file_complete_condition;
    std::map<std::string, std::string> _file_complete_hashes;
    // File ids whose direct attempt the receiver gave up (file_direct_failed).
    std::mutex _direct_failure_mutex;
    std::condition_variable _direct_failure_condition;
    std::set<std::string> _direct_failures;

  private:
    SecureSession(const std::string& relay_url, const PairCode& pair_code,
                  const std::string& display_name, EventSink event_sink,
                  const std::string& relay_key, const std::string& relay_token,
                  SessionOptions options);

    void poll_loop();
    void poll_once();
    // Notifies every transfer condition, each under its own lock.
    void wake_transfer_waiters();
    std::int64_t post_hello();
    void handle_message(const json& message);
    void handle_hello(const json& message);
    void handle_secure(const json& envelope);
    void dispatch(const std::string& kind, const json& payload);
    bool wait_for_peer_capability(const std::string& name);
    void send_chat_now(const std::string& text);
    void emit_log(const std::string& text);
    direct::DirectTransfer direct_transfer_for(const std::string& file_id,
                                               const std::string& filename, std::int64_t size,
                                               std::int64_t chunk_size, std::int64_t total_chunks,
                                               const Bytes& file_key) const;
    direct::DirectHooks direct_hooks_for(const std::string& file_id);
    direct::DirectFailureSet direct_failures();

    RelayClient relay_;
    const PairCode pair_code_;
    const std::string display_name_;
    const EventSink event_sink_;
    const SessionOptions options_;
    const std::string client_id_;
    const PrivateKey private_key_;
    const std::string public_key_;
    const Bytes pairing_key_;
    const std::shared_ptr<ThreadGroup> threads_ = ThreadGroup::create();

    mutable std::mutex state_mutex_;  // keys_, peer_*, capabilities (read by workers)
    std::optional<SessionKeys> keys_;
    std::optional<std::string> peer_id_;
    std::optional<std::string> peer_public_key_;
    std::set<std::string> peer_capabilities_;

    // Poll thread only.
    std::int64_t last_seq_ = 0;
    double last_hello_at_ = 0.0;
    std::deque<json> pending_secure_;

    Event _stop;
    Event _peer_intro;
    std::mutex send_lock_;
    mutable std::mutex cancel_lock_;
    // Signalled (under cancel_lock_) by cancel_transfer and stop, for waits that must end then.
    mutable std::condition_variable cancel_condition_;
    std::set<std::string> cancelled_transfers_;
    bool started_ = false;
};

// Whether an offer carries a usable direct_transfer block (the direct path's own protocol).
bool _offer_has_direct_transfer(const json& offer);

// Wall-clock Unix time in seconds, with fraction.
double unix_now();

}  // namespace maelstrand
