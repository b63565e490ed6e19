// The sending side of a file transfer: mode choice from the peer's capabilities, the offer, the
// optional direct attempt, and the chunk upload to the relay paced by the window of chunks the
// receiver has not yet acknowledged.
//
// Threading: each send runs on its own worker thread and owns its file, buffers and listener.
// The only shared state is the acknowledgement map under _chunk_ack_mutex (written by the poll
// thread's dispatcher) and the cancelled set (read through _raise_if_cancelled, always as the
// inner lock).
#include "session/session.h"
#include "session/transfer_files.h"

namespace maelstrand {
namespace fs = std::filesystem;
namespace {

// One send worker's state; lives on its thread only.
struct SendJob {
    fs::path path;
    TransferRef ref{"", "send", "", 0};
    FileDescription file;
    Bytes key;
    MonotonicTime started_at;
    bool streaming = false;
    bool defer_hash = false;
    DirectListenerHandle listener;
    UploadedChunks uploaded;
    Sha256 digest;  // fed while uploading in the legacy and hash-last modes
    std::int64_t sent_bytes = 0;
};

// The chosen path made absolute, with links followed as far as they lead.
fs::path resolve_send_path(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

std::string chunk_label(std::int64_t index, std::int64_t total_chunks) {
    return std::to_string(index + 1) + "/" + std::to_string(total_chunks);
}

void emit_transfer(SecureSession& session, const SendJob& job, const std::string& text,
                   const TransferMetrics& metrics, std::int64_t percent) {
    session._emit("transfer", transfer_event(job.ref, text, metrics, percent));
}

// Path, id, key, size and chunking: everything the offer needs before the mode is known.
void prepare(SecureSession& session, SendJob& job, const SessionKeys& keys) {
    fs::path resolved = resolve_send_path(job.path);
    std::error_code ec;
    if (!fs::is_regular_file(resolved, ec))
        throw std::runtime_error(resolved.string());
    job.path = resolved;
    job.ref.filename = resolved.filename().string();
    job.file.file_id = new_file_id();
    job.ref.id = job.file.file_id;
    job.file.filename = job.ref.filename;
    job.file.salt = new_file_salt();
    job.key = derive_file_key(keys.master_key, job.file.file_id, job.file.salt);
    job.file.size = static_cast<std::int64_t>(fs::file_size(resolved));
    job.ref.size = job.file.size;
    job.file.chunk_size = choose_chunk_size(job.file.size);
    job.file.chunks =
        std::max<std::int64_t>(1, (job.file.size + job.file.chunk_size - 1) / job.file.chunk_size);
    job.started_at = monotonic_now();

    job.streaming = session._peer_supports_streaming();
    job.defer_hash = job.streaming && session._peer_supports_final_hash();
    if (job.streaming && session._peer_supports_direct_transfer()) {
        job.listener = session._create_direct_listener();
    }
}

// The direct attempt after the offer. Returns true when the file went over it; false when the
// relay has to carry it instead.
bool send_directly(SecureSession& session, SendJob& job) {
    const std::string& id = job.file.file_id;
    std::string hash;
    try {
        hash =
            session._send_file_direct(job.path, id, job.file.filename, job.file.size,
                                      job.file.chunk_size, job.file.chunks, job.key, *job.listener);
    } catch (const TransferCancelled&) {
        job.listener.reset();
        throw;
    } catch (const std::exception& error) {
        session._emit("log", {{"text", "Direct transfer unavailable for " + job.file.filename +
                                           "; falling back to encrypted relay. " + error.what()}});
        job.listener.reset();
        return false;
    }
    session._raise_if_cancelled(id);
    if (job.defer_hash) {
        session.send_secure("file_complete", file_complete_record(id, hash, unix_now()));
    }
    emit_transfer(session, job, "Sent " + job.file.filename + " directly.", {job.file.size, 0, 0},
                  100);
    job.listener.reset();
    return true;
}

// Streaming modes: hash first or announce the hash for later, offer, then the direct attempt
// when a listener exists. Returns true when the file was sent directly.
bool offer_streaming(SecureSession& session, SendJob& job) {
    const std::string& id = job.file.file_id;
    std::optional<std::string> sha256;
    if (job.defer_hash) {
        session._emit("transfer",
                      transfer_event(job.ref, "Preparing " + job.file.filename + ".", 0));
    } else {
        sha256 = session._hash_file_for_offer(job.path, id, job.file.filename, job.file.size,
                                              job.file.chunk_size);
    }
    session._raise_if_cancelled(id);
    session._start_chunk_ack_tracking(id);
    session._forget_direct_failure(id);
    json direct = job.listener ? session._direct_transfer_block(*job.listener) : json();
    try {
        session.send_secure("file_offer",
                            streaming_offer_record(job.file, sha256, direct, unix_now()));
    } catch (...) {
        job.listener.reset();
        throw;
    }
    return job.listener && send_directly(session, job);
}

void upload_chunks(SecureSession& session, SendJob& job) {
    const std::string& id = job.file.file_id;
    const std::string& session_id = session.pair_code().session_id;
    const std::string verb = job.streaming ? "Streamed " : "Uploaded ";
    FileReader reader(job.path);
    Bytes plaintext(static_cast<std::size_t>(job.file.chunk_size));
    for (std::int64_t index = 0; index < job.file.chunks; ++index) {
        session._raise_if_cancelled(id);
        std::size_t length = reader.read(plaintext.data(), plaintext.size());
        if (!job.streaming || job.defer_hash)
            job.digest.update(plaintext.data(), length);
        Bytes encrypted = encrypt_chunk(job.key, session_id, id, index, job.file.chunks,
                                        plaintext.data(), length);
        session._with_retries(
            [&] { session.relay().upload_chunk(session_id, id, index, encrypted); },
            "upload chunk " + chunk_label(index, job.file.chunks));
        job.uploaded[index] = static_cast<std::int64_t>(encrypted.size());
        session._raise_if_cancelled(id);
        if (job.streaming)
            session._wait_for_relay_window(id, job.uploaded);
        job.sent_bytes += static_cast<std::int64_t>(length);
        std::int64_t percent = _transfer_percent(job.sent_bytes, job.file.size);
        emit_transfer(session, job, verb + job.file.filename + ": " + std::to_string(percent) + "%",
                      _transfer_metrics(job.sent_bytes, job.file.size, job.started_at), percent);
    }
}

void run_send(SecureSession& session, SendJob& job, const SessionKeys& keys) {
    prepare(session, job, keys);
    const std::string& id = job.file.file_id;
    if (job.streaming) {
        if (offer_streaming(session, job))
            return;
    } else {
        session._emit(
            "transfer",
            transfer_event(job.ref, "Encrypting and uploading " + job.file.filename + ".", 0));
    }
    upload_chunks(session, job);
    session._raise_if_cancelled(id);
    if (job.defer_hash) {
        session.send_secure("file_complete",
                            file_complete_record(id, job.digest.finish_hex(), unix_now()));
    } else if (!job.streaming) {
        session.send_secure("file_offer",
                            legacy_offer_record(job.file, job.digest.finish_hex(), unix_now()));
    }
    emit_transfer(session, job, "Sent " + job.file.filename + ".", {job.file.size, 0, 0}, 100);
}

}  // namespace

void SecureSession::send_file(const fs::path& path) {
    _spawn([path](const std::shared_ptr<SecureSession>& self) { self->_send_file_worker(path); });
}

void SecureSession::_send_file_worker(const fs::path& path) {
    auto keys = this->keys();
    if (!keys) {
        _emit("error", {{"text", "Pair with your peer before sending a file."}});
        return;
    }
    SendJob job;
    job.path = path;
    job.ref.filename = path.filename().string();
    OnScopeExit last([&] {
        _forget_cancelled(job.ref.id);
        _forget_chunk_acks(job.ref.id);
        job.listener.reset();
    });
    try {
        run_send(*this, job, *keys);
    } catch (const TransferCancelled&) {
        _cleanup_uploaded_chunks(job.ref.id, job.uploaded);
        _emit("cancelled", cancelled_event(job.ref));
    } catch (const std::exception& error) {
        _cleanup_uploaded_chunks(job.ref.id, job.uploaded);
        _emit("error", send_error_event(job.ref, error.what()));
    }
}

std::string SecureSession::_hash_file_for_offer(const fs::path& path, const std::string& file_id,
                                                const std::string& filename, std::int64_t size,
                                                std::int64_t chunk_size) {
    const TransferRef ref{file_id, "send", filename, size};
    Sha256 digest;
    std::int64_t done = 0;
    MonotonicTime started_at = monotonic_now();
    _emit("transfer", transfer_event(ref, "Preparing " + filename + ".", 0));
    FileReader reader(path);
    Bytes block(static_cast<std::size_t>(chunk_size));
    while (std::size_t length = reader.read(block.data(), block.size())) {
        _raise_if_cancelled(file_id);
        digest.update(block.data(), length);
        done += static_cast<std::int64_t>(length);
        std::int64_t percent = _transfer_percent(done, size);
        _emit("transfer",
              transfer_event(ref, "Preparing " + filename + ": " + std::to_string(percent) + "%",
                             _transfer_metrics(done, size, started_at), percent));
    }
    return digest.finish_hex();
}

// ---- Acknowledgement tracking and the relay window ----

void SecureSession::_start_chunk_ack_tracking(const std::string& file_id) {
    std::lock_guard lock(_chunk_ack_mutex);
    _chunk_acks[file_id] = {};
}

void SecureSession::_remember_chunk_ack(const std::string& file_id, std::int64_t index) {
    std::lock_guard lock(_chunk_ack_mutex);
    auto tracked = _chunk_acks.find(file_id);
    if (tracked == _chunk_acks.end())
        return;
    tracked->second.insert(index);
    _chunk_ack_condition.notify_all();
}

void SecureSession::_forget_chunk_acks(const std::string& file_id) {
    if (file_id.empty())
        return;
    std::lock_guard lock(_chunk_ack_mutex);
    _chunk_acks.erase(file_id);
    _chunk_ack_condition.notify_all();
}

void SecureSession::_wait_for_relay_window(const std::string& file_id,
                                           const UploadedChunks& uploaded_chunks) {
    static const std::set<std::int64_t> no_acks;
    // Called with _chunk_ack_mutex held.
    auto window_open = [&] {
        auto entry = _chunk_acks.find(file_id);
        const auto& acked = entry == _chunk_acks.end() ? no_acks : entry->second;
        std::int64_t chunks = 0;
        std::int64_t bytes = 0;
        for (const auto& [index, length] : uploaded_chunks) {
            if (acked.count(index))
                continue;
            ++chunks;
            bytes += length;
        }
        return chunks < options_.relay_window_chunks && bytes < options_.relay_window_bytes;
    };
    std::optional<MonotonicTime> logged_at;
    std::unique_lock lock(_chunk_ack_mutex);
    for (;;) {
        _raise_if_cancelled(file_id);
        if (window_open())
            return;
        auto now = monotonic_now();
        if (!logged_at ||
            now - *logged_at >= std::chrono::duration<double>(RELAY_WINDOW_LOG_SECONDS)) {
            logged_at = now;
            // The event sink never runs under a session lock.
            lock.unlock();
            _emit("log",
                  {{"text",
                    "Waiting for receiver cleanup before uploading more chunks to the relay."}});
            lock.lock();
            continue;
        }
        _chunk_ack_condition.wait_for(lock,
                                      std::chrono::duration<double>(RELAY_WINDOW_WAIT_SECONDS),
                                      [&] { return _is_cancelled(file_id) || window_open(); });
    }
}

void SecureSession::_cleanup_uploaded_chunks(const std::string& file_id,
                                             const UploadedChunks& chunk_indexes) {
    if (file_id.empty() || chunk_indexes.empty())
        return;
    int failed = 0;
    for (const auto& [index, length] : chunk_indexes) {
        try {
            relay_.delete_chunk(pair_code_.session_id, file_id, index);
        } catch (const std::exception&) {
            ++failed;
        }
    }
    if (failed != 0) {
        _emit("log", {{"text", "Canceled/failed send cleanup left " + std::to_string(failed) +
                                   " encrypted chunk(s) on the relay until automatic cleanup."}});
    }
}

}  // namespace maelstrand
