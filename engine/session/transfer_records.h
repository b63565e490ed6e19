// What every file transfer shares: the constants of the transfer machinery, the records the two
// sides exchange as secure payloads (file_offer, file_chunk_ack, file_declined, file_complete,
// file_direct_failed), the payloads of the four transfer events ("transfer", "received",
// "cancelled" and the transfer form of "error"), the progress arithmetic and the retry wrapper.
//
// The event texts are an interface: the desktop client sorts transfers into its status column
// by words in them ("Preparing", "Streamed", "Resuming", a leading "Sent ", ...).
//
// Threading: everything here is a pure function of its arguments (with_retries calls back into
// the caller's logger and sleeper on the calling thread); any thread may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_util.h"
#include "core/crypto_backend.h"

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

using MonotonicTime = std::chrono::steady_clock::time_point;
inline MonotonicTime monotonic_now() {
    return std::chrono::steady_clock::now();
}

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
json transfer_event(const TransferRef& ref, const std::string& text, std::int64_t percent);
// "transfer" with bytes_done, rate_bps and eta_seconds.
json transfer_event(const TransferRef& ref, const std::string& text, const TransferMetrics& metrics,
                    std::int64_t percent);
json received_event(const std::string& id, const std::string& filename, std::int64_t size,
                    const std::string& path);
json cancelled_event(const TransferRef& ref);
json send_error_event(const TransferRef& ref, const std::string& reason);
json receive_error_event(const TransferRef& ref, const std::string& reason, std::int64_t bytes_done,
                         bool resumable);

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

// A file id as a peer may name files and relay paths with it: non-empty base64url text.
bool is_valid_file_id(std::string_view file_id);

// The numbers of an offer the receiver needs before it touches anything. Fails with
// std::invalid_argument naming the field when size, chunks or salt is missing or unreadable.
struct OfferNumbers {
    std::int64_t size = 0;
    std::int64_t total_chunks = 0;
    std::int64_t chunk_size = 0;  // at least 1; the default chunk size when absent or 0
    Bytes salt;
};
OfferNumbers read_offer_numbers(const json& offer);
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
// Every failure counts, whatever its kind.
template <class Operation, class Log, class Sleep>
auto with_retries(Operation&& operation, const std::string& label, Log&& log, Sleep&& sleep)
    -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
        try {
            return operation();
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
