// The receiving side of a file transfer: fetch each encrypted chunk from the relay (waiting for
// chunks the sender has not uploaded yet), decrypt it, append it to the partial file, hand it to
// the cleanup pipeline that deletes it from the relay and acknowledges it to the sender, check
// the whole file's hash and give the file its final name.
//
// Threading: each download runs on its own worker thread, which owns the partial file; its
// cleanup pipeline adds four threads that only delete chunks and post acknowledgements. Waits
// (for a missing chunk, for the final hash) end early on cancel and stop.
#include "session/relay_download.h"

#include <deque>

#include "session/session.h"
#include "core/text_util.h"
#include "session/transfer_files.h"

namespace maelstrand {
namespace fs = std::filesystem;

namespace {

// Replaces every control character (C0, DEL and C1) of UTF-8 text by "_".
std::string replace_control_characters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += '_';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '_';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string trim_full_stops(const std::string& text) {
    auto first = text.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of('.') - first + 1);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string chunk_label(std::int64_t index, std::int64_t total_chunks) {
    return std::to_string(index + 1) + "/" + std::to_string(total_chunks);
}

}  // namespace

std::string _safe_filename(const std::string& name) {
    static constexpr std::string_view reserved = "<>:\"/\\|?*";
    std::string safe = name;
    for (char& c : safe) {
        if (reserved.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    // Control characters go after the trimming so that blanks such as a tab at either end are
    // trimmed like any other white space.
    safe = replace_control_characters(trim_full_stops(trim_text(safe)));
    return safe.empty() ? "received-file" : safe;
}

fs::path _partial_path(const fs::path& destination_dir, const std::string& filename,
                       const std::string& file_id) {
    return destination_dir / (filename + "." + file_id + ".part");
}

fs::path _unique_path(const fs::path& path) {
    if (!path_taken(path))
        return path;
    const std::string stem = path.stem().string();
    const std::string suffix = path.extension().string();
    for (int n = 1; n <= 999; ++n) {
        fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + suffix);
        if (!path_taken(candidate))
            return candidate;
    }
    throw std::runtime_error("Too many files named like " + path.filename().string());
}

fs::path _place_received_file(const fs::path& partial_path, const fs::path& destination_dir,
                              const std::string& filename) {
    // Each lost race means one more name is taken, so _unique_path runs out of names before
    // this loop runs out of turns.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path target = _unique_path(destination_dir / filename);
        if (rename_no_replace(partial_path, target))
            return target;
    }
    throw std::runtime_error("Too many files named like " + filename);
}

std::int64_t _prepare_partial_download(const fs::path& partial_path, std::int64_t size,
                                       std::int64_t chunk_size, std::int64_t total_chunks,
                                       Sha256& digest) {
    if (!path_taken(partial_path))
        return 0;
    auto existing = static_cast<std::int64_t>(fs::file_size(partial_path));
    if (existing > size || (existing != 0 && existing != size && existing % chunk_size != 0)) {
        fs::remove(partial_path);
        return 0;
    }
    std::int64_t start = existing == size ? total_chunks : existing / chunk_size;
    if (start > total_chunks) {
        fs::remove(partial_path);
        return 0;
    }
    FileReader reader(partial_path);
    Bytes block(PARTIAL_HASH_BLOCK_BYTES);
    while (std::size_t length = reader.read(block.data(), block.size())) {
        digest.update(block.data(), length);
    }
    return start;
}

namespace detail {

// Deletes downloaded chunks from the relay and acknowledges each deletion to the sender, on
// RELAY_CLEANUP_WORKERS threads of its own so that these requests never slow the download.
// Work queued before close() is always finished; enqueue() after close() does nothing.
class ChunkCleanupPipeline {
  public:
    ChunkCleanupPipeline(SecureSession& session, const std::string& file_id,
                         std::int64_t total_chunks)
        : shared_(std::make_shared<Shared>()) {
        try {
            for (int i = 0; i < RELAY_CLEANUP_WORKERS; ++i) {
                session._spawn([shared = shared_, file_id,
                                total_chunks](const std::shared_ptr<SecureSession>& self) {
                    work(*self, *shared, file_id, total_chunks);
                });
                std::lock_guard lock(shared_->mutex);
                ++shared_->workers;
            }
        } catch (...) {
            close(false);
            throw;
        }
    }
    ~ChunkCleanupPipeline() { close(true); }
    ChunkCleanupPipeline(const ChunkCleanupPipeline&) = delete;
    ChunkCleanupPipeline& operator=(const ChunkCleanupPipeline&) = delete;

    void enqueue(std::int64_t index) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed)
                return;
            shared_->queue.push_back(index);
            ++shared_->unfinished;
        }
        shared_->changed.notify_all();
    }

    // Closes the queue behind everything queued so far; with `wait`, returns once all of it
    // has been tried and the worker threads are ending.
    void close(bool wait) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->closed) {
            shared_->closed = true;
            for (int i = 0; i < shared_->workers; ++i)
                shared_->queue.push_back(CLEANUP_STOP);
            shared_->unfinished += shared_->workers;
            shared_->changed.notify_all();
        }
        if (!wait)
            return;
        shared_->changed.wait(lock, [&] { return shared_->unfinished == 0; });
        shared_->changed.wait_for(lock, std::chrono::milliseconds(200),
                                  [&] { return shared_->running == 0; });
    }

  private:
    static constexpr std::int64_t CLEANUP_STOP = -1;  // never a chunk index

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::int64_t> queue;
        std::int64_t unfinished = 0;  // queued items not yet marked done
        int workers = 0;
        int running = 0;
        bool closed = false;
    };

    static void work(SecureSession& session, Shared& shared, const std::string& file_id,
                     std::int64_t total_chunks) {
        {
            std::lock_guard lock(shared.mutex);
            ++shared.running;
        }
        for (bool stopping = false; !stopping;) {
            std::int64_t item;
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock, [&] { return !shared.queue.empty(); });
                item = shared.queue.front();
                shared.queue.pop_front();
            }
            stopping = item == CLEANUP_STOP;
            if (!stopping) {
                try {
                    if (session._ack_delete_chunk(file_id, item, total_chunks)) {
                        session._notify_file_chunk_ack(file_id, item);
                    }
                } catch (...) {
                }
            }
            std::lock_guard lock(shared.mutex);
            --shared.unfinished;
            if (stopping)
                --shared.running;
            shared.changed.notify_all();
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace detail

namespace {

// One download worker's state; lives on its thread only.
struct DownloadJob {
    std::string file_id;
    TransferRef ref;
    fs::path destination_dir;
    fs::path partial_path;
    OfferNumbers numbers;
    Bytes key;
    std::optional<Sha256> digest;  // always covers the bytes of the partial file
    MonotonicTime started_at;
    std::int64_t start_index = 0;
    std::int64_t received = 0;
    std::optional<detail::ChunkCleanupPipeline> pipeline;
};

void emit_transfer(SecureSession& session, const DownloadJob& job, const std::string& text,
                   const TransferMetrics& metrics, std::int64_t percent) {
    session._emit("transfer", transfer_event(job.ref, text, metrics, percent));
}

std::string expected_hash(SecureSession& session, const DownloadJob& job, const json& offer) {
    std::string sha256 = offer_sha256(offer);
    return sha256.empty() ? session._wait_for_file_hash(job.file_id, job.ref.filename) : sha256;
}

void verify_hash(const DownloadJob& job, const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return;
    remove_quietly(job.partial_path);
    throw std::runtime_error("Downloaded file hash did not match.");
}

void place_and_report(SecureSession& session, const DownloadJob& job) {
    fs::path final_path =
        _place_received_file(job.partial_path, job.destination_dir, job.ref.filename);
    session._emit("received", received_event(job.file_id, job.ref.filename, job.numbers.size,
                                             final_path.string()));
}

// Everything up to the start line: offer numbers, key, folder and the partial file's verdict.
void prepare(SecureSession& session, DownloadJob& job, const json& offer, const SessionKeys& keys) {
    job.numbers = read_offer_numbers(offer);
    job.key = derive_file_key(keys.master_key, job.file_id, job.numbers.salt);
    job.digest.emplace();
    job.started_at = monotonic_now();
    fs::create_directories(job.destination_dir);
    job.start_index =
        _prepare_partial_download(job.partial_path, job.numbers.size, job.numbers.chunk_size,
                                  job.numbers.total_chunks, *job.digest);
    job.received =
        path_taken(job.partial_path)
            ? std::min(job.numbers.size, static_cast<std::int64_t>(fs::file_size(job.partial_path)))
            : 0;
    std::string status = job.start_index > 0 ? "Resuming " : "Downloading ";
    emit_transfer(session, job, status + job.ref.filename + ".", {job.received, 0, 0},
                  _transfer_percent(job.received, job.numbers.size));
}

// The direct attempt. Returns true when the file arrived over it and is in place; false after
// reporting the failure to the sender and resetting the partial file for the relay.
bool receive_directly(SecureSession& session, DownloadJob& job, const json& offer) {
    try {
        std::string actual = session._download_direct_offer(
            offer, job.partial_path, job.file_id, job.ref.filename, job.numbers.size,
            job.numbers.chunk_size, job.numbers.total_chunks, job.key);
        verify_hash(job, actual, expected_hash(session, job, offer));
        place_and_report(session, job);
        return true;
    } catch (const TransferCancelled&) {
        throw;
    } catch (const std::exception& error) {
        session._notify_file_direct_failed(job.file_id, job.ref.filename, error.what());
        remove_quietly(job.partial_path);
        job.digest.emplace();
        job.received = 0;
        job.start_index = 0;
        emit_transfer(session, job,
                      "Direct transfer unavailable for " + job.ref.filename +
                          "; falling back to encrypted relay.",
                      {0, 0, 0}, 0);
        return false;
    }
}

// After a failed write (a full disk, say) the partial file is cut back to the chunks that were
// written whole, so the next download of the offer resumes after them instead of finding a
// torn chunk and starting over from chunks the relay no longer holds.
void keep_whole_chunks(AppendFile& out, const DownloadJob& job) {
    try {
        out.close();
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::resize_file(job.partial_path, static_cast<std::uintmax_t>(job.received), ignored);
}

void download_chunks(SecureSession& session, DownloadJob& job, const json& offer) {
    const std::string& session_id = session.pair_code().session_id;
    const std::int64_t total = job.numbers.total_chunks;
    job.pipeline.emplace(session, job.file_id, total);
    AppendFile out(job.partial_path);
    for (std::int64_t index = job.start_index; index < total; ++index) {
        session._raise_if_cancelled(job.file_id);
        Bytes encrypted = session._download_chunk_for_offer(offer, job.file_id, index, total);
        session._raise_if_cancelled(job.file_id);
        Bytes plaintext;
        try {
            plaintext = decrypt_chunk(job.key, session_id, job.file_id, index, total, encrypted);
        } catch (const CryptoError&) {
            if (job.received == 0)
                remove_quietly(job.partial_path);
            throw std::runtime_error(
                "Could not decrypt the first file chunk. Reconnect both apps and retry; this "
                "usually means stale transfer state or mismatched app versions.");
        }
        encrypted = Bytes();
        try {
            out.write(plaintext.data(), plaintext.size());
            // The cleanup pipeline deletes the chunk from the relay next, so it must be in the
            // operating system's hands first: a partial file never lacks a chunk the relay has
            // already given up.
            out.flush();
        } catch (...) {
            keep_whole_chunks(out, job);
            throw;
        }
        job.digest->update(plaintext.data(), plaintext.size());
        job.received += static_cast<std::int64_t>(plaintext.size());
        job.pipeline->enqueue(index);
        std::int64_t percent = _transfer_percent(job.received, job.numbers.size);
        emit_transfer(session, job,
                      "Downloaded " + job.ref.filename + ": " + std::to_string(percent) + "%",
                      _transfer_metrics(job.received, job.numbers.size, job.started_at), percent);
    }
    out.close();
}

void run_download(SecureSession& session, DownloadJob& job, const json& offer,
                  const SessionKeys& keys) {
    prepare(session, job, offer, keys);
    // The direct path is tried only from the first byte; a resumable partial file goes on
    // through the relay, and the sender is told so that it stops listening.
    if (_offer_has_direct_transfer(offer)) {
        if (job.start_index == 0) {
            if (receive_directly(session, job, offer))
                return;
        } else {
            session._notify_file_direct_failed(job.file_id, job.ref.filename,
                                               "Resuming partial download through relay.");
        }
    }
    download_chunks(session, job, offer);
    job.pipeline->close(true);
    job.pipeline.reset();
    verify_hash(job, job.digest->finish_hex(), expected_hash(session, job, offer));
    place_and_report(session, job);
}

}  // namespace

void SecureSession::download_offer(const json& offer, const fs::path& destination_dir) {
    _spawn([offer, destination_dir](const std::shared_ptr<SecureSession>& self) {
        self->_download_offer_worker(offer, destination_dir);
    });
}

void SecureSession::_download_offer_worker(const json& offer, const fs::path& destination_dir) {
    auto keys = this->keys();
    if (!keys) {
        _emit("error", {{"text", "Secure session is not ready."}});
        return;
    }
    // The id names files on this computer: an offer without a well-formed one is dropped
    // before anything is touched.
    std::string file_id = json_text(offer, "file_id");
    if (!is_valid_file_id(file_id))
        return;

    DownloadJob job;
    job.file_id = file_id;
    json raw_size = offer.contains("size") ? offer["size"] : json(0);
    job.ref = {file_id, "receive", _safe_filename(json_text(offer, "filename")), raw_size};
    job.destination_dir = destination_dir;
    job.partial_path = _partial_path(destination_dir, job.ref.filename, file_id);
    OnScopeExit last([&] {
        job.pipeline.reset();  // closes it, finishing the work queued so far
        _forget_cancelled(file_id);
    });
    try {
        run_download(*this, job, offer, *keys);
    } catch (const TransferCancelled&) {
        remove_quietly(job.partial_path);
        _emit("cancelled", cancelled_event(job.ref));
    } catch (const std::exception& error) {
        _emit("error", receive_error_event(job.ref, error.what(), job.received,
                                           path_taken(job.partial_path)));
    }
}

void SecureSession::decline_file(const json& offer) {
    std::string file_id = json_text(offer, "file_id");
    if (file_id.empty())
        return;
    try {
        send_secure("file_declined",
                    file_declined_record(file_id, json_text(offer, "filename"), unix_now()));
    } catch (const std::exception& error) {
        _emit("log",
              {{"text", std::string("Could not notify sender of declined file: ") + error.what()}});
    }
}

// ---- Chunks, acknowledgements and the final hash ----

Bytes SecureSession::_download_chunk_for_offer(const json& offer, const std::string& file_id,
                                               std::int64_t index, std::int64_t total_chunks) {
    const std::string label = "download chunk " + chunk_label(index, total_chunks);
    const std::string& session_id = pair_code_.session_id;
    if (!offer_is_streaming(offer)) {
        return _with_retries(
            [&] { return relay_.download_chunk(session_id, file_id, index, true); }, label);
    }
    const auto deadline =
        monotonic_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(CHUNK_WAIT_TIMEOUT_SECONDS));
    for (int tries = 1;; ++tries) {
        _raise_if_cancelled(file_id);
        try {
            return relay_.download_chunk(session_id, file_id, index, true);
        } catch (const RelayError& error) {
            // Only "not stored yet" is worth waiting for; the status decides, never the text,
            // which may hold a relay address that happens to contain "404".
            if (error.status() != 404 || monotonic_now() >= deadline) {
                throw RelayError("Could not " + label + ": " + error.what(), error.status());
            }
        }
        if (tries == 1 || tries == 5 || tries % 20 == 0) {
            _emit("log", {{"text", "Waiting for chunk " + chunk_label(index, total_chunks) +
                                       " to arrive."}});
        }
        _wait_unless_cancelled(file_id, CHUNK_WAIT_DELAY_SECONDS);
    }
}

bool SecureSession::_ack_delete_chunk(const std::string& file_id, std::int64_t index,
                                      std::int64_t total_chunks) {
    try {
        _with_retries([&] { relay_.delete_chunk(pair_code_.session_id, file_id, index); },
                      "delete relay chunk " + chunk_label(index, total_chunks));
        return true;
    } catch (const std::exception& error) {
        _emit("log", {{"text", std::string("Downloaded chunk was saved locally, but the relay "
                                           "cleanup acknowledgement failed: ") +
                                   error.what()}});
        return false;
    }
}

void SecureSession::_notify_file_chunk_ack(const std::string& file_id, std::int64_t index) {
    try {
        _with_retries(
            [&] {
                send_secure("file_chunk_ack", file_chunk_ack_record(file_id, index, unix_now()));
            },
            "notify peer cleanup for chunk " + std::to_string(index + 1));
    } catch (const std::exception& error) {
        _emit("log",
              {{"text", std::string("Could not notify sender of chunk cleanup: ") + error.what()}});
    }
}

void SecureSession::_remember_file_hash(const std::string& file_id, const std::string& sha256) {
    std::lock_guard lock(_file_complete_mutex);
    _file_complete_hashes[file_id] = sha256;
    _file_complete_condition.notify_all();
}

std::string SecureSession::_wait_for_file_hash(const std::string& file_id,
                                               const std::string& filename) {
    const auto deadline =
        monotonic_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(FILE_COMPLETE_WAIT_SECONDS));
    _emit("log", {{"text", "Waiting for final hash for " + filename + "."}});
    std::unique_lock lock(_file_complete_mutex);
    for (;;) {
        auto stored = _file_complete_hashes.find(file_id);
        if (stored != _file_complete_hashes.end()) {
            std::string sha256 = std::move(stored->second);
            _file_complete_hashes.erase(stored);
            return sha256;
        }
        _raise_if_cancelled(file_id);
        auto left = deadline - monotonic_now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            throw std::runtime_error("Timed out waiting for final hash for " + filename + ".");
        }
        _file_complete_condition.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(
                      left, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(FILE_COMPLETE_WAIT_STEP_SECONDS))));
    }
}

}  // namespace maelstrand
