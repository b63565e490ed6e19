// SendWorker: the sending side of one file transfer, on a worker thread of its own. It chooses
// the mode from the peer's capabilities, offers the file, tries the direct path when both sides
// can, and otherwise uploads the chunks to the relay, paced by the window of chunks the receiver
// has not yet acknowledged.
//
// Modes: legacy (a peer without the streaming capabilities: upload everything, offer after),
// streaming hash-first (the offer carries the file's SHA-256, computed in a pass before it) and
// streaming hash-last (the hash follows in file_complete after the last chunk).
//
// Relay uploads are pipelined: the worker reads and hashes each chunk (the whole-file hash is the
// one serial step) while up to UPLOAD_LANES chunks before it are encrypted and uploaded on
// UploadLanes of its own, inside the window. The bytes on the wire and the order of
// acknowledgements and deletes are those of one chunk after another.
//
// Threading: the worker owns its file, buffers, listener and upload lanes (joined before
// upload_chunks() returns, however it returns). A lane touches only its chunk, the key and the
// TransferContext. What the worker shares goes through its TransferContext: the
// acknowledgements in TransferSignals, the cancelled set, the ordered post.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/direct_transfer.h"
#include "session/side_thread.h"
#include "session/transfer_context.h"
#include "session/transfer_files.h"
#include "session/upload_lanes.h"

namespace maelstrand {

// Encrypted length of every chunk a send has put on the relay, by index, in upload order.
using UploadedChunks = std::map<std::int64_t, std::int64_t>;

class SendWorker {
  public:
    // `file_id` is the transfer id the caller already handed out.
    SendWorker(TransferContext& context, std::string file_id, std::filesystem::path path);

    // Runs the whole send and ends with exactly one final event, all of whose events carry the
    // id: "Sent ..." (phase "done"; with a peer that sends receipts only once it confirmed the
    // file), "cancelled" or the transfer form of "error".
    void run();

  private:
    void prepare(const SessionKeys& keys);
    // Returns true when the file went over the direct path.
    bool offer_streaming();
    bool send_directly();
    std::string hash_file_for_offer();
    void upload_chunks();
    // Reads chunk next_read_ into ahead_ on `reads`, hashing it as it arrives.
    void read_ahead(SideThread& reads);
    Bytes take_buffer();
    // On a lane's thread: encrypts the chunk where it lies and uploads it, retrying as the relay
    // allows.
    void encrypt_and_upload(UploadLanes::Chunk& chunk);
    // Records the chunks the lanes finished (waiting up to `wait` for one) and throws the
    // first failure among them once the others are recorded.
    void take_finished(std::chrono::milliseconds wait);
    // Whether one more chunk may go up: fewer than the window's chunks and bytes are
    // unacknowledged, counting those on their way. Otherwise false, after waiting one round for
    // an acknowledgement when no chunk is on its way (the caller waits for those).
    bool relay_window_admits();
    // A streaming send to a peer that resumes: answers the receiver's request to start at a
    // later chunk once it arrived, moving next_index_ past what the receiver holds when that is
    // the start of this file.
    void answer_resume();
    // Waits until no chunk is on a lane, recording each as it lands.
    void land_chunks_in_flight();
    // A streaming send whose session moved to another relay node: what the receiver had not
    // acknowledged stayed on the old node, so the upload goes back to the first such chunk.
    void follow_relay_move();
    // Goes back (or forward) to chunk `from` once the chunks on their way landed: the reader,
    // the running hash and the progress are set to the first `from` chunks, and no chunk counts
    // as uploaded. Unacknowledged chunks below `from`, which the receiver will never fetch, are
    // deleted from the relay.
    void upload_again_from(std::int64_t from);
    void cleanup_uploaded_chunks();
    // With a peer that sends receipts: waits for the receiver's word that the file is saved
    // and matches sha256_. A receipt of failure or cancel ends the transfer (TransferCancelled,
    // sorted out by report_cancelled). False when the relay lost chunks meanwhile and the
    // upload has to go on from next_index_ first.
    bool await_receipt();
    void report_cancelled();
    void emit_step(TransferStep step, const std::string& text, std::int64_t percent);
    void emit_step(TransferStep step, const std::string& text, const TransferMetrics& metrics,
                   std::int64_t percent);
    void emit_progress(TransferStep step, const std::string& text, const TransferMetrics& metrics,
                       std::int64_t percent, bool last);

    TransferContext& context_;
    std::filesystem::path path_;
    TransferRef ref_;
    FileDescription file_;
    Bytes key_;
    MonotonicTime started_at_;
    bool streaming_ = false;
    bool defer_hash_ = false;
    bool receipts_ = false;
    bool resumes_ = false;
    std::optional<FileReader> reader_;         // at chunk next_read_ while uploading
    std::int64_t next_index_ = 0;              // the next chunk to go up; those below went up
    std::int64_t next_read_ = 0;               // next_index_, or one past it while ahead_ is held
    std::optional<UploadLanes::Chunk> ahead_;  // read and hashed, waiting for a lane
    UploadLanes* lanes_ = nullptr;             // while upload_chunks() runs
    UploadedChunks in_flight_;                 // on a lane: encrypted length by index
    std::vector<Bytes> spare_buffers_;
    std::size_t buffers_made_ = 0;
    struct WindowWait {
        bool blocked = false;
        std::optional<MonotonicTime> logged_at;
        std::size_t acknowledged_before = 0;
        MonotonicTime progressed_at;
    } window_;
    bool relay_phase_ = false;       // the upload to the relay has begun
    bool rewound_ = false;           // set by upload_again_from, taken by the upload loop
    std::uint64_t relay_moves_ = 0;  // the session's count when this send last looked
    std::string sha256_;             // of everything sent, once known
    std::optional<direct::DirectListener> listener_;
    UploadedChunks uploaded_;
    Sha256 digest_;  // fed while uploading in the legacy and hash-last modes
    std::int64_t sent_bytes_ = 0;
    ProgressGate gate_;
};

}  // namespace maelstrand
