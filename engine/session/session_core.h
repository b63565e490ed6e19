// SessionCore: the inside of a SecureSession (session.h is the outside). It runs the poll loop,
// the handshake and the dispatch, owns the ordered queue of secure envelopes and its sender
// thread, the cancelled set and the transfer signals, and is the TransferContext of every
// transfer worker it starts.
//
// Fields and who writes them:
//   relay_, pair_code_, display_name_, client_id_, keys of this side   made once, read anywhere
//   keys_, peer_id_, peer_public_key_, peer_capabilities_   the poll thread; read by anyone
//                                                            through state_mutex_ (snapshots)
//   last_seq_, last_hello_at_, relay_node_, seq_by_node_, met_relay_, pending_secure_,
//   recent_nonces_, peer_spoke_securely_, previous_keys_, previous_keys_until_
//                                                            the poll thread (and start()
//                                                            before the poll thread exists)
//   presence_                                                the poll thread
//   relay_moves_                                             the poll thread; read by anyone
//   cancelled_, peer_cancelled_, active_transfers_           any thread, under cancel_mutex_
//   signals_, sender_                                        their own locks
//   life_                                                    the threads and the "stopped" event
//
// Locks: each lock guards its own fields only, and none is held during network or disk I/O or
// while an event is emitted. cancel_mutex_ is always the inner lock: the waits of signals_ and
// sender_ test cancellation (taking cancel_mutex_) under their own lock, never the reverse.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "core/sync.h"
#include "net/relay_client.h"
#include "session/secure_sender.h"
#include "session/session.h"
#include "session/transfer_context.h"
#include "session/transfer_signals.h"

namespace maelstrand {

// What an unpaired session holds for its peer: anyone who knows the session id can post before
// pairing, so the oldest envelopes are dropped past either bound.
constexpr std::size_t MAX_PENDING_SECURE_MESSAGES = 256;
constexpr std::size_t MAX_PENDING_SECURE_BYTES = 4 * 1024 * 1024;
// Every download costs a worker and its cleanup threads, holds up to two of its chunks and
// polls the relay while it waits for one, and the peer decides how many offers arrive: beyond
// this many at once, or beyond this sum of their chunk sizes (three downloads of the largest
// chunks), accepted offers wait for their turn in the order they were accepted, and beyond the
// queue's bound they are refused. A small file is mostly round trips to the relay, so several
// run side by side; a large one is mostly memory and disk, so few do.
constexpr std::size_t MAX_CONCURRENT_DOWNLOADS = 8;
constexpr std::int64_t MAX_CONCURRENT_DOWNLOAD_CHUNK_BYTES = 3 * MAX_CHUNK_SIZE;
constexpr std::size_t MAX_QUEUED_DOWNLOADS = 1000;
// The peer may cancel offers this side has not taken yet, so its cancels are kept, but boundedly.
constexpr std::size_t MAX_PEER_CANCELS = 1024;

// Presence and re-joining. A session with the presence capability posts its hello every hello
// period for as long as it runs, so the accepted peer's silence means something: when nothing
// (no hello, no secure message) came from it for PRESENCE_SILENT_PERIODS periods, a peer that
// announced presence is reported as left, and as back at its next sign. A silent peer also lets
// go of its place: a hello that proves the pair code from another client id (the peer's program
// restarted, with a new session object) is then accepted as the new peer, where a live peer
// keeps every other client out. Since a peer without presence posts nothing while idle, its
// silence is measured by its messages alone.
class SessionCore final : public TransferContext, public std::enable_shared_from_this<SessionCore> {
  public:
    SessionCore(const std::string& relay_url, const PairCode& pair_code,
                const std::string& display_name, EventSink event_sink, const std::string& relay_key,
                const std::string& relay_token, SessionOptions options);
    ~SessionCore() override;

    void start();
    void start_async();
    void stop();
    void send_chat(const std::string& text);
    std::string send_file(const std::filesystem::path& path);
    void download_offer(const json& offer, const std::filesystem::path& destination_dir);
    void decline_file(const json& offer);
    void cancel_transfer(const std::string& transfer_id);

    bool is_ready() const;
    bool wait_for_threads(double seconds) const { return threads_->wait_idle(seconds); }
    const PairCode& pair_code() const { return pair_code_; }
    const std::string& display_name() const { return display_name_; }
    std::set<std::string> peer_capabilities() const;

    // ---- TransferContext ----
    const std::string& session_id() const override { return pair_code_.session_id; }
    const std::string& client_id() const override { return client_id_; }
    const SessionOptions& options() const override { return options_; }
    std::optional<SessionKeys> keys() const override;
    std::optional<std::string> peer_id() const override;
    std::set<std::string> peer_capabilities_after_intro() override;
    RelayClient& relay() override { return relay_; }
    TransferSignals& signals() override { return signals_; }
    std::uint64_t relay_moves() const override { return relay_moves_.load(); }
    void emit(const std::string& type, json payload) override;
    bool is_cancelled(const std::string& transfer_id) const override;
    bool stopping() const override { return stop_.is_set(); }
    bool wait_unless_cancelled(const std::string& transfer_id, double seconds) const override;
    void pause(double seconds) const override { stop_.wait_for(seconds); }
    bool cancelled_by_peer(const std::string& transfer_id) const override;
    void transfer_began(const std::string& transfer_id) override;
    void forget_cancelled(const std::string& transfer_id) override;
    void notify_peer(const std::string& kind, const json& payload) override;
    void post_secure(const std::string& kind, const json& payload,
                     const std::string& transfer_id) override;
    bool spawn(std::function<void(TransferContext&)> work) override;

  private:
    struct QueuedDownload {
        json offer;
        std::filesystem::path destination_dir;
        std::int64_t chunk_bytes = 0;  // what it counts against the slots' sum of chunk sizes
    };

    // The threads of the session and its one "stopped" event: emitted when stop() has been
    // called and no thread runs any more, after which nothing new starts.
    struct Lifetime {
        std::mutex mutex;
        int running = 0;
        bool stop_requested = false;
        bool stopped = false;
        std::atomic<bool> silent{false};  // set with `stopped`: later events are dropped
        EventSink sink;
        bool enter();
        void leave();
        void request_stop();

      private:
        void emit_stopped_if_idle(std::unique_lock<std::mutex>& lock);
    };

    bool spawn_core(std::function<void(SessionCore&)> work);
    // Runs downloads that hold their slots already; each that cannot start (the session stops)
    // gets its final event here and hands its slot on.
    void start_downloads(std::deque<QueuedDownload> ready);
    // Gives back the slot of a download that ended and takes the oldest waiting offers that fit
    // now, in order.
    std::deque<QueuedDownload> end_download(const QueuedDownload& ended);
    // Under downloads_mutex_: whether a download of `chunk_bytes` fits beside those running.
    bool download_fits(std::int64_t chunk_bytes) const;
    std::optional<QueuedDownload> take_queued_download(const std::string& file_id);
    void wake_waiters();
    // How a hello's author becomes (or stays) the accepted peer.
    enum class Acceptance { first_pairing, rekey, rejoin };
    // A valid hello from another client, refused while the accepted peer was alive; it takes the
    // peer's place once that falls silent, without waiting for its next hello.
    struct RejoinCandidate {
        std::string client_id;
        std::string public_key;
        double heard_at = 0.0;
    };
    // What the poll thread knows of the accepted peer's presence. Times are steady seconds.
    struct Presence {
        double heard_at = 0.0;  // the last sign of the accepted peer
        bool away = false;      // reported as left, not yet back
        bool polls_failing = false;
        std::optional<RejoinCandidate> candidate;
        bool told_code_in_use = false;
        bool told_peer_moved_on = false;
    };

    void poll_loop();
    // Whether the cycle waited at the relay, so that no pause need follow it.
    bool poll_once();
    json fetch_messages(bool& waited);
    // The poll pause, shortened so that the next hello goes out on time.
    double pause_before_next_cycle(double pause) const;
    // Seconds until the next hello is due, when hellos are posted at all.
    std::optional<double> until_next_hello() const;
    // Posts one message, sending it again after a transient failure (POST_ATTEMPTS in all).
    json post_with_retries(const json& message);
    std::int64_t post_hello();
    void follow_relay_node(const json& hello_reply, std::int64_t seq);
    void handle_message(const json& message);
    void hold_until_paired(const json& envelope);
    void handle_hello(const json& message);
    void accept_peer(const std::string& sender, const std::string& sender_key,
                     const SessionKeys& keys, Acceptance how);
    bool heartbeats() const;
    double silence_limit() const;
    bool peer_silent() const;
    void heard_from_peer();
    // After a poll cycle that succeeded: a silent peer is reported as left, or gives way to a
    // waiting candidate.
    void check_presence();
    // The transfers and queued downloads that end_transfers_of_old_peer() would end.
    std::size_t transfers_of_old_peer();
    // Every transfer of the peer that was replaced ends as cancelled; nothing of it can reach
    // the new one.
    std::size_t end_transfers_of_old_peer();
    void handle_secure(const json& envelope);
    // Whether the nonce is new; remembers it.
    bool first_sight(const json& envelope);
    void dispatch(const std::string& kind, const json& payload);
    // The envelope opened with the keys before the last re-key, while their grace lasts.
    std::optional<json> open_with_previous_keys(const json& envelope);
    // Whether this side announced `name` and the peer did too.
    bool both_support(const char* name) const;
    // The peer's cancel (or the receipt that ends the transfer there): the transfer stops
    // without a word back. Remembered for at most MAX_PEER_CANCELS ids, the oldest forgotten.
    void cancel_by_peer(const std::string& transfer_id);
    // cancel_transfer, telling the peer (when it takes cancels) only with `tell_peer`.
    void cancel_here(const std::string& transfer_id, bool tell_peer);
    json encrypt(const std::string& kind, const json& payload) const;

    RelayClient relay_;
    const PairCode pair_code_;
    const std::string display_name_;
    const SessionOptions options_;
    const std::string client_id_;
    const PrivateKey private_key_;
    const std::string public_key_;
    const Bytes pairing_key_;
    const std::shared_ptr<ThreadGroup> threads_ = ThreadGroup::create();
    const std::shared_ptr<Lifetime> life_ = std::make_shared<Lifetime>();

    mutable std::mutex state_mutex_;
    std::optional<SessionKeys> keys_;
    // The keys before the peer's last re-key, which still open what either side sealed before
    // it learnt of the new ones, until previous_keys_until_ (monotonic).
    std::optional<SessionKeys> previous_keys_;
    MonotonicTime previous_keys_until_{};
    std::optional<std::string> peer_id_;
    std::optional<std::string> peer_public_key_;
    std::set<std::string> peer_capabilities_;

    std::int64_t last_seq_ = 0;
    double last_hello_at_ = 0.0;
    // The relay node that answered the last hello (empty for a relay that names none), and the
    // last message number seen on each node met before it.
    std::string relay_node_;
    std::map<std::string, std::int64_t> seq_by_node_;
    bool met_relay_ = false;  // a hello reply has come
    std::atomic<std::uint64_t> relay_moves_{0};
    // The download slots: how many run, and the accepted offers waiting for one, in order.
    std::mutex downloads_mutex_;
    std::size_t active_downloads_ = 0;
    std::int64_t active_chunk_bytes_ = 0;
    std::deque<QueuedDownload> queued_downloads_;

    std::deque<std::pair<json, std::size_t>> pending_secure_;  // with their sizes; bounded

    std::size_t pending_secure_bytes_ = 0;
    Presence presence_;
    std::deque<std::string> nonce_order_;
    std::unordered_set<std::string> recent_nonces_;
    bool peer_spoke_securely_ = false;  // a secure envelope of the accepted peer has opened

    Event stop_;
    Event peer_intro_;
    std::atomic<bool> started_{false};
    mutable std::mutex cancel_mutex_;
    mutable std::condition_variable cancel_condition_;
    std::set<std::string> cancelled_;
    std::set<std::string> peer_cancelled_;
    std::deque<std::string> peer_cancel_order_;
    std::set<std::string> active_transfers_;
    TransferSignals signals_;
    SecureSender sender_;
};

}  // namespace maelstrand
