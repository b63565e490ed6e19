#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/text_util.h"
#include "core/version.h"
#include "session/relay_download.h"
#include "session/relay_upload.h"
#include "session/session_core.h"

namespace maelstrand {
namespace {

// A payload that must be an object for its kind to be handled; anything else fails the poll
// cycle like any other dispatch failure.
const json& require_object(const json& payload, const std::string& kind) {
    if (!payload.is_object()) {
        throw std::runtime_error("Secure message payload for " + kind + " was not an object.");
    }
    return payload;
}

// An item of a capability list as text, the way a lenient peer would have written it.
std::string item_text(const json& item) {
    return item.is_string() ? item.get<std::string>() : item.dump();
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Seconds on a clock that never jumps, for the silences of the peer.
double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// The shortest poll pause: a hello that is due goes out at once, but a loop never spins.
constexpr double MIN_POLL_PAUSE_SECONDS = 0.05;

}  // namespace

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ==== SecureSession: the outside ====

std::shared_ptr<SecureSession> SecureSession::create(
    const std::string& relay_url, const PairCode& pair_code, const std::string& display_name,
    EventSink event_sink, const std::string& relay_key, const std::string& relay_token,
    SessionOptions options) {
    auto core =
        std::make_shared<SessionCore>(relay_url, pair_code, display_name, std::move(event_sink),
                                      relay_key, relay_token, std::move(options));
    return std::shared_ptr<SecureSession>(new SecureSession(std::move(core)));
}

SecureSession::SecureSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

SecureSession::~SecureSession() {
    core_->stop();
}

void SecureSession::start() {
    core_->start();
}
void SecureSession::start_async() {
    core_->start_async();
}
void SecureSession::stop() {
    core_->stop();
}
void SecureSession::send_chat(const std::string& text) {
    core_->send_chat(text);
}
std::string SecureSession::send_file(const std::filesystem::path& path) {
    return core_->send_file(path);
}
void SecureSession::discard_partial(const json& offer,
                                    const std::filesystem::path& destination_dir) {
    _discard_partial(offer, destination_dir);
}

void SecureSession::download_offer(const json& offer,
                                   const std::filesystem::path& destination_dir) {
    core_->download_offer(offer, destination_dir);
}
void SecureSession::decline_file(const json& offer) {
    core_->decline_file(offer);
}
void SecureSession::cancel_transfer(const std::string& transfer_id) {
    core_->cancel_transfer(transfer_id);
}
bool SecureSession::is_ready() const {
    return core_->is_ready();
}
bool SecureSession::is_stopping() const {
    return core_->stopping();
}
bool SecureSession::wait_for_threads(double seconds) const {
    return core_->wait_for_threads(seconds);
}
const std::string& SecureSession::client_id() const {
    return core_->client_id();
}
const PairCode& SecureSession::pair_code() const {
    return core_->pair_code();
}
const std::string& SecureSession::display_name() const {
    return core_->display_name();
}
std::optional<SessionKeys> SecureSession::keys() const {
    return core_->keys();
}
std::optional<std::string> SecureSession::peer_id() const {
    return core_->peer_id();
}
std::set<std::string> SecureSession::peer_capabilities() const {
    return core_->peer_capabilities();
}

// ==== SessionCore ====

SessionCore::SessionCore(const std::string& relay_url, const PairCode& pair_code,
                         const std::string& display_name, EventSink event_sink,
                         const std::string& relay_key, const std::string& relay_token,
                         SessionOptions options)
    : relay_(relay_url, DEFAULT_TIMEOUT_SECONDS, relay_key, relay_token, options.ca_file),
      pair_code_(pair_code),
      display_name_(trim_text(display_name).empty() ? "Peer" : trim_text(display_name)),
      options_(std::move(options)),
      client_id_(new_client_id()),
      private_key_(create_private_key()),
      public_key_(public_key_b64(private_key_)),
      pairing_key_(derive_pairing_key(pair_code)),
      sender_(
          [this](const std::string& kind, const json& payload) { return encrypt(kind, payload); },
          [this](const json& envelope) { post_with_retries(envelope); }) {
    life_->sink = std::move(event_sink);
}

SessionCore::~SessionCore() = default;

// ---- Threads and the "stopped" event ----

bool SessionCore::Lifetime::enter() {
    std::lock_guard lock(mutex);
    if (stopped)
        return false;
    ++running;
    return true;
}

void SessionCore::Lifetime::leave() {
    std::unique_lock lock(mutex);
    --running;
    emit_stopped_if_idle(lock);
}

void SessionCore::Lifetime::request_stop() {
    std::unique_lock lock(mutex);
    stop_requested = true;
    emit_stopped_if_idle(lock);
}

void SessionCore::Lifetime::emit_stopped_if_idle(std::unique_lock<std::mutex>& lock) {
    if (!stop_requested || running != 0 || stopped)
        return;
    stopped = true;
    silent = true;
    lock.unlock();
    if (sink) {
        try {
            sink(STOPPED_EVENT, json::object());
        } catch (...) {
        }
    }
}

bool SessionCore::spawn_core(std::function<void(SessionCore&)> work) {
    if (!life_->enter())
        return false;
    try {
        threads_->spawn(
            [self = shared_from_this(), life = life_, work = std::move(work)]() mutable {
                try {
                    work(*self);
                } catch (...) {
                }
                // Let go of the session before the thread counts as ended: "stopped" promises
                // that no thread holds it any more.
                work = nullptr;
                self.reset();
                life->leave();
            });
    } catch (...) {
        life_->leave();
        throw;
    }
    return true;
}

bool SessionCore::spawn(std::function<void(TransferContext&)> work) {
    return spawn_core([work = std::move(work)](SessionCore& core) { work(core); });
}

void SessionCore::emit(const std::string& type, json payload) {
    if (life_->silent)
        return;
    if (!payload.is_object())
        payload = json::object();
    if (life_->sink)
        life_->sink(type, payload);
}

// ---- Life cycle ----

void SessionCore::start() {
    if (started_.exchange(true))
        throw std::logic_error("The session was already started.");
    // The caller's thread meets the relay only here: its connection goes when the start is
    // done, so that a thread starting many sessions holds none of theirs.
    OnScopeExit release_connection([this] { relay_.release_this_thread(); });
    for (int attempt = 1;; ++attempt) {
        try {
            relay_.health();
            break;
        } catch (const RelayError& error) {
            if (!is_transient(error) || attempt >= POST_ATTEMPTS || stopping())
                throw;
        }
        stop_.wait_for(POST_RETRY_BASE_DELAY_SECONDS * attempt);
    }
    std::int64_t seq = post_hello();
    if (seq > 0)
        last_seq_ = std::max(last_seq_, seq);
    if (stopping())
        return;
    sender_.open();
    if (!spawn_core([](SessionCore& core) { core.sender_.run(); }))
        return;
    emit("log", {{"text", "Connected to relay as " + client_id_ + ". Waiting for peer."}});
    spawn_core([](SessionCore& core) { core.poll_loop(); });
}

void SessionCore::start_async() {
    spawn_core([](SessionCore& core) {
        try {
            core.start();
        } catch (const std::exception& error) {
            core.emit("error", {{"text", error.what()}, {"fatal", true}});
        }
    });
}

void SessionCore::stop() {
    // The peer's side of every running transfer ends too, rather than waiting for chunks or a
    // receipt that never come. The queue still posts what it took before the stop.
    if (is_ready() && both_support(CANCEL_CAPABILITY)) {
        std::vector<std::string> running;
        {
            std::lock_guard lock(cancel_mutex_);
            for (const auto& id : active_transfers_) {
                if (!peer_cancelled_.count(id))
                    running.push_back(id);
            }
        }
        for (const auto& id : running)
            sender_.enqueue("file_cancel", file_cancel_record(id, unix_now()));
    }
    stop_.set();
    relay_.interrupt_waits();
    sender_.stop();
    wake_waiters();
    life_->request_stop();
}

void SessionCore::wake_waiters() {
    signals_.wake();
    sender_.wake();
    { std::lock_guard lock(cancel_mutex_); }
    cancel_condition_.notify_all();
}

bool SessionCore::is_ready() const {
    std::lock_guard lock(state_mutex_);
    return keys_.has_value();
}

std::optional<SessionKeys> SessionCore::keys() const {
    std::lock_guard lock(state_mutex_);
    return keys_;
}

std::optional<std::string> SessionCore::peer_id() const {
    std::lock_guard lock(state_mutex_);
    return peer_id_;
}

std::set<std::string> SessionCore::peer_capabilities() const {
    std::lock_guard lock(state_mutex_);
    return peer_capabilities_;
}

std::set<std::string> SessionCore::peer_capabilities_after_intro() {
    if (!peer_intro_.is_set())
        peer_intro_.wait_for(PEER_CAPABILITY_WAIT_SECONDS);
    return peer_capabilities();
}

// ---- Poll loop ----

void SessionCore::poll_loop() {
    while (!stopping()) {
        double pause = 0.0;
        try {
            if (poll_once())
                continue;
            pause = pause_before_next_cycle(POLL_PAUSE_SECONDS);
        } catch (const TransferCancelled&) {
            break;  // a post gave way to the stop
        } catch (const std::exception& error) {
            // A cycle cut short by the stop is no failure to report.
            if (stopping())
                break;
            emit("error", {{"text", error.what()}});
            pause = std::min(POLL_FAILURE_PAUSE_SECONDS, options_.hello_period_seconds);
        }
        // The pause ends early when the session stops.
        stop_.wait_for(pause);
    }
}

std::optional<double> SessionCore::until_next_hello() const {
    if (is_ready() && !heartbeats())
        return std::nullopt;
    return last_hello_at_ + options_.hello_period_seconds - unix_now();
}

double SessionCore::pause_before_next_cycle(double pause) const {
    if (auto until_hello = until_next_hello())
        pause = std::min(pause, std::max(*until_hello, MIN_POLL_PAUSE_SECONDS));
    return pause;
}

// A relay that can wait holds the poll until a message arrives, so a message is handled as soon
// as it is posted and no pause follows. A failed wait falls back to the plain poll and its
// pause, and so does a relay that answers an empty list before the hold is over.
json SessionCore::fetch_messages(bool& waited) {
    waited = false;
    double hold = std::min(relay_.wait_seconds(), POLL_HOLD_SECONDS);
    // The hellos go on at their own pace, and the peer's silence is looked at after every
    // cycle, so no hold outlasts the time to the next hello.
    if (auto until_hello = until_next_hello())
        hold = std::min(hold, *until_hello);
    if (hold >= MIN_POLL_PAUSE_SECONDS) {
        try {
            auto asked_at = monotonic_now();
            json messages = relay_.get_messages(pair_code_.session_id, last_seq_, client_id_, hold);
            std::chrono::duration<double> took = monotonic_now() - asked_at;
            waited = !messages.empty() || took.count() >= hold / 2;
            return messages;
        } catch (const RelayError& error) {
            if (stopping() || !wait_failed(error))
                throw;
        }
    }
    return relay_.get_messages(pair_code_.session_id, last_seq_, client_id_);
}

bool SessionCore::poll_once() {
    bool waited = false;
    json messages;
    try {
        if (auto until_hello = until_next_hello(); until_hello && *until_hello <= 0)
            post_hello();
        messages = fetch_messages(waited);
    } catch (...) {
        presence_.polls_failing = true;
        throw;
    }
    // While this side could not reach the relay it heard nobody: the peer's silence counts
    // from the first poll that got through again.
    if (presence_.polls_failing) {
        presence_.polls_failing = false;
        presence_.heard_at = std::max(presence_.heard_at, steady_seconds());
    }
    for (const auto& message : messages) {
        if (!message.is_object())
            throw std::runtime_error("Relay returned a message that was not an object.");
        auto seq_it = message.find("seq");
        std::int64_t seq = 0;
        if (seq_it != message.end()) {
            auto converted = json_to_int(*seq_it);
            if (!converted)
                throw std::runtime_error("Relay returned a message with an invalid seq.");
            seq = *converted;
        }
        // Moving past a message before handling it means a message whose handling fails is
        // not fetched again.
        last_seq_ = std::max(last_seq_, seq);
        handle_message(message);
    }
    check_presence();
    return waited;
}

// Every message post may be repeated: a hello repeats the known peer and key, and a secure
// envelope repeats a nonce that its receiver has already accepted; both copies are dropped
// there. So a post that failed on the way is sent again, byte for byte.
json SessionCore::post_with_retries(const json& message) {
    for (int attempt = 1;; ++attempt) {
        try {
            return relay_.post_message(pair_code_.session_id, message, true);
        } catch (const RelayError& error) {
            // A stopping session still gets its last notices out, but does not linger on them.
            int attempts = stopping() ? 2 : POST_ATTEMPTS;
            if (!is_transient(error) || attempt >= attempts)
                throw;
        }
        stop_.wait_for(POST_RETRY_BASE_DELAY_SECONDS * attempt);
    }
}

std::int64_t SessionCore::post_hello() {
    json hello = make_hello(pairing_key_, pair_code_.session_id, client_id_, public_key_);
    if (heartbeats()) {
        if (auto peer = peer_id())
            hello[HELLO_PAIRED_WITH] = *peer;
    }
    json reply = post_with_retries(hello);
    last_hello_at_ = unix_now();
    std::int64_t seq = reply.is_object() && reply.contains("seq") ? _safe_int(reply["seq"], 0) : 0;
    follow_relay_node(reply, seq);
    return seq;
}

// Behind a proxy that spreads sessions over several relay nodes, a lost node's sessions move to
// another node, whose message numbers are its own. The poll then goes on from what this side
// last saw on that node (from its start, for a node not met before); the peers meet again there
// through their periodic hellos, and envelopes seen twice are dropped by their nonces. A node
// that came back empty under its old name shows itself by giving our own new hello a number no
// higher than one already seen, which a relay that keeps its messages never does.
void SessionCore::follow_relay_node(const json& hello_reply, std::int64_t seq) {
    std::string node = hello_reply.is_object() ? json_text(hello_reply, "node") : std::string();
    // The first reply only tells where the session starts.
    bool moved = false;
    if (node != relay_node_) {
        moved = met_relay_;
        // Node names come from the relay: a few are remembered, never an unbounded number.
        constexpr std::size_t MAX_NODES_REMEMBERED = 64;
        if (seq_by_node_.size() >= MAX_NODES_REMEMBERED)
            seq_by_node_.clear();
        seq_by_node_[relay_node_] = last_seq_;
        auto known = seq_by_node_.find(node);
        last_seq_ = known == seq_by_node_.end() ? 0 : known->second;
        relay_node_ = std::move(node);
    }
    if (seq > 0 && seq <= last_seq_) {
        last_seq_ = 0;
        moved = true;
    }
    met_relay_ = true;
    if (moved) {
        // The chunks of the transfers in flight stayed behind: their waits end for a new look.
        relay_moves_.fetch_add(1);
        signals_.wake();
    }
}

void SessionCore::handle_message(const json& message) {
    std::string type = json_text(message, "type");
    if (type == "hello") {
        handle_hello(message);
    } else if (type == "secure") {
        auto peer = peer_id();
        std::string sender = json_text(message, "sender");
        if (!peer) {
            hold_until_paired(message);
        } else if (heartbeats() && sender != *peer) {
            // Only a re-join can open another client's envelope: a restarted peer that paired
            // with one of our periodic hellos before we took it as the peer.
            if (presence_.candidate && presence_.candidate->client_id == sender)
                presence_.candidate->heard_at = steady_seconds();
            hold_until_paired(message);
        } else {
            handle_secure(message);
        }
    }
}

void SessionCore::handle_hello(const json& message) {
    std::string sender;
    std::string sender_key;
    SessionKeys new_keys;
    Acceptance how = Acceptance::first_pairing;
    try {
        verify_hello(pairing_key_, pair_code_.session_id, message);
        sender = json_text(message, "sender");
        sender_key = json_text(message, "public_key");
        std::optional<std::string> peer;
        bool same_key = false;
        {
            std::lock_guard lock(state_mutex_);
            peer = peer_id_;
            same_key = keys_ && peer_public_key_ == sender_key;
        }
        // Whom the hello's author is paired with, when it says so.
        std::string paired_with = heartbeats() ? json_text(message, HELLO_PAIRED_WITH) : "";
        bool paired_elsewhere = !paired_with.empty() && paired_with != client_id_;
        if (peer && *peer == sender) {
            if (paired_elsewhere) {
                if (!std::exchange(presence_.told_peer_moved_on, true)) {
                    emit("error", {{"text",
                                    "The peer is now paired with another client of this code; "
                                    "this session no longer reaches them."}});
                }
                return;
            }
            heard_from_peer();
            if (same_key) {
                // A peer without heartbeats repeats its hello only while it has no keys: our
                // second hello never reached it. Until it speaks securely, it gets ours again
                // now and then.
                if (!heartbeats() && !peer_spoke_securely_ &&
                    unix_now() - last_hello_at_ >= HELLO_REPOST_SECONDS)
                    post_hello();
                return;
            }
            how = Acceptance::rekey;
        } else if (peer) {
            // A client paired with someone else is not looking for a peer: taking it would
            // only take it from its own.
            if (!heartbeats() || !peer_silent() || paired_elsewhere) {
                if (heartbeats() && !paired_elsewhere) {
                    presence_.candidate = RejoinCandidate{sender, sender_key, steady_seconds()};
                } else if (presence_.candidate && presence_.candidate->client_id == sender) {
                    presence_.candidate.reset();  // it found its peer meanwhile
                }
                emit("error", {{"text", "Another peer tried to join this code and was ignored."}});
                return;
            }
            how = Acceptance::rejoin;
        } else if (paired_elsewhere) {
            // A periodic hello of someone paired with an earlier client: no invitation.
            if (!std::exchange(presence_.told_code_in_use, true)) {
                emit("log", {{"text",
                              "The other side of this code is still paired with an earlier "
                              "client. It takes this one once that has been silent for " +
                                  seconds_text(silence_limit()) + " seconds."}});
            }
            return;
        }
        new_keys = derive_session_keys(private_key_, pairing_key_, pair_code_.session_id,
                                       client_id_, public_key_, sender, sender_key);
    } catch (const std::exception& error) {
        emit("error", {{"text", std::string("Ignored unauthenticated peer: ") + error.what()}});
        return;
    }
    accept_peer(sender, sender_key, new_keys, how);
}

void SessionCore::accept_peer(const std::string& sender, const std::string& sender_key,
                              const SessionKeys& new_keys, Acceptance how) {
    const bool rejoin = how == Acceptance::rejoin;
    // Counted now, ended after the re-join is reported: the owner learns of the re-join before
    // any of these transfers reports its end.
    std::size_t ended = rejoin ? transfers_of_old_peer() : 0;
    // A new peer announces its own capabilities; until its intro comes, the capability tests
    // wait for it as on a first pairing.
    if (rejoin)
        peer_intro_.clear();
    if (how == Acceptance::rekey) {
        // Envelopes the peer sealed before it re-keyed still open for a while.
        previous_keys_ = keys_;
        previous_keys_until_ =
            monotonic_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(REKEY_GRACE_SECONDS));
    } else if (rejoin) {
        previous_keys_.reset();  // the earlier client's keys open nothing of the new one
        peer_spoke_securely_ = false;
    }
    {
        std::lock_guard lock(state_mutex_);
        peer_id_ = sender;
        peer_public_key_ = sender_key;
        keys_ = new_keys;
        if (rejoin)
            peer_capabilities_.clear();
    }
    presence_.heard_at = steady_seconds();
    presence_.away = false;
    presence_.candidate.reset();
    presence_.told_peer_moved_on = false;
    emit("ready",
         {{"text", "Securely paired with " + sender + ". Fingerprint: " + new_keys.fingerprint},
          {"fingerprint", new_keys.fingerprint}});
    if (rejoin) {
        std::string text =
            "The peer re-joined from a new client (their program was restarted): compare the "
            "new fingerprint with them.";
        if (ended > 0)
            text += " Transfers with the earlier client were stopped.";
        emit("log", {{"text", text}, {PEER_REJOINED_MEMBER, true}});
        end_transfers_of_old_peer();
    }
    // A peer that arrived later polls only after its own first hello, so it learns this side's
    // key from this second hello.
    // Should it be lost anyway, the peer's repeated hellos bring it again.
    if (how != Acceptance::rekey) {
        try {
            post_hello();
        } catch (const std::exception& error) {
            emit("error", {{"text", error.what()}});
        }
    }

    json capabilities = json::array();
    for (const auto& name : options_.capabilities)
        capabilities.push_back(name);
    // Queued, not waited for: the poll thread must not stand behind the transfers' records, or
    // the hellos and the peer's silence would wait with it.
    sender_.enqueue("intro",
                    {{"display_name", display_name_},
                     {"client_id", client_id_},
                     {"app_version", std::string(APP_VERSION)},
                     {"capabilities", capabilities},
                     {"sent_at", unix_now()}},
                    [this](std::exception_ptr failure) {
                        if (failure && !stopping())
                            emit("error", {{"text", failure_text(failure)}});
                    });

    std::deque<std::pair<json, std::size_t>> queued;
    queued.swap(pending_secure_);
    pending_secure_bytes_ = 0;
    for (const auto& held : queued)
        handle_secure(held.first);
}

// ---- Presence ----

bool SessionCore::heartbeats() const {
    return options_.capabilities.count(PRESENCE_CAPABILITY) > 0;
}

double SessionCore::silence_limit() const {
    return PRESENCE_SILENT_PERIODS * options_.hello_period_seconds;
}

bool SessionCore::peer_silent() const {
    return steady_seconds() - presence_.heard_at >= silence_limit();
}

void SessionCore::heard_from_peer() {
    presence_.heard_at = steady_seconds();
    if (std::exchange(presence_.away, false))
        emit("log", {{"text", "The peer is back."}});
}

void SessionCore::check_presence() {
    if (stopping() || !heartbeats() || !is_ready() || !peer_silent())
        return;
    // Only a client heard after the peer's last sign is its likely successor; an older one
    // may be long gone.
    if (presence_.candidate && presence_.candidate->heard_at > presence_.heard_at) {
        RejoinCandidate next = std::move(*presence_.candidate);
        presence_.candidate.reset();
        SessionKeys keys;
        try {
            keys = derive_session_keys(private_key_, pairing_key_, pair_code_.session_id,
                                       client_id_, public_key_, next.client_id, next.public_key);
        } catch (const std::exception& error) {
            emit("error", {{"text", std::string("Ignored unauthenticated peer: ") + error.what()}});
            return;
        }
        accept_peer(next.client_id, next.public_key, keys, Acceptance::rejoin);
        return;
    }
    if (presence_.away || !peer_capabilities().count(PRESENCE_CAPABILITY))
        return;
    presence_.away = true;
    emit("log", {{"text", "The peer left: nothing heard from them for " +
                              seconds_text(silence_limit()) + " seconds."}});
}

std::size_t SessionCore::transfers_of_old_peer() {
    std::size_t count = 0;
    {
        std::lock_guard lock(downloads_mutex_);
        count += queued_downloads_.size();
    }
    std::lock_guard lock(cancel_mutex_);
    for (const auto& id : active_transfers_)
        count += cancelled_.count(id) ? 0 : 1;
    return count;
}

std::size_t SessionCore::end_transfers_of_old_peer() {
    std::deque<QueuedDownload> queued;
    {
        std::lock_guard lock(downloads_mutex_);
        queued.swap(queued_downloads_);
    }
    std::size_t ended = queued.size();
    {
        std::lock_guard lock(cancel_mutex_);
        for (const auto& id : active_transfers_)
            ended += cancelled_.insert(id).second ? 1 : 0;
    }
    wake_waiters();
    for (const auto& download : queued)
        DownloadWorker(*this, download.offer, download.destination_dir).report_cancelled();
    return ended;
}

// Before pairing anyone who knows the session id can post here, so what is held for the peer
// (or, after the pairing, for a client that may re-join as the peer) is bounded in count and
// bytes; the oldest go first, since the peer's own envelopes follow its hello and are the newest
// when pairing is near.
void SessionCore::hold_until_paired(const json& envelope) {
    std::size_t bytes = envelope.dump().size();
    pending_secure_.emplace_back(envelope, bytes);
    pending_secure_bytes_ += bytes;
    while (pending_secure_.size() > MAX_PENDING_SECURE_MESSAGES ||
           (pending_secure_bytes_ > MAX_PENDING_SECURE_BYTES && pending_secure_.size() > 1)) {
        pending_secure_bytes_ -= pending_secure_.front().second;
        pending_secure_.pop_front();
    }
}

bool SessionCore::first_sight(const json& envelope) {
    std::string nonce = json_text(envelope, "nonce");
    if (!recent_nonces_.insert(nonce).second)
        return false;
    nonce_order_.push_back(std::move(nonce));
    if (nonce_order_.size() > RECENT_NONCES) {
        recent_nonces_.erase(nonce_order_.front());
        nonce_order_.pop_front();
    }
    return true;
}

void SessionCore::handle_secure(const json& envelope) {
    auto keys = this->keys();
    if (!keys)
        return;
    json message;
    try {
        message = decrypt_control(keys->control_key, pair_code_.session_id, envelope);
    } catch (const std::exception& error) {
        std::optional<json> opened = open_with_previous_keys(envelope);
        if (!opened) {
            // A peer that moved on to another client seals for that one now; that is no fault.
            if (!presence_.told_peer_moved_on)
                emit("error",
                     {{"text", std::string("Could not decrypt a peer message: ") + error.what()}});
            return;
        }
        message = std::move(*opened);
    }
    // Only an envelope that proved itself counts, so nobody but the peer can make this side
    // drop one; a copy the relay stored twice is dropped without a word.
    if (!first_sight(envelope))
        return;
    heard_from_peer();
    peer_spoke_securely_ = true;
    std::string kind = json_text(message, "kind");
    json payload = message.contains("payload") ? message["payload"] : json::object();
    dispatch(kind, payload);
}

std::optional<json> SessionCore::open_with_previous_keys(const json& envelope) {
    if (!previous_keys_)
        return std::nullopt;
    if (monotonic_now() >= previous_keys_until_) {
        previous_keys_.reset();
        return std::nullopt;
    }
    try {
        return decrypt_control(previous_keys_->control_key, pair_code_.session_id, envelope);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SessionCore::dispatch(const std::string& kind, const json& payload) {
    if (kind == "intro") {
        require_object(payload, kind);
        std::string name = json_text(payload, "display_name");
        if (name.empty())
            name = peer_id().value_or("");
        if (name.empty())
            name = "peer";
        json capabilities =
            payload.contains("capabilities") ? payload["capabilities"] : json::array();
        if (capabilities.is_array()) {
            std::set<std::string> names;
            for (const auto& item : capabilities)
                names.insert(item_text(item));
            std::lock_guard lock(state_mutex_);
            peer_capabilities_ = std::move(names);
        }
        peer_intro_.set();
        emit("peer", {{"text", "Peer identified as " + name + "."}, {"name", name}});
    } else if (kind == "file_offer") {
        // The name is shown before anything is saved, so it is shown as it would be saved:
        // no format character may make it read as another name.
        json offer = payload;
        if (offer.is_object() && offer.contains("filename") && offer["filename"].is_string() &&
            !offer["filename"].get<std::string>().empty())
            offer["filename"] = _safe_filename(offer["filename"].get<std::string>());
        emit("file_offer",
             {{"offer", offer}, {"id", json_text(payload, "file_id")}, {"phase", PHASE_OFFERED}});
    } else if (kind == "file_chunk_ack") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::int64_t index =
            payload.contains("index") ? json_to_int(payload["index"]).value_or(-1) : -1;
        if (file_id.empty() || index < 0)
            return;
        signals_.remember_ack(file_id, index);
    } else if (kind == "file_declined") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        if (file_id.empty())
            return;
        cancel_here(file_id, false);  // the peer knows
        emit("log", {{"text", "Peer declined a file transfer."}});
    } else if (kind == "file_complete") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::string hash = json_text(payload, "sha256");
        if (file_id.empty() || hash.empty())
            return;
        signals_.remember_hash(file_id, hash);
    } else if (kind == "file_direct_failed") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        if (file_id.empty())
            return;
        signals_.remember_direct_failure(file_id);
    } else if (kind == "file_cancel" && options_.capabilities.count(CANCEL_CAPABILITY)) {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        if (!is_valid_file_id(file_id))
            return;
        emit("log", {{"text", "Peer canceled a file transfer."}});
        cancel_by_peer(file_id);
    } else if (kind == "file_receipt" && options_.capabilities.count(RECEIPT_CAPABILITY)) {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::string status = json_text(payload, "status");
        if (file_id.empty() ||
            (status != RECEIPT_RECEIVED && status != RECEIPT_FAILED && status != RECEIPT_CANCELLED))
            return;
        bool tracked = signals_.remember_receipt(
            file_id, {status, json_text(payload, "sha256"), json_text(payload, "reason")});
        // A transfer that ended on the receiver's side ends here too, wherever it waits.
        if (tracked && status != RECEIPT_RECEIVED)
            cancel_by_peer(file_id);
    } else if ((kind == "file_resume" || kind == "file_resume_answer") &&
               options_.capabilities.count(RESUME_CAPABILITY)) {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::int64_t chunk = payload.contains("chunk") ? _safe_int(payload["chunk"], -1) : -1;
        std::int64_t uploaded =
            payload.contains("uploaded") ? _safe_int(payload["uploaded"], -1) : 0;
        if (!is_valid_file_id(file_id) || chunk < 0 || uploaded < 0)
            return;
        bool request = kind == "file_resume";
        auto resend = payload.find("resend");
        signals_.remember_resume(
            request ? TransferSignals::ResumeRole::request : TransferSignals::ResumeRole::answer,
            file_id,
            {chunk, uploaded, json_text(payload, "prefix_sha256"),
             request && resend != payload.end() && *resend == true});
    } else if (kind == "chat") {
        emit("chat", {{"message", payload}});
    } else {
        emit("log", {{"text", "Received unknown secure message: " + kind}});
    }
}

// ---- Sending ----

json SessionCore::encrypt(const std::string& kind, const json& payload) const {
    auto keys = this->keys();
    if (!keys)
        throw std::runtime_error("Secure session is not ready.");
    return encrypt_control(keys->control_key, pair_code_.session_id, client_id_,
                           {{"kind", kind}, {"payload", payload}});
}

void SessionCore::notify_peer(const std::string& kind, const json& payload) {
    if (!is_ready() || stopping())
        return;
    sender_.enqueue(kind, payload, [this, kind](std::exception_ptr failure) {
        if (failure)
            emit("log",
                 {{"text", "Could not send " + kind + " to the peer: " + failure_text(failure)}});
    });
}

bool SessionCore::both_support(const char* name) const {
    std::lock_guard lock(state_mutex_);
    return options_.capabilities.count(name) && peer_capabilities_.count(name);
}

void SessionCore::post_secure(const std::string& kind, const json& payload,
                              const std::string& transfer_id) {
    if (!is_ready())
        throw std::runtime_error("Secure session is not ready.");
    auto ticket = sender_.enqueue(kind, payload);
    sender_.wait(ticket, SECURE_POST_WAIT_SECONDS,
                 [this, &transfer_id] { return is_cancelled(transfer_id); });
}

void SessionCore::send_chat(const std::string& text) {
    if (!is_ready()) {
        emit("error", {{"text", "Pair with your peer before sending a message."}});
        return;
    }
    std::string trimmed = trim_text(text);
    if (trimmed.empty())
        return;
    json message = {{"id", new_file_id()},
                    {"text", trimmed},
                    {"display_name", display_name_},
                    {"sent_at", unix_now()}};
    sender_.enqueue("chat", message, [this, message](std::exception_ptr failure) {
        if (!failure) {
            emit("chat_sent", {{"message", message}});
        } else {
            emit("error", {{"text", "Message send failed: " + failure_text(failure)}});
        }
    });
}

std::string SessionCore::send_file(const std::filesystem::path& path) {
    std::string file_id = new_file_id();
    spawn_core([file_id, path](SessionCore& core) { SendWorker(core, file_id, path).run(); });
    return file_id;
}

void SessionCore::download_offer(const json& offer, const std::filesystem::path& destination_dir) {
    // An offer that is refused anyway takes no slot and waits for nothing.
    if (!is_valid_file_id(json_text(offer, "file_id"))) {
        DownloadWorker(*this, offer, destination_dir).report_refused(INVALID_FILE_ID_REASON);
        return;
    }
    // What the offer claims is trusted only within the bounds every offer is held to.
    const std::int64_t chunk_bytes = std::clamp<std::int64_t>(
        _safe_int(offer.value("chunk_size", json()), CHUNK_SIZE), CHUNK_SIZE, MAX_CHUNK_SIZE);
    QueuedDownload download{offer, destination_dir, chunk_bytes};
    bool run_now = false;
    bool refused = false;
    {
        std::lock_guard lock(downloads_mutex_);
        // An offer that fits still waits behind older ones that do not.
        if (queued_downloads_.empty() && download_fits(chunk_bytes)) {
            ++active_downloads_;
            active_chunk_bytes_ += chunk_bytes;
            run_now = true;
        } else if (queued_downloads_.size() < MAX_QUEUED_DOWNLOADS) {
            queued_downloads_.push_back(download);
        } else {
            refused = true;
        }
    }
    if (run_now) {
        start_downloads({std::move(download)});
    } else if (refused) {
        DownloadWorker(*this, offer, destination_dir)
            .report_refused("Too many downloads are waiting; try again when some have finished.");
    } else {
        DownloadWorker(*this, offer, destination_dir).report_waiting_turn();
    }
}

bool SessionCore::download_fits(std::int64_t chunk_bytes) const {
    return active_downloads_ < MAX_CONCURRENT_DOWNLOADS &&
           active_chunk_bytes_ + chunk_bytes <= MAX_CONCURRENT_DOWNLOAD_CHUNK_BYTES;
}

std::deque<SessionCore::QueuedDownload> SessionCore::end_download(const QueuedDownload& ended) {
    std::lock_guard lock(downloads_mutex_);
    --active_downloads_;
    active_chunk_bytes_ -= ended.chunk_bytes;
    std::deque<QueuedDownload> ready;
    while (!queued_downloads_.empty() && download_fits(queued_downloads_.front().chunk_bytes)) {
        ++active_downloads_;
        active_chunk_bytes_ += queued_downloads_.front().chunk_bytes;
        ready.push_back(std::move(queued_downloads_.front()));
        queued_downloads_.pop_front();
    }
    return ready;
}

void SessionCore::start_downloads(std::deque<QueuedDownload> ready) {
    while (!ready.empty()) {
        QueuedDownload next = std::move(ready.front());
        ready.pop_front();
        bool started = spawn_core([download = next](SessionCore& core) {
            DownloadWorker(core, download.offer, download.destination_dir).run();
            core.start_downloads(core.end_download(download));
        });
        if (started)
            continue;
        // The session is stopping: this offer and every queued one end as cancelled.
        DownloadWorker(*this, next.offer, next.destination_dir).report_cancelled();
        for (auto& following : end_download(next))
            ready.push_back(std::move(following));
    }
}

std::optional<SessionCore::QueuedDownload> SessionCore::take_queued_download(
    const std::string& file_id) {
    std::lock_guard lock(downloads_mutex_);
    auto it = std::find_if(
        queued_downloads_.begin(), queued_downloads_.end(),
        [&](const QueuedDownload& d) { return json_text(d.offer, "file_id") == file_id; });
    if (it == queued_downloads_.end())
        return std::nullopt;
    QueuedDownload taken = std::move(*it);
    queued_downloads_.erase(it);
    return taken;
}

void SessionCore::decline_file(const json& offer) {
    std::string file_id = json_text(offer, "file_id");
    if (file_id.empty())
        return;
    sender_.enqueue("file_declined",
                    file_declined_record(file_id, json_text(offer, "filename"), unix_now()),
                    [this](std::exception_ptr failure) {
                        if (failure) {
                            emit("log", {{"text", "Could not notify sender of declined file: " +
                                                      failure_text(failure)}});
                        }
                    });
}

// ---- Cancellation ----

void SessionCore::cancel_transfer(const std::string& transfer_id) {
    cancel_here(transfer_id, true);
}

void SessionCore::cancel_here(const std::string& transfer_id, bool tell_peer) {
    std::string id = trim_text(transfer_id);
    if (id.empty())
        return;
    bool running = false;
    {
        std::lock_guard lock(cancel_mutex_);
        running = active_transfers_.count(id) > 0 && !peer_cancelled_.count(id);
    }
    // A download still waiting for its turn ends here; nothing of it has started.
    if (auto queued = take_queued_download(id)) {
        emit("log", {{"text", "Cancel requested for the selected transfer."}});
        if (tell_peer && both_support(CANCEL_CAPABILITY))
            notify_peer("file_cancel", file_cancel_record(id, unix_now()));
        DownloadWorker(*this, queued->offer, queued->destination_dir).report_cancelled();
        return;
    }
    {
        std::lock_guard lock(cancel_mutex_);
        cancelled_.insert(id);
    }
    if (tell_peer && running && both_support(CANCEL_CAPABILITY))
        notify_peer("file_cancel", file_cancel_record(id, unix_now()));
    // A worker waiting at the relay window, for a chunk, for the final hash or for one of its
    // posts ends at once rather than at its next periodic check.
    wake_waiters();
    emit("log", {{"text", "Cancel requested for the selected transfer."}});
}

void SessionCore::cancel_by_peer(const std::string& transfer_id) {
    if (auto queued = take_queued_download(transfer_id)) {
        DownloadWorker(*this, queued->offer, queued->destination_dir).report_cancelled(true);
        return;
    }
    {
        std::lock_guard lock(cancel_mutex_);
        if (peer_cancelled_.insert(transfer_id).second) {
            peer_cancel_order_.push_back(transfer_id);
            if (peer_cancel_order_.size() > MAX_PEER_CANCELS) {
                peer_cancelled_.erase(peer_cancel_order_.front());
                peer_cancel_order_.pop_front();
            }
        }
    }
    wake_waiters();
}

bool SessionCore::wait_unless_cancelled(const std::string& transfer_id, double seconds) const {
    std::unique_lock lock(cancel_mutex_);
    return cancel_condition_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return stop_.is_set() || cancelled_.count(transfer_id) > 0 ||
               peer_cancelled_.count(transfer_id) > 0;
    });
}

bool SessionCore::is_cancelled(const std::string& transfer_id) const {
    if (stop_.is_set())
        return true;
    std::lock_guard lock(cancel_mutex_);
    return cancelled_.count(transfer_id) > 0 || peer_cancelled_.count(transfer_id) > 0;
}

bool SessionCore::cancelled_by_peer(const std::string& transfer_id) const {
    std::lock_guard lock(cancel_mutex_);
    return peer_cancelled_.count(transfer_id) > 0;
}

void SessionCore::transfer_began(const std::string& transfer_id) {
    std::lock_guard lock(cancel_mutex_);
    active_transfers_.insert(transfer_id);
}

void SessionCore::forget_cancelled(const std::string& transfer_id) {
    if (transfer_id.empty())
        return;
    std::lock_guard lock(cancel_mutex_);
    cancelled_.erase(transfer_id);
    active_transfers_.erase(transfer_id);
    if (peer_cancelled_.erase(transfer_id)) {
        peer_cancel_order_.erase(
            std::find(peer_cancel_order_.begin(), peer_cancel_order_.end(), transfer_id));
    }
}

// ---- Capabilities ----

bool supports_streaming(const std::set<std::string>& capabilities) {
    for (const auto& name : STREAMING_CAPABILITIES) {
        if (!capabilities.count(name))
            return false;
    }
    return true;
}

bool supports_final_hash(const std::set<std::string>& capabilities) {
    return capabilities.count(FINAL_HASH_CAPABILITY) > 0;
}

bool supports_direct_transfer(const std::set<std::string>& capabilities) {
    return capabilities.count(DIRECT_TRANSFER_CAPABILITY) > 0;
}

bool both_support(TransferContext& context, const char* name) {
    return context.options().capabilities.count(name) &&
           context.peer_capabilities_after_intro().count(name);
}

namespace {

// The relay failure behind `failure`: itself, or the one with_retries nested in it.
bool is_relay_outage(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const RelayError*>(&failure))
        return is_transient(*error);
    try {
        std::rethrow_if_nested(failure);
    } catch (const std::exception& nested) {
        return is_relay_outage(nested);
    } catch (...) {
    }
    return false;
}

}  // namespace

bool RelayOutage::wait_to_retry(TransferContext& context, const std::string& transfer_id,
                                const std::exception& failure, const std::string& text) {
    if (!is_relay_outage(failure))
        return false;
    auto now = monotonic_now();
    if (!since_)
        since_ = now;
    if (now - *since_ >= std::chrono::duration<double>(context.options().relay_outage_seconds))
        return false;
    context.emit("log", waiting_log_event(transfer_id, text));
    context.wait_unless_cancelled(transfer_id, RELAY_OUTAGE_PAUSE_SECONDS);
    raise_if_cancelled(context, transfer_id);
    return true;
}

std::string chunk_label(std::int64_t index, std::int64_t total_chunks) {
    return std::to_string(index + 1) + "/" + std::to_string(total_chunks);
}

}  // namespace maelstrand
