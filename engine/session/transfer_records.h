// What every file transfer shares: the constants of the transfer machinery, the records the two
// sides exchange as secure payloads (file_offer, file_chunk_ack, file_declined, file_complete,
// file_direct_failed), the payloads of the four transfer events ("transfer", "received",
// "cancelled" and the transfer form of "error"), the progress arithmetic and the retry wrapper.
//
// The event texts are for people and stay exactly as written; programs read the machine
// members instead (see "Phases and steps" below), never words of a text.
//
// Threading: everything here is a pure function of its arguments (with_retries calls back into
// the caller's logger and sleeper on the calling thread); any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto_backend.h"
#include "core/json_util.h"

namespace maelstrand {

// ---- Constants of the transfer machinery ----
constexpr int TRANSFER_ATTEMPTS = 4;
constexpr double RETRY_BASE_DELAY_SECONDS = 0.35;
// The relay window of one streaming send: it waits while this many of its uploaded chunks, or
// this many of their encrypted bytes, are not yet acknowledged by the receiver.
constexpr std::int64_t STREAMING_RELAY_WINDOW_CHUNKS = 32;
constexpr std::int64_t STREAMING_RELAY_WINDOW_BYTES = 268435456;
constexpr double RELAY_WINDOW_WAIT_SECONDS = 0.5;
constexpr double RELAY_WINDOW_LOG_SECONDS = 10.0;
// A full window that no acknowledgement opens for this long ends the send: the receiver is
// gone, or can no longer open what this side sends (as long as it waits for a missing chunk).
constexpr double RELAY_WINDOW_STALL_SECONDS = 1800;
inline constexpr const char* RELAY_STREAM_MODE = "relay_stream";
inline constexpr const char* DIRECT_MODE = "direct_tcp";
constexpr double DIRECT_ACCEPT_TIMEOUT_SECONDS = 45.0;
// The receiving side.
constexpr int RELAY_CLEANUP_WORKERS = 4;
constexpr double CHUNK_WAIT_TIMEOUT_SECONDS = 1800;
constexpr double CHUNK_WAIT_DELAY_SECONDS = 0.75;
constexpr double FILE_COMPLETE_WAIT_SECONDS = 1800;
constexpr double FILE_COMPLETE_WAIT_STEP_SECONDS = 1.0;
constexpr std::int64_t PARTIAL_HASH_BLOCK_BYTES = 1048576;
constexpr std::size_t DIRECT_FAILURE_REASON_CHARS = 500;
// How long a receiver that resumes waits for the sender's answer to where it starts (the
// sender answers between two chunk uploads, which a slow link makes long).
constexpr double RESUME_ANSWER_WAIT_SECONDS = 1800;
// The largest file that may describe a kept partial file.
constexpr std::size_t MAX_RESUME_META_BYTES = 4096;
// How long a sender waits, after its last byte, for the receiver's receipt.
constexpr double FILE_RECEIPT_WAIT_SECONDS = 1800;
// At most this many progress events per second of one transfer reach the owner (1 / 0.25 s).
constexpr double PROGRESS_INTERVAL_SECONDS = 0.25;

using MonotonicTime = std::chrono::steady_clock::time_point;
inline MonotonicTime monotonic_now() {
    return std::chrono::steady_clock::now();
}

// A transfer ended because it was cancelled or its session is stopping. Only a worker's top
// level catches it; it never leaves the session.
class TransferCancelled : public std::runtime_error {
  public:
    TransferCancelled() : std::runtime_error("Transfer cancelled.") {}
};

// ---- Progress ----

struct TransferMetrics {
    std::int64_t bytes_done = 0;
    std::int64_t rate_bps = 0;
    std::int64_t eta_seconds = 0;
};

// Rate and time left of `done_bytes` out of `total_bytes` since `started_at`. The elapsed time
// counts as at least a millisecond, so the first event after the start has a finite rate.
TransferMetrics _transfer_metrics(std::int64_t done_bytes, std::int64_t total_bytes,
                                  MonotonicTime started_at);
// 100 for an empty file, else done/size*100 in double precision, truncated (29 of 100 gives 28).
std::int64_t _transfer_percent(std::int64_t done_bytes, std::int64_t size);

// ---- Phases and steps ----
//
// Every transfer event ("transfer", "received", "cancelled" and the transfer form of "error")
// carries "id", "direction" (not on "received"), "filename", "size", "text" and "phase", the
// state the transfer is in once the event is out:
//
//   "offered"    receive side: the peer's offer arrived; the "file_offer" event carries it with
//                the offer's id. No download runs yet.
//   "queued"     the worker runs but nothing has moved yet: the sender prepares its offer
//                (hash pass, "Preparing", "Encrypting and uploading").
//   "waiting"    the sender has offered the direct path and waits for the receiver to connect.
//                Transfer "log" lines of a worker that waits (the relay window, a chunk not yet
//                uploaded, the final hash) carry "id" and this phase too.
//   "direct"     the file moves over the direct connection (either side).
//   "sending"    the sender uploads chunks to the relay.
//   "receiving"  the receiver downloads chunks from the relay (its start line and the relay
//                fallback line included); at "percent" 100 it verifies the file.
//   "done"       final: "Sent ..." (send) or "received" (receive).
//   "cancelled"  final: the "cancelled" event.
//   "failed"     final: the transfer form of "error", which also carries "resumable" (whether a
//                new download_offer of the same offer goes on from the partial file; always
//                false for sends).
//
// "transfer" events also carry "step", which line of the transfer this is, for a front end that
// shows more than the phase:
//
//   step          phase      direction  text
//   "preparing"   queued     send       "Preparing {filename}."
//   "hashing"     queued     send       "Preparing {filename}: {percent}%"
//   "encrypting"  queued     send       "Encrypting and uploading {filename}."
//   "direct_wait" waiting    send       "Waiting for direct connection for {filename}."
//   "direct"      direct     both       "Direct streaming {filename}: {percent}%"
//   "streamed"    sending    send       "Streamed {filename}: {percent}%" (streaming peer)
//   "uploaded"    sending    send       "Uploaded {filename}: {percent}%" (older peer)
//   "sent_direct" done       send       "Sent {filename} directly."
//   "sent"        done       send       "Sent {filename}."
//   "downloading" receiving  receive    "Downloading {filename}."
//   "resuming"    receiving  receive    "Resuming {filename}."
//   "fallback"    receiving  receive    "Direct transfer unavailable for {filename}; falling
//                                        back to encrypted relay."
//   "downloaded"  receiving  receive    "Downloaded {filename}: {percent}%"
//
// Each transfer ends with exactly one final event: phase "done", "cancelled" or "failed".
inline constexpr const char* PHASE_OFFERED = "offered";
inline constexpr const char* PHASE_QUEUED = "queued";
inline constexpr const char* PHASE_WAITING = "waiting";
inline constexpr const char* PHASE_DIRECT = "direct";
inline constexpr const char* PHASE_SENDING = "sending";
inline constexpr const char* PHASE_RECEIVING = "receiving";
inline constexpr const char* PHASE_DONE = "done";
inline constexpr const char* PHASE_CANCELLED = "cancelled";
inline constexpr const char* PHASE_FAILED = "failed";

enum class TransferStep {
    preparing,
    hashing,
    encrypting,
    direct_wait,
    direct,
    streamed,
    uploaded,
    sent_direct,
    sent,
    downloading,
    resuming,
    fallback,
    downloaded,
    // A download waiting for one of the session's download slots.
    waiting_turn,
};
const char* step_name(TransferStep step);
const char* step_phase(TransferStep step);

// Whether an event is a transfer's last ("done", "cancelled" or "failed").
bool is_final_phase(const json& payload);

// ---- Event payloads ----

// Who a transfer event is about. `size` is JSON because the receive side reports the offer's
// size value exactly as the peer wrote it in its final events.
struct TransferRef {
    std::string id;
    std::string direction;  // "send" or "receive"
    std::string filename;
    json size = 0;
};

// "transfer" without metrics (the fixed "Preparing", "Encrypting" and "Waiting" lines).
json transfer_event(const TransferRef& ref, TransferStep step, const std::string& text,
                    std::int64_t percent);
// "transfer" with bytes_done, rate_bps and eta_seconds.
json transfer_event(const TransferRef& ref, TransferStep step, const std::string& text,
                    const TransferMetrics& metrics, std::int64_t percent);
json received_event(const std::string& id, const std::string& filename, std::int64_t size,
                    const std::string& path);
json cancelled_event(const TransferRef& ref);
// "cancelled" of a transfer the peer cancelled: the text says so and `by_peer` is true.
json cancelled_by_peer_event(const TransferRef& ref);
// The transfer form of "error" with `text` as it stands.
json transfer_error_event(const TransferRef& ref, const std::string& text, bool resumable);
json send_error_event(const TransferRef& ref, const std::string& reason);
json receive_error_event(const TransferRef& ref, const std::string& reason, std::int64_t bytes_done,
                         bool resumable);
// A "log" line of a transfer that waits: "text", "id" and phase "waiting".
json waiting_log_event(const std::string& id, const std::string& text);

// ---- Progress coalescing ----

// Lets through at most one progress event per `interval` of one transfer, so that a fast
// transfer cannot flood its owner's queue: the first event of each step and the last one of the
// transfer always pass. The latest event held back is kept; flush() sends it, which a worker
// does before it starts to wait, so that what its owner shows is never staler than the wait.
// Owned by one worker thread.
class ProgressGate {
  public:
    using Emit = std::function<void(const json& payload)>;
    explicit ProgressGate(Emit emit, double interval_seconds = PROGRESS_INTERVAL_SECONDS);

    // A progress event (a "transfer" with metrics).
    void progress(json payload, bool last);
    // Any other "transfer" event: always sent; a held-back progress event is dropped, since
    // this one tells the newer state.
    void step(json payload);
    void flush();

  private:
    void send(json payload);

    Emit emit_;
    std::chrono::steady_clock::duration interval_;
    std::optional<MonotonicTime> sent_at_;
    std::string last_step_;
    std::optional<json> held_;
};

// ---- Records ----

// What both offer forms say about the file.
struct FileDescription {
    std::string file_id;
    std::string filename;
    std::int64_t size = 0;
    std::int64_t chunks = 1;
    std::int64_t chunk_size = 0;
    Bytes salt;
};

// The streaming offer: exactly one of `sha256` (hash first) and sha256_pending (hash last);
// `direct_transfer` (an object, or null for none) adds the direct mode.
json streaming_offer_record(const FileDescription& file, const std::optional<std::string>& sha256,
                            const json& direct_transfer, double sent_at);
json legacy_offer_record(const FileDescription& file, const std::string& sha256, double sent_at);
json file_chunk_ack_record(const std::string& file_id, std::int64_t index, double sent_at);
json file_declined_record(const std::string& file_id, const std::string& filename, double sent_at);
json file_complete_record(const std::string& file_id, const std::string& sha256, double sent_at);
// The reason is cut to its first DIRECT_FAILURE_REASON_CHARS characters (never inside one).
json file_direct_failed_record(const std::string& file_id, const std::string& filename,
                               const std::string& reason, double sent_at);

// The receiver's word on how an accepted transfer ended (kind "file_receipt"): "received" with
// the hash of the saved file, "failed" with its reason (cut like a direct failure's), or
// "cancelled".
inline constexpr const char* RECEIPT_RECEIVED = "received";
inline constexpr const char* RECEIPT_FAILED = "failed";
inline constexpr const char* RECEIPT_CANCELLED = "cancelled";
json file_receipt_record(const std::string& file_id, const std::string& status,
                         const std::string& sha256, const std::string& reason, double sent_at);
// Either side's cancel of a transfer (kind "file_cancel").
json file_cancel_record(const std::string& file_id, double sent_at);
// The receiver's request to start at `chunk`, the first `chunk` chunks (kept in a partial file)
// hashing to `prefix_sha256` (kind "file_resume"). With `resend` (member "resend": true) the
// relay lost what was uploaded of the running transfer, so the sender uploads everything from
// `chunk` again (and posts its final hash again), rather than going on after its last upload.
json file_resume_record(const std::string& file_id, std::int64_t chunk,
                        const std::string& prefix_sha256, double sent_at, bool resend = false);
// The sender's answer (kind "file_resume_answer"): it goes on from `chunk` (the requested one,
// or 0 when the prefix is not that of its file) and had uploaded chunks 0 to `uploaded` - 1.
json file_resume_answer_record(const std::string& file_id, std::int64_t chunk,
                               std::int64_t uploaded, double sent_at);

// A file id as a peer may name files and relay paths with it: base64url text of 1 to
// MAX_FILE_ID_CHARS characters.
constexpr std::size_t MAX_FILE_ID_CHARS = 64;
bool is_valid_file_id(std::string_view file_id);

// The largest file an offer may announce (1 PiB): far past any real file, and small enough that
// no sum of sizes and chunk sizes overflows.
constexpr std::int64_t MAX_OFFER_SIZE = std::int64_t{1} << 50;

// The numbers of an offer the receiver needs before it touches anything. Fails with
// std::invalid_argument naming the field when size, chunks or salt is missing or unreadable,
// when size or chunk_size is out of range, or when chunks is not the count a sender computes
// from them (offer_chunk_count).
struct OfferNumbers {
    std::int64_t size = 0;
    std::int64_t total_chunks = 0;
    std::int64_t chunk_size = 0;  // at least 1; the default chunk size when absent or 0
    Bytes salt;
};
OfferNumbers read_offer_numbers(const json& offer);
// How many chunks a file of `size` bytes is cut into at `chunk_size` (an empty file has one).
std::int64_t offer_chunk_count(std::int64_t size, std::int64_t chunk_size);
// Whether the chunks may not be on the relay yet when the receiver asks for them.
bool offer_is_streaming(const json& offer);
// The hash the offer carries; empty when it follows in file_complete.
std::string offer_sha256(const json& offer);

// ---- Worker plumbing ----

// Runs a clean-up step when a worker leaves a scope, however it leaves it.
template <class Step>
class OnScopeExit {
  public:
    explicit OnScopeExit(Step step) : step_(std::move(step)) {}
    ~OnScopeExit() {
        try {
            step_();
        } catch (...) {
        }
    }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

  private:
    Step step_;
};

// ---- Retries ----

// Runs `operation` up to TRANSFER_ATTEMPTS times and returns the first success. After failed
// run n it logs "Retrying {label} ({n+1}/{attempts})." and sleeps RETRY_BASE_DELAY_SECONDS * n.
// After the last failure it fails with "Could not {label}: {last}", nesting the last failure.
// Every failure counts, whatever its kind, except TransferCancelled, which is no failure of the
// operation and passes at once.
template <class Operation, class Log, class Sleep>
auto with_retries(Operation&& operation, const std::string& label, Log&& log, Sleep&& sleep)
    -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation();
        } catch (const TransferCancelled&) {
            throw;
        } catch (const std::exception& error) {
            if (attempt >= TRANSFER_ATTEMPTS) {
                std::throw_with_nested(
                    std::runtime_error("Could not " + label + ": " + error.what()));
            }
        }
        log("Retrying " + label + " (" + std::to_string(attempt + 1) + "/" +
            std::to_string(TRANSFER_ATTEMPTS) + ").");
        sleep(RETRY_BASE_DELAY_SECONDS * attempt);
    }
}

}  // namespace maelstrand
