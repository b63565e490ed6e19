// Threading: each download runs on its own worker thread, which owns the partial file; its
// cleanup pipeline adds four threads that only delete chunks and post acknowledgements. Waits
// (for a missing chunk, for the final hash, for a post) end early on cancel and stop.
#include "session/relay_download.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <set>

#include "core/platform.h"
#include "core/text_util.h"
#include "core/utf8.h"
#include "core/version.h"
#include "session/session.h"
#include "session/session_direct.h"
#include "session/side_thread.h"
#include "session/transfer_files.h"

namespace maelstrand {
namespace fs = std::filesystem;

namespace {

// Characters that print nothing but change how the rest reads: Unicode's format characters
// (bidirectional overrides and isolates, zero-width marks, the byte-order mark). A right-to-left
// override can make "invoice_txt.exe" show as an innocent text file.
bool is_format_character(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool is_control_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Replaces every control and format character of UTF-8 text by "_"; bytes that are not UTF-8
// stay as they are.
std::string replace_hidden_characters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t begin = pos;
        auto c = next_code_point(text, pos);
        if (c && (is_control_character(*c) || is_format_character(*c))) {
            out += '_';
        } else {
            out.append(text, begin, pos - begin);
        }
    }
    return out;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary.
std::string cut_to_bytes(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

// `name` made to fit `bytes` bytes by shortening its stem, so the extension (what a desktop
// opens the file with) survives. An extension too long to keep is cut with the rest.
std::string fit_name(const std::string& name, std::size_t bytes) {
    if (name.size() <= bytes)
        return name;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= bytes / 2) {
        std::string extension = name.substr(dot);
        return cut_to_bytes(name.substr(0, dot), bytes - extension.size()) + extension;
    }
    return cut_to_bytes(name, bytes);
}

}  // namespace

bool detail::is_windows_device_name(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    stem.erase(stem.find_last_not_of(' ') + 1);
    std::transform(stem.begin(), stem.end(), stem.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static const std::set<std::string> reserved = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (reserved.count(stem))
        return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

namespace {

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

// At most `limit` bytes of the file; a larger one is refused.
std::string read_small_file(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    auto length = static_cast<std::size_t>(in.gcount());
    if (length > limit)
        throw std::runtime_error("too large");
    text.resize(length);
    return text;
}

// Deletes one downloaded chunk from the relay, with the transfer retries; false (logged) when
// every try failed.
bool ack_delete_chunk(TransferContext& context, const std::string& file_id, std::int64_t index,
                      std::int64_t total_chunks) {
    try {
        with_retries(
            context, [&] { context.relay().delete_chunk(context.session_id(), file_id, index); },
            "delete relay chunk " + chunk_label(index, total_chunks));
        return true;
    } catch (const std::exception& error) {
        context.emit("log", {{"text", std::string("Downloaded chunk was saved locally, but the "
                                                  "relay cleanup acknowledgement failed: ") +
                                          error.what()}});
        return false;
    }
}

// Tells the sender that a chunk is off the relay. A stopping session sends nothing more.
void notify_chunk_ack(TransferContext& context, const std::string& file_id, std::int64_t index) {
    try {
        with_retries(
            context,
            [&] {
                context.post_secure("file_chunk_ack",
                                    file_chunk_ack_record(file_id, index, unix_now()), "");
            },
            "notify peer cleanup for chunk " + std::to_string(index + 1));
    } catch (const TransferCancelled&) {
    } catch (const std::exception& error) {
        context.emit("log", {{"text", std::string("Could not notify sender of chunk cleanup: ") +
                                          error.what()}});
    }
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
    // Hidden characters go after the trimming so that blanks such as a tab at either end are
    // trimmed like any other white space.
    safe = replace_hidden_characters(trim_full_stops(trim_text(safe)));
    if (safe.empty())
        return "received-file";
    if (APP_PLATFORM == "windows" && detail::is_windows_device_name(safe))
        safe = "_" + safe;
    return fit_name(safe, MAX_FILENAME_BYTES);
}

fs::path _partial_path(const fs::path& destination_dir, const std::string& filename,
                       const std::string& file_id) {
    // The suffix must not push a long name past what one path component may hold, or the
    // file could never be received; the kept prefix still tells the user what it is.
    const std::string suffix = "." + file_id + ".part";
    std::size_t room = MAX_FILENAME_BYTES > suffix.size() ? MAX_FILENAME_BYTES - suffix.size() : 0;
    return destination_dir / (cut_to_bytes(filename, room) + suffix);
}

fs::path _unique_path(const fs::path& path) {
    if (!path_taken(path))
        return path;
    const std::string stem = path.stem().string();
    const std::string suffix = path.extension().string();
    for (int n = 1; n <= 999; ++n) {
        // A long name gives up the end of its stem, never the counter or the extension.
        const std::string counter = " (" + std::to_string(n) + ")";
        const std::size_t tail = counter.size() + suffix.size();
        std::string name =
            tail < MAX_FILENAME_BYTES
                ? cut_to_bytes(stem, MAX_FILENAME_BYTES - tail) + counter + suffix
                : cut_to_bytes(stem + suffix, MAX_FILENAME_BYTES - counter.size()) + counter;
        fs::path candidate = path.parent_path() / name;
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

fs::path _resume_meta_path(const fs::path& destination_dir, const std::string& file_id) {
    return destination_dir / ("." + file_id + ".resume");
}

void _discard_partial(const json& offer, const fs::path& destination_dir) {
    const std::string file_id = json_text(offer, "file_id");
    if (!is_valid_file_id(file_id))
        return;
    remove_quietly(
        _partial_path(destination_dir, _safe_filename(json_text(offer, "filename")), file_id));
    remove_quietly(_resume_meta_path(destination_dir, file_id));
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

namespace {

// Where one download's chunks come from and the key that opens them; copied into the prefetch
// thread, which must not reach into the worker.
struct ChunkSource {
    std::string session_id;
    std::string file_id;
    std::int64_t total_chunks = 0;
    bool streaming = false;
    Bytes key;
    // The session's relay moves when the fetches began, for a download that asks for lost
    // chunks again: a move ends the fetch with RelayMoved.
    std::optional<std::uint64_t> relay_moves;
};

// A chunk not on the relay yet may never come: the relay node that held the transfer was lost.
struct RelayMoved : std::runtime_error {
    RelayMoved() : std::runtime_error("The relay moved to another node.") {}
};

// One chunk with its retries. A streaming sender may not have uploaded it yet: it is waited for
// (held by a relay that can wait) up to CHUNK_WAIT_TIMEOUT_SECONDS. `given_up` ends the tries of
// a fetch whose result nobody will take.
Bytes fetch_chunk(TransferContext& context, const ChunkSource& source, std::int64_t index,
                  const std::function<bool()>& given_up) {
    const std::int64_t total = source.total_chunks;
    const std::string& file_id = source.file_id;
    const std::string label = "download chunk " + chunk_label(index, total);
    RelayClient& relay = context.relay();
    auto check = [&] {
        if (given_up())
            throw TransferCancelled();
        raise_if_cancelled(context, file_id);
        if (source.relay_moves && context.relay_moves() != *source.relay_moves)
            throw RelayMoved();
    };
    if (!source.streaming) {
        return with_retries(
            context,
            [&] {
                check();
                return relay.download_chunk(source.session_id, file_id, index, true);
            },
            label);
    }
    const auto deadline =
        monotonic_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(CHUNK_WAIT_TIMEOUT_SECONDS));
    // A relay that can wait holds the download until the chunk is stored, for as long as the
    // pause would have lasted, so a cancel is seen as soon; a failed wait falls back to plain
    // tries and their pauses for this chunk.
    bool hold = relay.wait_seconds() > 0;
    int failures = 0;
    for (int tries = 1;; ++tries) {
        check();
        bool held = hold;
        try {
            double wait = held ? std::min(relay.wait_seconds(), CHUNK_WAIT_DELAY_SECONDS) : 0.0;
            return relay.download_chunk(source.session_id, file_id, index, true, wait);
        } catch (const RelayError& error) {
            if (held && wait_failed(error)) {
                hold = false;
                continue;
            }
            // "Not stored yet" is waited for; a failure that may pass by itself is retried like
            // an upload; the status decides, never the text, which may hold a relay address
            // that happens to contain "404".
            bool not_yet = error.status() == 404 && monotonic_now() < deadline;
            bool retry =
                error.status() != 404 && is_transient(error) && ++failures < TRANSFER_ATTEMPTS;
            if (!not_yet && !retry)
                throw RelayError("Could not " + label + ": " + error.what(), error.status());
            if (retry) {
                context.emit("log",
                             {{"text", "Retrying " + label + " (" + std::to_string(failures + 1) +
                                           "/" + std::to_string(TRANSFER_ATTEMPTS) + ")."}});
                context.wait_unless_cancelled(file_id, RETRY_BASE_DELAY_SECONDS * failures);
                continue;
            }
        }
        if (tries == 1 || tries == 5 || tries % 20 == 0)
            context.emit(
                "log", waiting_log_event(file_id, "Waiting for chunk " + chunk_label(index, total) +
                                                      " to arrive."));
        if (!held)
            context.wait_unless_cancelled(file_id, CHUNK_WAIT_DELAY_SECONDS);
    }
}

// A fetched chunk, decrypted where it arrived: its plaintext follows the nonce.
struct OpenedChunk {
    Bytes data;
    std::size_t length = 0;
    const std::uint8_t* plaintext() const { return data.data() + GCM_NONCE_BYTES; }
};

// Fetches and decrypts the chunk after the one being written and hashed, on a thread of its own
// (which RelayClient gives a connection of its own), so that the relay round trip and the
// decryption overlap the disk write, the slowest local step. One chunk ahead at most: with the
// one being written, a download holds two chunks. A failed fetch or a chunk that does not
// decrypt is handed over as it failed, so the worker meets it exactly as if it had fetched and
// decrypted the chunk itself; nothing of a chunk reaches the worker before its tag was checked.
class ChunkPrefetch {
  public:
    ChunkPrefetch(TransferContext& context, ChunkSource source)
        : shared_(std::make_shared<Shared>()) {
        bool started = context.spawn(
            [shared = shared_, source](TransferContext& self) { work(self, *shared, source); });
        if (!started)
            throw TransferCancelled();
    }
    // A fetch still running ends within one held request or pause once it sees it is not
    // wanted; this waits that long so that its buffer is gone before the next one starts. A
    // thread that takes longer holds nothing of the worker's and ends on its own.
    ~ChunkPrefetch() {
        std::unique_lock lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->changed.notify_all();
        shared_->changed.wait_for(lock, ABANDON_WAIT, [&] { return !shared_->running; });
    }
    ChunkPrefetch(const ChunkPrefetch&) = delete;
    ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;

    // Starts fetching `index`; the result of the fetch before must have been taken.
    void start(std::int64_t index) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->wanted = index;
        }
        shared_->changed.notify_all();
    }

    bool ready() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->result.has_value();
    }

    // The chunk that start(index) asked for, once fetched and decrypted; its failure is thrown
    // here. The fetch ends on cancel and stop like any other, so this wait is as long as the
    // fetch's own.
    OpenedChunk take(std::int64_t index) {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->result.has_value(); });
        Result result = std::move(*shared_->result);
        shared_->result.reset();
        lock.unlock();
        if (result.index != index)
            throw std::logic_error("Prefetched chunk " + std::to_string(result.index) +
                                   " where chunk " + std::to_string(index) + " was asked for.");
        if (result.failure)
            std::rethrow_exception(result.failure);
        return std::move(result.chunk);
    }

  private:
    static constexpr auto ABANDON_WAIT = std::chrono::seconds(3);

    struct Result {
        std::int64_t index = -1;
        OpenedChunk chunk;
        std::exception_ptr failure;
    };
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::int64_t> wanted;
        std::optional<Result> result;
        bool abandoned = false;
        bool running = true;
    };

    static void work(TransferContext& context, Shared& shared, const ChunkSource& source) {
        OnScopeExit ended([&] {
            std::lock_guard lock(shared.mutex);
            shared.running = false;
            shared.changed.notify_all();
        });
        auto given_up = [&] {
            std::lock_guard lock(shared.mutex);
            return shared.abandoned;
        };
        for (;;) {
            Result result;
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock, [&] { return shared.abandoned || shared.wanted; });
                if (shared.abandoned)
                    return;
                result.index = *shared.wanted;
                shared.wanted.reset();
            }
            try {
                OpenedChunk& chunk = result.chunk;
                chunk.data = fetch_chunk(context, source, result.index, given_up);
                chunk.length = decrypt_chunk_in_place(source.key, source.session_id, source.file_id,
                                                      result.index, source.total_chunks,
                                                      chunk.data.data(), chunk.data.size());
            } catch (...) {
                result.failure = std::current_exception();
            }
            std::lock_guard lock(shared.mutex);
            shared.result = std::move(result);
            shared.changed.notify_all();
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace

namespace detail {

// Deletes downloaded chunks from the relay and acknowledges each deletion to the sender, on
// RELAY_CLEANUP_WORKERS threads of its own so that these requests never slow the download.
// Work queued before close() is always finished; enqueue() after close() does nothing.
class ChunkCleanupPipeline {
  public:
    ChunkCleanupPipeline(TransferContext& context, const std::string& file_id,
                         std::int64_t total_chunks)
        : shared_(std::make_shared<Shared>()) {
        try {
            for (int i = 0; i < RELAY_CLEANUP_WORKERS; ++i) {
                bool started =
                    context.spawn([shared = shared_, file_id, total_chunks](TransferContext& self) {
                        work(self, *shared, file_id, total_chunks);
                    });
                if (!started)
                    throw TransferCancelled();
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

    static void work(TransferContext& context, Shared& shared, const std::string& file_id,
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
                    if (ack_delete_chunk(context, file_id, item, total_chunks))
                        notify_chunk_ack(context, file_id, item);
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

DownloadWorker::DownloadWorker(TransferContext& context, json offer, fs::path destination_dir)
    : context_(context),
      offer_(std::move(offer)),
      file_id_(json_text(offer_, "file_id")),
      destination_dir_(std::move(destination_dir)),
      gate_([&context](const json& payload) { context.emit("transfer", payload); }) {
    json raw_size = offer_.is_object() && offer_.contains("size") ? offer_["size"] : json(0);
    ref_ = {file_id_, "receive", _safe_filename(json_text(offer_, "filename")), raw_size};
}

DownloadWorker::~DownloadWorker() = default;

void DownloadWorker::report_cancelled(bool by_peer) {
    if (!by_peer)
        send_receipt(RECEIPT_CANCELLED, "");
    context_.emit("cancelled", by_peer ? cancelled_by_peer_event(ref_) : cancelled_event(ref_));
}

void DownloadWorker::report_refused(const std::string& reason) {
    if (is_valid_file_id(file_id_))
        send_receipt(RECEIPT_FAILED, reason);
    context_.emit("error", receive_error_event(ref_, reason, 0, false));
}

void DownloadWorker::send_receipt(const std::string& status, const std::string& reason) {
    if (!both_support(context_, RECEIPT_CAPABILITY))
        return;
    context_.notify_peer(
        "file_receipt",
        file_receipt_record(file_id_, status, status == RECEIPT_RECEIVED ? sha256_ : "", reason,
                            unix_now()));
    // The peer has its end now: a session stopped right after must not send it a cancel too.
    context_.forget_cancelled(file_id_);
}

void DownloadWorker::report_waiting_turn() {
    context_.emit(
        "transfer",
        transfer_event(ref_, TransferStep::waiting_turn,
                       "Waiting for another download to finish before " + ref_.filename + ".", 0));
}

void DownloadWorker::run() {
    auto keys = context_.keys();
    if (!keys) {
        context_.emit("error", transfer_error_event(ref_, "Secure session is not ready.", false));
        return;
    }
    // The id names files on this computer: an offer without a well-formed one is refused
    // before anything is touched.
    if (!is_valid_file_id(file_id_)) {
        report_refused(INVALID_FILE_ID_REASON);
        return;
    }
    partial_path_ = _partial_path(destination_dir_, ref_.filename, file_id_);
    context_.transfer_began(file_id_);
    relay_moves_ = context_.relay_moves();
    OnScopeExit last([&] {
        pipeline_.reset();  // closes it, finishing the work queued so far
        context_.forget_cancelled(file_id_);
    });
    try {
        prepare(*keys);
        // The direct path is tried only from the first byte; a resumable partial file goes on
        // through the relay, and the sender is told so that it stops listening.
        if (_offer_has_direct_transfer(offer_) && !direct_declined_) {
            if (start_index_ == 0) {
                if (receive_directly())
                    return;
            } else {
                decline_direct();
            }
        }
        download_through_outages();
        remove_quietly(_resume_meta_path(destination_dir_, file_id_));
        pipeline_.reset();  // every deletion and acknowledgement tried
        verify_hash(digest_->finish_hex(), expected_hash());
        place_and_report();
    } catch (const TransferCancelled&) {
        // What arrived stays for a later offer of the same file, until the user clears it.
        if (received_ == 0)
            drop_partial();
        // A stopping session has told the peer already (the queue takes nothing new by now).
        report_cancelled(context_.cancelled_by_peer(file_id_));
    } catch (const std::exception& error) {
        send_receipt(RECEIPT_FAILED, error.what());
        context_.emit(
            "error", receive_error_event(ref_, error.what(), received_, path_taken(partial_path_)));
    }
}

void DownloadWorker::emit_step(TransferStep step, const std::string& text,
                               const TransferMetrics& metrics, std::int64_t percent) {
    gate_.step(transfer_event(ref_, step, text, metrics, percent));
}

void DownloadWorker::emit_waiting(const std::string& text) {
    gate_.flush();
    context_.emit("log", waiting_log_event(file_id_, text));
}

// Everything up to the start line: offer numbers, key, folder and the partial file's verdict.
void DownloadWorker::prepare(const SessionKeys& keys) {
    numbers_ = read_offer_numbers(offer_);
    key_ = derive_file_key(keys.master_key, file_id_, numbers_.salt);
    digest_.emplace();
    started_at_ = monotonic_now();
    fs::create_directories(destination_dir_);
    const bool resumes = offer_is_streaming(offer_) && both_support(context_, RESUME_CAPABILITY);
    follows_moves_ = resumes;
    const bool adopted = resumes && adopt_kept_partial();
    start_index_ = _prepare_partial_download(partial_path_, numbers_.size, numbers_.chunk_size,
                                             numbers_.total_chunks, *digest_);
    received_ =
        path_taken(partial_path_)
            ? std::min(numbers_.size, static_cast<std::int64_t>(fs::file_size(partial_path_)))
            : 0;
    json meta = {{"filename", ref_.filename},
                 {"size", numbers_.size},
                 {"chunk_size", numbers_.chunk_size},
                 {"sha256", offer_sha256(offer_)},
                 {"partial", partial_path_.filename().string()}};
    // The note is about a partial file that is never synced itself: whole is enough, and every
    // download then waits for no disk flush before it starts.
    platform::write_file_atomically(_resume_meta_path(destination_dir_, file_id_), meta.dump(),
                                    platform::FileAccess::owner_data,
                                    platform::FileDurability::whole_only);
    release_below_ = offer_is_streaming(offer_) ? start_index_ : 0;
    // A partial file of this very offer is one this session left, and the chunks after it are
    // on their way as they were; one of an earlier offer needs the sender to skip what it holds.
    if (adopted && start_index_ > 0) {
        // The sender answers from its relay phase, so it has to stop listening first.
        if (_offer_has_direct_transfer(offer_))
            decline_direct();
        if (!ask_resume())
            ask_resend();
    }
    bool resuming = start_index_ > 0;
    emit_step(resuming ? TransferStep::resuming : TransferStep::downloading,
              (resuming ? "Resuming " : "Downloading ") + ref_.filename + ".", {received_, 0, 0},
              _transfer_percent(received_, numbers_.size));
}

void DownloadWorker::decline_direct() {
    direct_declined_ = true;
    DirectPath(context_).notify_failed(file_id_, ref_.filename,
                                       "Resuming partial download through relay.");
}

void DownloadWorker::drop_partial() {
    remove_quietly(partial_path_);
    remove_quietly(_resume_meta_path(destination_dir_, file_id_));
}

bool DownloadWorker::adopt_kept_partial() {
    if (path_taken(partial_path_))
        return false;
    const std::string sha256 = offer_sha256(offer_);
    std::error_code ec;
    for (fs::directory_iterator it(destination_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(".") || !name.ends_with(".resume") ||
            it->path() == _resume_meta_path(destination_dir_, file_id_))
            continue;
        json meta;
        try {
            meta = json::parse(read_small_file(it->path(), MAX_RESUME_META_BYTES));
        } catch (const std::exception&) {
            continue;
        }
        const std::string kept_hash = json_text(meta, "sha256");
        const fs::path kept = destination_dir_ / json_text(meta, "partial");
        if (json_text(meta, "filename") != ref_.filename ||
            _safe_int(meta.value("size", json()), -1) != numbers_.size ||
            _safe_int(meta.value("chunk_size", json()), -1) != numbers_.chunk_size ||
            (!sha256.empty() && !kept_hash.empty() && sha256 != kept_hash) ||
            kept.parent_path() != destination_dir_ || !kept.filename().string().ends_with(".part"))
            continue;
        if (!path_taken(kept)) {
            remove_quietly(it->path());  // describes nothing any more
            continue;
        }
        std::error_code moved;
        fs::rename(kept, partial_path_, moved);
        if (moved)
            continue;  // taken by another download of the same file meanwhile
        remove_quietly(it->path());
        return true;
    }
    return false;
}

bool DownloadWorker::relay_moved() const {
    return follows_moves_ && context_.relay_moves() != relay_moves_;
}

void DownloadWorker::ask_resend() {
    do {
        relay_moves_ = context_.relay_moves();
        emit_waiting(
            "The relay moved; asking for " + ref_.filename + " again from chunk " +
            chunk_label(std::min(start_index_, numbers_.total_chunks - 1), numbers_.total_chunks) +
            ".");
    } while (!ask_resume(true));
}

bool DownloadWorker::ask_resume(bool resend) {
    using Role = TransferSignals::ResumeRole;
    Sha256 prefix;
    {
        FileReader reader(partial_path_);
        Bytes block(PARTIAL_HASH_BLOCK_BYTES);
        for (std::int64_t left = std::min(received_, start_index_ * numbers_.chunk_size);
             left > 0;) {
            std::size_t length = reader.read(
                block.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, block.size())));
            if (length == 0)
                break;
            prefix.update(block.data(), length);
            left -= static_cast<std::int64_t>(length);
        }
    }
    context_.signals().track_resume(Role::answer, file_id_);
    OnScopeExit forget([&] { context_.signals().forget_resume(Role::answer, file_id_); });
    context_.post_secure(
        "file_resume",
        file_resume_record(file_id_, start_index_, prefix.finish_hex(), unix_now(), resend),
        file_id_);
    auto cancelled = [&] { return context_.is_cancelled(file_id_) || relay_moved(); };
    auto answer = context_.signals().take_resume(Role::answer, file_id_, RESUME_ANSWER_WAIT_SECONDS,
                                                 cancelled);
    raise_if_cancelled(context_, file_id_);
    if (!answer && relay_moved())
        return false;  // the request may have stayed behind too
    if (!answer)
        throw std::runtime_error("The sender did not answer where to resume " + ref_.filename +
                                 ".");
    if (answer->chunk == start_index_) {
        // After a resend nothing below start_index_ is on the relay any more.
        if (!resend)
            release_below_ = std::min(answer->uploaded, start_index_);
        return true;
    }
    // Not the file whose start is kept here (same name and size, other bytes): from the start.
    remove_quietly(partial_path_);
    digest_.emplace();
    received_ = 0;
    start_index_ = 0;
    release_below_ = 0;
    return true;
}

std::string DownloadWorker::expected_hash() {
    std::string sha256 = offer_sha256(offer_);
    if (!sha256.empty())
        return sha256;
    emit_waiting("Waiting for final hash for " + ref_.filename + ".");
    // A final hash posted to a relay node that was lost never comes: it is asked for again.
    auto cancelled = [&] { return context_.is_cancelled(file_id_) || relay_moved(); };
    for (;;) {
        auto taken = context_.signals().take_hash(file_id_, FILE_COMPLETE_WAIT_SECONDS, cancelled);
        if (taken)
            return *taken;
        raise_if_cancelled(context_, file_id_);
        if (!relay_moved())
            throw std::runtime_error("Timed out waiting for final hash for " + ref_.filename + ".");
        ask_resend();
    }
}

void DownloadWorker::verify_hash(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        sha256_ = actual;
        return;
    }
    drop_partial();
    throw std::runtime_error("Downloaded file hash did not match.");
}

void DownloadWorker::place_and_report() {
    fs::path final_path = _place_received_file(partial_path_, destination_dir_, ref_.filename);
    remove_quietly(_resume_meta_path(destination_dir_, file_id_));
    send_receipt(RECEIPT_RECEIVED, "");
    context_.emit("received",
                  received_event(file_id_, ref_.filename, numbers_.size, final_path.string()));
}

// The direct attempt. Returns true when the file arrived over it and is in place; false after
// reporting the failure to the sender and resetting the partial file for the relay.
bool DownloadWorker::receive_directly() {
    FileDescription file{
        file_id_,     ref_.filename, numbers_.size, numbers_.total_chunks, numbers_.chunk_size,
        numbers_.salt};
    try {
        std::string actual =
            DirectPath(context_).download(offer_, partial_path_, file, key_, gate_);
        verify_hash(actual, expected_hash());
        place_and_report();
        return true;
    } catch (const TransferCancelled&) {
        throw;
    } catch (const std::exception& error) {
        DirectPath(context_).notify_failed(file_id_, ref_.filename, error.what());
        remove_quietly(partial_path_);
        digest_.emplace();
        received_ = 0;
        start_index_ = 0;
        emit_step(TransferStep::fallback,
                  "Direct transfer unavailable for " + ref_.filename +
                      "; falling back to encrypted relay.",
                  {0, 0, 0}, 0);
        return false;
    }
}

namespace {

// After a failed write (a full disk, say) the partial file is cut back to the chunks that were
// written whole, so the next download of the offer resumes after them instead of finding a
// torn chunk and starting over from chunks the relay no longer holds.
void keep_whole_chunks(AppendFile& out, const fs::path& partial_path, std::int64_t received) {
    try {
        out.close();
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    fs::resize_file(partial_path, static_cast<std::uintmax_t>(received), ignored);
}

}  // namespace

void DownloadWorker::download_through_outages() {
    RelayOutage outage;
    for (;;) {
        std::int64_t before = received_;
        try {
            download_chunks();
            return;
        } catch (const TransferCancelled&) {
            throw;
        } catch (const RelayMoved&) {
            ask_resend();
        } catch (const std::exception& error) {
            if (received_ != before)
                outage.progressed();
            if (!outage.wait_to_retry(context_, file_id_, error,
                                      "Relay unavailable; trying again to download " +
                                          ref_.filename + ": " + error.what()))
                throw;
        }
    }
}

// From start_index_, which follows the chunks written, so that a new call goes on after them.
void DownloadWorker::download_chunks() {
    const std::string& session_id = context_.session_id();
    const std::int64_t total = numbers_.total_chunks;
    if (!pipeline_)
        pipeline_ = std::make_unique<detail::ChunkCleanupPipeline>(context_, file_id_, total);
    release_kept_chunks();
    AppendFile out(partial_path_);
    SideThread writes;
    const bool streaming = offer_is_streaming(offer_);
    std::optional<std::uint64_t> moves;
    if (streaming && follows_moves_)
        moves = relay_moves_;
    ChunkPrefetch prefetch(context_, {session_id, file_id_, total, streaming, key_, moves});
    if (start_index_ < total)
        prefetch.start(start_index_);
    for (std::int64_t index = start_index_; index < total; ++index) {
        raise_if_cancelled(context_, file_id_);
        if (!prefetch.ready())
            gate_.flush();  // what the owner shows is never staler than the wait
        OpenedChunk chunk;
        try {
            chunk = prefetch.take(index);
        } catch (const CryptoError&) {
            if (received_ == 0)
                remove_quietly(partial_path_);
            throw std::runtime_error(
                "Could not decrypt the first file chunk. Reconnect both apps and retry; this "
                "usually means stale transfer state or mismatched app versions.");
        }
        if (index + 1 < total)
            prefetch.start(index + 1);
        raise_if_cancelled(context_, file_id_);
        const std::size_t length = chunk.length;
        const std::uint8_t* plaintext = chunk.plaintext();
        check_within_offer(static_cast<std::int64_t>(length));
        {
            // The whole-file hash runs while the chunk is written; both only read it.
            OnScopeExit written([&] { writes.wait(); });
            writes.start([&](SideThread&) {
                out.write(plaintext, length);
                // The cleanup pipeline deletes the chunk from the relay next, so it must be in
                // the operating system's hands first: a partial file never lacks a chunk the
                // relay has already given up.
                out.flush();
            });
            digest_->update(plaintext, length);
            try {
                writes.wait();
            } catch (...) {
                keep_whole_chunks(out, partial_path_, received_);
                throw;
            }
        }
        received_ += static_cast<std::int64_t>(length);
        start_index_ = index + 1;
        pipeline_->enqueue(index);
        if (!not_yet_released_.empty())
            sweep_kept_chunks();
        std::int64_t percent = _transfer_percent(received_, numbers_.size);
        gate_.progress(
            transfer_event(ref_, TransferStep::downloaded,
                           "Downloaded " + ref_.filename + ": " + std::to_string(percent) + "%",
                           _transfer_metrics(received_, numbers_.size, started_at_), percent),
            index + 1 == total);
    }
    out.close();
    if (received_ != numbers_.size)
        throw std::runtime_error("Received less data for " + ref_.filename + " than was offered.");
}

void DownloadWorker::release_kept_chunks() {
    const std::int64_t total = numbers_.total_chunks;
    // The acknowledgement comes first, whether the chunk is there yet or not, since the
    // sender's window may be full of the chunks the partial file holds.
    for (; released_until_ < release_below_; ++released_until_) {
        raise_if_cancelled(context_, file_id_);
        const std::int64_t index = released_until_;
        bool held = with_retries(
            context_,
            [&] { return context_.relay().delete_chunk(context_.session_id(), file_id_, index); },
            "delete relay chunk " + chunk_label(index, total));
        if (!held)
            not_yet_released_.push_back(index);
        notify_chunk_ack(context_, file_id_, index);
    }
}

// The sender uploads in order, so once a later chunk came, the kept ones that were not on the
// relay at first are there now, if they come at all.
void DownloadWorker::sweep_kept_chunks() {
    const std::int64_t total = numbers_.total_chunks;
    for (std::int64_t index : not_yet_released_) {
        try {
            with_retries(
                context_,
                [&] { context_.relay().delete_chunk(context_.session_id(), file_id_, index); },
                "delete relay chunk " + chunk_label(index, total));
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception&) {
            break;  // the relay's clean-up takes the rest
        }
    }
    not_yet_released_.clear();
}

// A peer may send chunks larger than it announced; what reaches the disk never goes past the
// offer, so the size the user is shown is the size that was written.
void DownloadWorker::check_within_offer(std::int64_t length) const {
    if (length > numbers_.chunk_size || received_ + length > numbers_.size)
        throw std::runtime_error("Received more data for " + ref_.filename + " than was offered.");
}

}  // namespace maelstrand
