#include "session/session.h"

#include <chrono>

#include "core/text_util.h"
#include "core/version.h"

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

}  // namespace

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<SecureSession> SecureSession::create(
    const std::string& relay_url, const PairCode& pair_code, const std::string& display_name,
    EventSink event_sink, const std::string& relay_key, const std::string& relay_token,
    SessionOptions options) {
    return std::shared_ptr<SecureSession>(new SecureSession(relay_url, pair_code, display_name,
                                                            std::move(event_sink), relay_key,
                                                            relay_token, std::move(options)));
}

SecureSession::SecureSession(const std::string& relay_url, const PairCode& pair_code,
                             const std::string& display_name, EventSink event_sink,
                             const std::string& relay_key, const std::string& relay_token,
                             SessionOptions options)
    : relay_(relay_url, DEFAULT_TIMEOUT_SECONDS, relay_key, relay_token, options.ca_file),
      pair_code_(pair_code),
      display_name_(trim_text(display_name).empty() ? "Peer" : trim_text(display_name)),
      event_sink_(std::move(event_sink)),
      options_(std::move(options)),
      client_id_(new_client_id()),
      private_key_(create_private_key()),
      public_key_(public_key_b64(private_key_)),
      pairing_key_(derive_pairing_key(pair_code)) {}

SecureSession::~SecureSession() = default;

// ---- Life cycle ----

void SecureSession::start() {
    if (started_)
        throw std::logic_error("The session was already started.");
    relay_.health();
    std::int64_t seq = post_hello();
    if (seq > 0)
        last_seq_ = std::max(last_seq_, seq);
    started_ = true;
    _emit("log", {{"text", "Connected to relay as " + client_id_ + ". Waiting for peer."}});
    _spawn([](const std::shared_ptr<SecureSession>& self) { self->poll_loop(); });
}

void SecureSession::stop() {
    _stop.set();
    // Each waiter re-checks the stop flag under its own condition's lock, so notifying under
    // that lock guarantees no waiter misses the wake-up.
    wake_transfer_waiters();
}

void SecureSession::wake_transfer_waiters() {
    {
        std::lock_guard lock(_direct_failure_mutex);
        _direct_failure_condition.notify_all();
    }
    {
        std::lock_guard lock(_chunk_ack_mutex);
        _chunk_ack_condition.notify_all();
    }
    {
        std::lock_guard lock(_file_complete_mutex);
        _file_complete_condition.notify_all();
    }
    {
        std::lock_guard lock(cancel_lock_);
        cancel_condition_.notify_all();
    }
}

bool SecureSession::is_ready() const {
    std::lock_guard lock(state_mutex_);
    return keys_.has_value();
}

std::optional<SessionKeys> SecureSession::keys() const {
    std::lock_guard lock(state_mutex_);
    return keys_;
}

std::optional<std::string> SecureSession::peer_id() const {
    std::lock_guard lock(state_mutex_);
    return peer_id_;
}

std::set<std::string> SecureSession::peer_capabilities() const {
    std::lock_guard lock(state_mutex_);
    return peer_capabilities_;
}

void SecureSession::_spawn(std::function<void(const std::shared_ptr<SecureSession>&)> work) {
    threads_->spawn([self = shared_from_this(), work = std::move(work)] { work(self); });
}

void SecureSession::_emit(const std::string& type, json payload) {
    if (!payload.is_object())
        payload = json::object();
    if (event_sink_)
        event_sink_(type, payload);
}

// ---- Poll loop ----

void SecureSession::poll_loop() {
    while (!_stop.is_set()) {
        double pause = POLL_PAUSE_SECONDS;
        try {
            poll_once();
        } catch (const std::exception& error) {
            _emit("error", {{"text", error.what()}});
            pause = POLL_FAILURE_PAUSE_SECONDS;
        }
        // The pause ends early when the session stops.
        _stop.wait_for(pause);
    }
}

void SecureSession::poll_once() {
    if (!is_ready() && unix_now() - last_hello_at_ >= HELLO_REPOST_SECONDS)
        post_hello();
    json messages = relay_.get_messages(pair_code_.session_id, last_seq_, client_id_);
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
}

std::int64_t SecureSession::post_hello() {
    json hello = make_hello(pairing_key_, pair_code_.session_id, client_id_, public_key_);
    json reply = relay_.post_message(pair_code_.session_id, hello);
    last_hello_at_ = unix_now();
    return reply.is_object() && reply.contains("seq") ? _safe_int(reply["seq"], 0) : 0;
}

void SecureSession::handle_message(const json& message) {
    std::string type = json_text(message, "type");
    if (type == "hello") {
        handle_hello(message);
    } else if (type == "secure") {
        if (is_ready()) {
            handle_secure(message);
        } else {
            pending_secure_.push_back(message);
        }
    }
}

void SecureSession::handle_hello(const json& message) {
    std::string sender;
    std::string sender_key;
    SessionKeys new_keys;
    bool first_pairing = false;
    try {
        verify_hello(pairing_key_, pair_code_.session_id, message);
        sender = json_text(message, "sender");
        sender_key = json_text(message, "public_key");
        bool other_peer = false;
        {
            std::lock_guard lock(state_mutex_);
            if (keys_ && sender == *peer_id_ && sender_key == *peer_public_key_) {
                return;  // the accepted peer repeating its hello
            }
            other_peer = peer_id_ && *peer_id_ != sender;
            first_pairing = !keys_;
        }
        if (other_peer) {
            _emit("error", {{"text", "Another peer tried to join this code and was ignored."}});
            return;
        }
        new_keys = derive_session_keys(private_key_, pairing_key_, pair_code_.session_id,
                                       client_id_, public_key_, sender, sender_key);
    } catch (const std::exception& error) {
        _emit("error", {{"text", std::string("Ignored unauthenticated peer: ") + error.what()}});
        return;
    }

    {
        std::lock_guard lock(state_mutex_);
        peer_id_ = sender;
        peer_public_key_ = sender_key;
        keys_ = new_keys;
    }
    _emit("ready",
          {{"text", "Securely paired with " + sender + ". Fingerprint: " + new_keys.fingerprint},
           {"fingerprint", new_keys.fingerprint}});
    // A peer that arrived later polls only after its own first hello, so it learns this side's
    // key from this second hello.
    if (first_pairing)
        post_hello();

    json capabilities = json::array();
    for (const auto& name : options_.capabilities)
        capabilities.push_back(name);
    send_secure("intro", {{"display_name", display_name_},
                          {"client_id", client_id_},
                          {"app_version", std::string(APP_VERSION)},
                          {"capabilities", capabilities},
                          {"sent_at", unix_now()}});

    std::deque<json> queued;
    queued.swap(pending_secure_);
    for (const auto& envelope : queued)
        handle_secure(envelope);
}

void SecureSession::handle_secure(const json& envelope) {
    auto keys = this->keys();
    if (!keys)
        return;
    json message;
    try {
        message = decrypt_control(keys->control_key, pair_code_.session_id, envelope);
    } catch (const std::exception& error) {
        _emit("error",
              {{"text", std::string("Could not decrypt a peer message: ") + error.what()}});
        return;
    }
    std::string kind = json_text(message, "kind");
    json payload = message.contains("payload") ? message["payload"] : json::object();
    dispatch(kind, payload);
}

void SecureSession::dispatch(const std::string& kind, const json& payload) {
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
        _peer_intro.set();
        _emit("peer", {{"text", "Peer identified as " + name + "."}, {"name", name}});
    } else if (kind == "file_offer") {
        _emit("file_offer", {{"offer", payload}});
    } else if (kind == "file_chunk_ack") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::int64_t index =
            payload.contains("index") ? json_to_int(payload["index"]).value_or(-1) : -1;
        if (file_id.empty() || index < 0)
            return;
        _remember_chunk_ack(file_id, index);
    } else if (kind == "file_declined") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        if (file_id.empty())
            return;
        cancel_transfer(file_id);
        _emit("log", {{"text", "Peer declined a file transfer."}});
    } else if (kind == "file_complete") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        std::string hash = json_text(payload, "sha256");
        if (file_id.empty() || hash.empty())
            return;
        _remember_file_hash(file_id, hash);
    } else if (kind == "file_direct_failed") {
        require_object(payload, kind);
        std::string file_id = json_text(payload, "file_id");
        if (file_id.empty())
            return;
        _remember_direct_failure(file_id);
    } else if (kind == "chat") {
        _emit("chat", {{"message", payload}});
    } else {
        _emit("log", {{"text", "Received unknown secure message: " + kind}});
    }
}

// ---- Sending ----

void SecureSession::send_secure(const std::string& kind, const json& payload) {
    auto keys = this->keys();
    if (!keys)
        throw std::runtime_error("Secure session is not ready.");
    json envelope = encrypt_control(keys->control_key, pair_code_.session_id, client_id_,
                                    {{"kind", kind}, {"payload", payload}});
    std::lock_guard lock(send_lock_);
    relay_.post_message(pair_code_.session_id, envelope);
}

void SecureSession::send_chat(const std::string& text) {
    _spawn([text](const std::shared_ptr<SecureSession>& self) { self->send_chat_now(text); });
}

void SecureSession::send_chat_now(const std::string& text) {
    if (!is_ready()) {
        _emit("error", {{"text", "Pair with your peer before sending a message."}});
        return;
    }
    std::string trimmed = trim_text(text);
    if (trimmed.empty())
        return;
    try {
        json message = {{"id", new_file_id()},
                        {"text", trimmed},
                        {"display_name", display_name_},
                        {"sent_at", unix_now()}};
        send_secure("chat", message);
        _emit("chat_sent", {{"message", message}});
    } catch (const std::exception& error) {
        _emit("error", {{"text", std::string("Message send failed: ") + error.what()}});
    }
}

// ---- Cancellation ----

void SecureSession::cancel_transfer(const std::string& transfer_id) {
    std::string id = trim_text(transfer_id);
    if (id.empty())
        return;
    {
        std::lock_guard lock(cancel_lock_);
        cancelled_transfers_.insert(id);
    }
    // A worker waiting at the relay window, for a chunk or for the final hash ends at once
    // rather than at its next periodic check.
    wake_transfer_waiters();
    _emit("log", {{"text", "Cancel requested for the selected transfer."}});
}

bool SecureSession::_wait_unless_cancelled(const std::string& transfer_id, double seconds) const {
    std::unique_lock lock(cancel_lock_);
    return cancel_condition_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return _stop.is_set() || cancelled_transfers_.count(transfer_id) > 0;
    });
}

bool SecureSession::_is_cancelled(const std::string& transfer_id) const {
    if (_stop.is_set())
        return true;
    std::lock_guard lock(cancel_lock_);
    return cancelled_transfers_.count(transfer_id) > 0;
}

void SecureSession::_raise_if_cancelled(const std::string& transfer_id) const {
    if (_is_cancelled(transfer_id))
        throw TransferCancelled();
}

void SecureSession::_forget_cancelled(const std::string& transfer_id) {
    if (transfer_id.empty())
        return;
    std::lock_guard lock(cancel_lock_);
    cancelled_transfers_.erase(transfer_id);
}

// ---- Capabilities ----

bool SecureSession::wait_for_peer_capability(const std::string& name) {
    if (!_peer_intro.is_set())
        _peer_intro.wait_for(PEER_CAPABILITY_WAIT_SECONDS);
    std::lock_guard lock(state_mutex_);
    return peer_capabilities_.count(name) > 0;
}

bool SecureSession::_peer_supports_streaming() {
    bool all = true;
    for (const auto& name : STREAMING_CAPABILITIES)
        all = wait_for_peer_capability(name) && all;
    return all;
}

bool SecureSession::_peer_supports_final_hash() {
    return wait_for_peer_capability(FINAL_HASH_CAPABILITY);
}

bool SecureSession::_peer_supports_direct_transfer() {
    return wait_for_peer_capability(DIRECT_TRANSFER_CAPABILITY);
}

}  // namespace maelstrand
