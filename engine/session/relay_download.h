// DownloadWorker: the receiving side of one file transfer, on a worker thread of its own. It
// fetches the encrypted chunks from the relay in order (waiting for chunks the sender has not
// uploaded yet, and fetching the next one on a thread of its own while it works on this one),
// decrypts each, appends it to the partial file and hands it to a cleanup
// pipeline that deletes it from the relay and acknowledges it to the sender; then it checks the
// whole file's hash and gives the file its final name. A partial file left by an earlier run of
// the same offer is resumed; without one, an offer with a usable direct block is first tried
// over the direct path.
//
// Also here: the receiving side's file names and partial files.
//
// File names in offers come from the peer: _safe_filename turns one into a single path
// component (no separator, no "." or "..", no control character, never empty), and every path
// the receiver builds under its destination folder comes from such a name and a validated file
// id. A received file never replaces a file that is already there.
//
// Threading: pure functions over the file system; any thread may call them. The partial file of
// a transfer belongs to the one download worker of its offer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto_backend.h"
#include "session/transfer_context.h"

namespace maelstrand {

namespace detail {
class ChunkCleanupPipeline;
}

inline constexpr const char* INVALID_FILE_ID_REASON = "The offer has no valid file id.";

class DownloadWorker {
  public:
    DownloadWorker(TransferContext& context, json offer, std::filesystem::path destination_dir);
    ~DownloadWorker();
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    // Runs the whole download and ends with exactly one final event carrying the offer's file
    // id: "received", "cancelled" or the transfer form of "error" (also for an offer that is
    // refused before anything starts, such as one whose file id could name other files).
    void run();
    // The one final event of an offer that never got to run: queued when the session stopped,
    // cancelled while it waited for its turn, or refused because too many wait.
    void report_cancelled(bool by_peer = false);
    void report_refused(const std::string& reason);
    // The progress line of an offer that waits for one of the session's download slots.
    void report_waiting_turn();

  private:
    void prepare(const SessionKeys& keys);
    // With a sender that resumes: takes over the partial file an earlier offer of the same file
    // left (same name, size and chunk size, and hash where both know it).
    bool adopt_kept_partial();
    // Asks the sender to start at start_index_; starts over when its file begins otherwise.
    // With `resend` (the relay lost the transfer's chunks) the sender uploads everything from
    // there again. False when the relay moved again before the answer came.
    bool ask_resume(bool resend = false);
    // After the session moved to another relay node: asks for everything after the partial
    // file again (or for the final hash, when every chunk is in).
    void ask_resend();
    bool relay_moved() const;
    void drop_partial();
    // Tells the sender that this download goes through the relay, resuming.
    void decline_direct();
    // Returns true when the file arrived over the direct path and is in place.
    bool receive_directly();
    // download_chunks, tried again while the relay is away for less than the session allows.
    void download_through_outages();
    void download_chunks();
    // A streaming sender may upload from chunk 0 while this side resumes at start_index_: the
    // chunks the partial file already holds are acknowledged and taken off the relay unread, so
    // that the sender's window never fills with chunks nobody fetches. Those not there yet are
    // deleted again once a later chunk arrived (sweep_kept_chunks).
    void release_kept_chunks();
    void sweep_kept_chunks();
    void check_within_offer(std::int64_t length) const;
    std::string expected_hash();
    void verify_hash(const std::string& actual, const std::string& expected);
    void place_and_report();
    // Tells a peer that takes receipts how the transfer ended here.
    void send_receipt(const std::string& status, const std::string& reason);
    void emit_step(TransferStep step, const std::string& text, const TransferMetrics& metrics,
                   std::int64_t percent);
    void emit_waiting(const std::string& text);

    TransferContext& context_;
    const json offer_;
    std::string file_id_;
    TransferRef ref_;
    std::filesystem::path destination_dir_;
    std::filesystem::path partial_path_;
    OfferNumbers numbers_;
    Bytes key_;
    std::optional<Sha256> digest_;  // always covers the bytes of the partial file
    MonotonicTime started_at_;
    std::int64_t start_index_ = 0;
    // With a sender that resumes, chunks lost with a relay node are asked for again: the
    // session's count of relay moves when this download last looked.
    bool follows_moves_ = false;
    std::uint64_t relay_moves_ = 0;
    // Kept chunks that the sender uploads (all below start_index_, unless it answered a resume
    // request), and how many of them have been released (see release_kept_chunks).
    std::int64_t release_below_ = 0;
    std::int64_t released_until_ = 0;
    std::vector<std::int64_t> not_yet_released_;  // acknowledged before the sender uploaded them
    bool direct_declined_ = false;
    std::string sha256_;  // of the saved file, once verified
    std::int64_t received_ = 0;
    std::unique_ptr<detail::ChunkCleanupPipeline> pipeline_;
    ProgressGate gate_;
};

// The most bytes one path component may hold on the file systems the client runs on.
constexpr std::size_t MAX_FILENAME_BYTES = 255;

namespace detail {
// Whether `name` is one Windows keeps for a device, with or without an extension ("CON",
// "nul.txt", "com1"); such a name cannot be created there as a file.
bool is_windows_device_name(const std::string& name);
}  // namespace detail

// The nine characters < > : " / \ | ? * and every control and format character (bidirectional
// overrides, zero-width marks) become "_"; then white space and full stops are trimmed from both
// ends; nothing left gives "received-file". A Windows build also prefixes "_" to device names.
// The result is cut to MAX_FILENAME_BYTES, keeping the extension.
std::string _safe_filename(const std::string& name);

// destination_dir / "{filename}.{file_id}.part", with the file name cut (on a character
// boundary) so that the whole stays within MAX_FILENAME_BYTES.
std::filesystem::path _partial_path(const std::filesystem::path& destination_dir,
                                    const std::string& filename, const std::string& file_id);

// `path` when it is free, else the first free "{stem} ({n}){suffix}" beside it for n = 1..999,
// the stem shortened where the name would pass MAX_FILENAME_BYTES.
// Fails with "Too many files named like {filename}" when all are taken.
std::filesystem::path _unique_path(const std::filesystem::path& path);

// Moves the partial file to the first free name for `filename` in `destination_dir` and
// returns that path. A file that appears under the chosen name meanwhile is left alone and the
// next free name is taken.
std::filesystem::path _place_received_file(const std::filesystem::path& partial_path,
                                           const std::filesystem::path& destination_dir,
                                           const std::string& filename);

// What lets a later offer of the same file find a partial file: a small private JSON file
// beside it, destination_dir / ".{file_id}.resume", with the sanitised `filename`, `size`,
// `chunk_size`, the offer's `sha256` (empty when it had none) and the `partial` file's name.
std::filesystem::path _resume_meta_path(const std::filesystem::path& destination_dir,
                                        const std::string& file_id);
// Deletes the partial file of `offer` in `destination_dir` and what describes it, if any.
void _discard_partial(const json& offer, const std::filesystem::path& destination_dir);

// Judges a partial file left by an earlier run: returns the chunk index to continue at (0 when
// there is nothing to keep; an unusable partial file is deleted) after feeding the kept prefix
// to `digest`.
std::int64_t _prepare_partial_download(const std::filesystem::path& partial_path, std::int64_t size,
                                       std::int64_t chunk_size, std::int64_t total_chunks,
                                       Sha256& digest);

}  // namespace maelstrand
