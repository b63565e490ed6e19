// SecureSession's side of the direct LAN path: thin wrappers that hand the direct transfer
// module what it needs from the session (ids, the peer, the transfer's keys and numbers, the
// cancellation test, the event sink, the direct-failure set and the time-outs of
// SessionOptions).
//
// Threading: the transfer members run on their transfer's worker thread and own the sockets
// they make. The failure-set members may run on any thread: the poll thread's dispatcher adds
// ids, the send worker clears and reads its own; each takes _direct_failure_mutex only around
// the set, never during I/O.
#include "session/session.h"

namespace maelstrand {
namespace fs = std::filesystem;

bool _offer_has_direct_transfer(const json& offer) {
    return direct::_offer_has_direct_transfer(offer);
}

void SecureSession::emit_log(const std::string& text) {
    _emit("log", {{"text", text}});
}

direct::DirectTransfer SecureSession::direct_transfer_for(
    const std::string& file_id, const std::string& filename, std::int64_t size,
    std::int64_t chunk_size, std::int64_t total_chunks, const Bytes& file_key) const {
    direct::DirectTransfer transfer;
    transfer.session_id = pair_code_.session_id;
    transfer.file_id = file_id;
    transfer.filename = filename;
    transfer.size = size;
    transfer.chunk_size = chunk_size;
    transfer.total_chunks = total_chunks;
    transfer.file_key = file_key;
    transfer.own_client_id = client_id_;
    transfer.peer_id = peer_id().value_or("");
    return transfer;
}

direct::DirectHooks SecureSession::direct_hooks_for(const std::string& file_id) {
    direct::DirectHooks hooks;
    hooks.raise_if_cancelled = [this, file_id] { _raise_if_cancelled(file_id); };
    hooks.emit = [this](const std::string& type, const json& payload) { _emit(type, payload); };
    hooks.peer_gave_up = [this, file_id] { return _direct_failed(file_id); };
    hooks.timeouts = options_.direct_timeouts;
    return hooks;
}

direct::DirectFailureSet SecureSession::direct_failures() {
    return {_direct_failure_mutex, _direct_failure_condition, _direct_failures};
}

// ---- Sender ----

DirectListenerHandle SecureSession::_create_direct_listener() {
    return direct::_create_direct_listener(
        direct::_local_direct_hosts(), [this](const std::string& text) { emit_log(text); },
        options_.direct_timeouts.accept_poll_seconds);
}

json SecureSession::_direct_transfer_block(const DirectListener& listener) {
    return direct::direct_transfer_block(listener, client_id_, unix_now(),
                                         options_.direct_timeouts.accept_seconds);
}

std::string SecureSession::_send_file_direct(const fs::path& path, const std::string& file_id,
                                             const std::string& filename, std::int64_t size,
                                             std::int64_t chunk_size, std::int64_t total_chunks,
                                             const Bytes& file_key, DirectListener& listener) {
    return direct::_send_file_direct(
        path, direct_transfer_for(file_id, filename, size, chunk_size, total_chunks, file_key),
        listener, direct_hooks_for(file_id));
}

void SecureSession::_verify_direct_handshake(direct::Socket& connection, const Bytes& file_key,
                                             const std::string& file_id, const std::string& token) {
    direct::_verify_direct_handshake(connection,
                                     direct_transfer_for(file_id, "", 0, 0, 1, file_key), token);
}

// ---- Receiver ----

std::string SecureSession::_download_direct_offer(const json& offer, const fs::path& partial_path,
                                                  const std::string& file_id,
                                                  const std::string& filename, std::int64_t size,
                                                  std::int64_t chunk_size,
                                                  std::int64_t total_chunks,
                                                  const Bytes& file_key) {
    return direct::_download_direct_offer(
        offer, partial_path,
        direct_transfer_for(file_id, filename, size, chunk_size, total_chunks, file_key),
        direct_hooks_for(file_id));
}

std::string SecureSession::_receive_direct_stream(
    direct::Socket& connection, const fs::path& partial_path, const std::string& file_id,
    const std::string& filename, std::int64_t size, std::int64_t chunk_size,
    std::int64_t total_chunks, const Bytes& file_key) {
    return direct::_receive_direct_stream(
        connection, partial_path,
        direct_transfer_for(file_id, filename, size, chunk_size, total_chunks, file_key),
        direct_hooks_for(file_id));
}

void SecureSession::_notify_file_direct_failed(const std::string& file_id,
                                               const std::string& filename,
                                               const std::string& reason) {
    direct::notify_direct_failure(
        [&] {
            send_secure("file_direct_failed",
                        file_direct_failed_record(file_id, filename, reason, unix_now()));
        },
        [this](const std::string& text) { emit_log(text); },
        [this](double seconds) { _stop.wait_for(seconds); });
}

// ---- The direct-failure set ----

void SecureSession::_remember_direct_failure(const std::string& file_id) {
    direct_failures().remember(file_id);
}

void SecureSession::_forget_direct_failure(const std::string& file_id) {
    direct_failures().forget(file_id);
}

bool SecureSession::_direct_failed(const std::string& file_id) {
    return direct_failures().contains(file_id);
}

}  // namespace maelstrand
