/*
 * Carries one file from a local path to the peer, with run() as the driver and exceptions as the
 * way a cancel or failure reaches its final event. In the relay upload a chunk travels from
 * read_ahead() into ahead_, then onto a lane and into in_flight_, and take_finished() moves its
 * record to uploaded_ and its buffer back to spare_buffers_. That bookkeeping is touched by the
 * worker thread alone, while lanes see just the chunk they were given. Between chunks, and again
 * while waiting for the receipt, the worker polls for resume requests and relay moves. Either can
 * send it back through upload_again_from(), which resets the reader, hash and counters together
 * because they must describe the same position in the file.
 */
#include "session/relay_upload.h"

#include <algorithm>
#include <set>
#include <utility>

#include "session/session.h"
#include "session/session_direct.h"
#include "session/transfer_files.h"

namespace maelstrand {
namespace fs = std::filesystem;
namespace {

// Chunks encrypted and uploaded at once: a second upload in flight hides the round trip and the
// relay's store of the one before it.
constexpr std::int64_t UPLOAD_LANES = 2;
// A chunk is read in blocks of this size, each hashed while the next is read.
constexpr std::size_t READ_BLOCK_BYTES = 1024 * 1024;
// Chunk buffers a send holds: one per lane, and one in which the next chunk is read and hashed
// meanwhile.
constexpr std::size_t UPLOAD_BUFFERS = 3;

// The chosen path made absolute, with links followed as far as they lead.
fs::path resolve_send_path(const fs::path& path) {
    // Both lookups report through the error code instead of throwing. A path that cannot be
    // resolved comes back in the best form reached, and prepare() then decides whether it names a
    // regular file.
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

std::string receiver_failure(const TransferSignals::Receipt& receipt) {
    return "The receiver could not save the file: " + receipt.reason;
}

}  // namespace

// Members are initialised in the order the class declares them, so path_ already holds the moved
// path when ref_ takes its file name from it. The size in ref_ stays 0 until prepare() has looked
// at the file. The gate's callback keeps a reference to the context, which therefore has to
// outlive the worker.
SendWorker::SendWorker(TransferContext& context, std::string file_id, fs::path path)
    : context_(context),
      path_(std::move(path)),
      ref_{std::move(file_id), "send", path_.filename().string(), 0},
      gate_([&context](const json& payload) { context.emit("transfer", payload); }) {}

void SendWorker::run() {
    auto keys = context_.keys();
    if (!keys) {
        // The id was handed out already, so the owner's row learns of this too.
        context_.emit("error", transfer_error_event(
                                   ref_, "Pair with your peer before sending a file.", false));
        return;
    }
    context_.transfer_began(ref_.id);
    // Declared outside the try block, so it runs after the catch handlers too. report_cancelled()
    // can then still look up the receipt and who cancelled before those records are forgotten.
    OnScopeExit last([&] {
        context_.forget_cancelled(ref_.id);
        context_.signals().forget_acks(ref_.id);
        context_.signals().forget_receipt(ref_.id);
        context_.signals().forget_resume(TransferSignals::ResumeRole::request, ref_.id);
        listener_.reset();
    });
    try {
        prepare(*keys);
        if (streaming_) {
            // True means the direct path has already emitted the final event, so nothing may
            // follow it here.
            if (offer_streaming())
                return;
        } else {
            // Legacy mode has offered nothing yet: its offer carries the whole file's hash, which
            // is known only after the upload.
            emit_step(TransferStep::encrypting, "Encrypting and uploading " + file_.filename + ".",
                      0);
        }
        // A further pass happens when await_receipt() finds the upload rewound. Both ways to
        // rewind need streaming_, so a legacy send goes through once and posts its offer once.
        do {
            upload_chunks();
            raise_if_cancelled(context_, ref_.id);
            // In hash-first mode digest_ was never fed, and sha256_ keeps the value computed for
            // the offer.
            if (defer_hash_ || !streaming_)
                sha256_ = digest_.finish_hex();
            if (defer_hash_) {
                context_.post_secure("file_complete",
                                     file_complete_record(ref_.id, sha256_, unix_now()), ref_.id);
            } else if (!streaming_) {
                context_.post_secure("file_offer", legacy_offer_record(file_, sha256_, unix_now()),
                                     ref_.id);
            }
        } while (!await_receipt());
        emit_step(TransferStep::sent, "Sent " + file_.filename + ".", {file_.size, 0, 0}, 100);
    } catch (const TransferCancelled&) {
        // The chunks are deleted before the final event, so a log line about chunks left behind
        // still comes ahead of it.
        cleanup_uploaded_chunks();
        report_cancelled();
    } catch (const std::exception& error) {
        cleanup_uploaded_chunks();
        context_.emit("error", send_error_event(ref_, error.what()));
    }
}

bool SendWorker::await_receipt() {
    // Without receipts the send counts as finished once everything is uploaded and announced.
    if (!receipts_)
        return true;
    gate_.flush();
    context_.emit("log", waiting_log_event(ref_.id, "Waiting for the receiver to confirm " +
                                                        file_.filename + "."));
    auto cancelled = [&] { return context_.is_cancelled(ref_.id); };
    // A relay move interrupts the wait as well as a cancel, so that the next round can reach
    // follow_relay_move() without sitting out the full interval.
    auto interrupted = [&] { return cancelled() || context_.relay_moves() != relay_moves_; };
    // The deadline is set anew on each call, so a send that had to upload again gets the whole
    // waiting time once more.
    std::optional<TransferSignals::Receipt> receipt;
    // A receiver that accepts only now may still ask where to start, and one that lost chunks
    // with a relay node asks for them again.
    for (auto deadline = monotonic_now() +
                         std::chrono::seconds(static_cast<std::int64_t>(FILE_RECEIPT_WAIT_SECONDS));
         !receipt && !cancelled() && monotonic_now() < deadline;) {
        answer_resume();
        follow_relay_move();
        // The flag is taken, not just read, so one rewind leads to one more upload pass.
        if (std::exchange(rewound_, false))
            return false;
        receipt =
            context_.signals().wait_for_receipt(ref_.id, RELAY_WINDOW_WAIT_SECONDS, interrupted);
    }
    if (receipt && receipt->status == RECEIPT_FAILED)
        throw std::runtime_error(receiver_failure(*receipt));
    if (receipt && receipt->status == RECEIPT_CANCELLED)
        throw TransferCancelled();
    // Comes before the test for a missing receipt: a cancel also ends the loop without one and
    // would otherwise be reported as a timeout.
    raise_if_cancelled(context_, ref_.id);
    if (!receipt)
        throw std::runtime_error("Timed out waiting for the receiver to confirm " + file_.filename +
                                 ".");
    // sha256_ covers the bytes this side read for the transfer, so a match ties the receiver's
    // saved copy to them.
    if (receipt->sha256 != sha256_)
        throw std::runtime_error("The receiver's copy of " + file_.filename +
                                 " does not match what was sent.");
    return true;
}

void SendWorker::report_cancelled() {
    std::optional<TransferSignals::Receipt> receipt;
    // With a wait of 0 and an interrupt that is true from the start, this only looks for a receipt
    // that is already there.
    if (receipts_)
        receipt = context_.signals().wait_for_receipt(ref_.id, 0, [] { return true; });
    // A failure receipt outranks the cancel: the user learns why the receiver could not save the
    // file, even though the send itself stopped as cancelled.
    if (receipt && receipt->status == RECEIPT_FAILED) {
        context_.emit("error", send_error_event(ref_, receiver_failure(*receipt)));
    } else if (context_.cancelled_by_peer(ref_.id) ||
               (receipt && receipt->status == RECEIPT_CANCELLED)) {
        context_.emit("cancelled", cancelled_by_peer_event(ref_));
    } else {
        context_.emit("cancelled", cancelled_event(ref_));
    }
}

void SendWorker::emit_step(TransferStep step, const std::string& text, std::int64_t percent) {
    gate_.step(transfer_event(ref_, step, text, percent));
}

void SendWorker::emit_step(TransferStep step, const std::string& text,
                           const TransferMetrics& metrics, std::int64_t percent) {
    gate_.step(transfer_event(ref_, step, text, metrics, percent));
}

void SendWorker::emit_progress(TransferStep step, const std::string& text,
                               const TransferMetrics& metrics, std::int64_t percent, bool last) {
    gate_.progress(transfer_event(ref_, step, text, metrics, percent), last);
}

// Path, key, size and chunking: everything the offer needs before the mode is known.
void SendWorker::prepare(const SessionKeys& keys) {
    fs::path resolved = resolve_send_path(path_);
    std::error_code ec;
    // A directory, a missing file and a failed lookup all give false here. The message is just the
    // path that was tried.
    if (!fs::is_regular_file(resolved, ec))
        throw std::runtime_error(resolved.string());
    path_ = resolved;
    ref_.filename = resolved.filename().string();
    file_.file_id = ref_.id;
    file_.filename = ref_.filename;
    file_.salt = new_file_salt();
    // The key is derived from the id and the new salt, so both must be set before this, and the
    // same salt has to go out in file_ with the offer.
    key_ = derive_file_key(keys.master_key, file_.file_id, file_.salt);
    file_.size = static_cast<std::int64_t>(fs::file_size(resolved));
    ref_.size = file_.size;
    file_.chunk_size = choose_chunk_size(file_.size);
    file_.chunks = offer_chunk_count(file_.size, file_.chunk_size);
    started_at_ = monotonic_now();

    auto capabilities = context_.peer_capabilities_after_intro();
    // Final hash and resume build on streaming and stay off without it, while receipts work in
    // legacy mode too. Receipts and resume also have to be among this side's own capabilities, not
    // just the peer's.
    streaming_ = supports_streaming(capabilities);
    defer_hash_ = streaming_ && supports_final_hash(capabilities);
    receipts_ = context_.options().capabilities.count(RECEIPT_CAPABILITY) &&
                capabilities.count(RECEIPT_CAPABILITY);
    // Tracking starts before the offer is posted, so a receipt that comes back quickly is already
    // expected. The same holds for resume requests and acknowledgements.
    if (receipts_)
        context_.signals().track_receipt(ref_.id);
    resumes_ = streaming_ && context_.options().capabilities.count(RESUME_CAPABILITY) &&
               capabilities.count(RESUME_CAPABILITY);
    if (resumes_)
        context_.signals().track_resume(TransferSignals::ResumeRole::request, ref_.id);
    // The listener must exist before the offer, because the offer's direct block is built from it.
    if (streaming_ && supports_direct_transfer(capabilities))
        listener_ = DirectPath(context_).create_listener();
}

// Streaming modes: hash first or announce the hash for later, offer, then the direct attempt
// when a listener exists.
bool SendWorker::offer_streaming() {
    // Stays empty in hash-last mode, so the offer goes out without a hash.
    std::optional<std::string> sha256;
    if (defer_hash_) {
        emit_step(TransferStep::preparing, "Preparing " + file_.filename + ".", 0);
    } else {
        sha256 = hash_file_for_offer();
        sha256_ = *sha256;
    }
    raise_if_cancelled(context_, ref_.id);
    context_.signals().track_acks(ref_.id);
    context_.signals().forget_direct_failure(ref_.id);
    json direct = listener_ ? DirectPath(context_).transfer_block(*listener_) : json();
    try {
        context_.post_secure("file_offer",
                             streaming_offer_record(file_, sha256, direct, unix_now()), ref_.id);
    } catch (...) {
        listener_.reset();
        throw;
    }
    // False leads run() on to the relay upload under the offer just posted; no second offer is
    // made.
    return listener_ && send_directly();
}

bool SendWorker::send_directly() {
    std::string hash;
    try {
        hash = DirectPath(context_).send_file(path_, file_, key_, *listener_, gate_);
    } catch (const TransferCancelled&) {
        listener_.reset();
        throw;
    } catch (const std::exception& error) {
        // An error other than a cancel only costs the direct attempt. The relay upload then starts
        // at chunk 0, whatever the direct path had already sent.
        context_.emit("log", {{"text", "Direct transfer unavailable for " + file_.filename +
                                           "; falling back to encrypted relay. " + error.what()}});
        listener_.reset();
        return false;
    }
    // From here on an error ends the send, since these lines lie outside the try block that falls
    // back to the relay.
    raise_if_cancelled(context_, ref_.id);
    sha256_ = hash;
    if (defer_hash_) {
        context_.post_secure("file_complete", file_complete_record(ref_.id, hash, unix_now()),
                             ref_.id);
    }
    // The result can be ignored: a rewind needs relay_phase_, which is still false on the direct
    // path, so this returns true or throws.
    await_receipt();
    emit_step(TransferStep::sent_direct, "Sent " + file_.filename + " directly.",
              {file_.size, 0, 0}, 100);
    listener_.reset();
    return true;
}

// Reads the file once from end to end with a reader and digest of its own, leaving reader_ and
// digest_ untouched for the upload. An empty file skips the loop and yields the hash of no bytes.
std::string SendWorker::hash_file_for_offer() {
    Sha256 digest;
    std::int64_t done = 0;
    MonotonicTime started_at = monotonic_now();
    emit_step(TransferStep::preparing, "Preparing " + file_.filename + ".", 0);
    FileReader reader(path_);
    Bytes block(static_cast<std::size_t>(file_.chunk_size));
    while (std::size_t length = reader.read(block.data(), block.size())) {
        raise_if_cancelled(context_, ref_.id);
        digest.update(block.data(), length);
        done += static_cast<std::int64_t>(length);
        std::int64_t percent = _transfer_percent(done, file_.size);
        emit_progress(TransferStep::hashing,
                      "Preparing " + file_.filename + ": " + std::to_string(percent) + "%",
                      _transfer_metrics(done, file_.size, started_at), percent, done >= file_.size);
    }
    return digest.finish_hex();
}

void SendWorker::upload_chunks() {
    // A second pass (after the relay lost chunks) goes on where upload_again_from left it.
    if (!std::exchange(relay_phase_, true)) {
        // Only the first pass opens the file at chunk 0 and notes the relay's move count. On a
        // later pass upload_again_from() has already placed the reader, and the guard below had
        // closed the earlier one.
        reader_.emplace(path_);
        next_index_ = next_read_ = 0;
        relay_moves_ = context_.relay_moves();
    }
    // One chunk gets one lane and five chunks get two; a count of 0 still gives one lane.
    const auto lane_count =
        static_cast<std::size_t>(std::clamp<std::int64_t>(file_.chunks, 1, UPLOAD_LANES));
    UploadLanes lanes(static_cast<int>(lane_count),
                      [this](UploadLanes::Chunk& chunk) { encrypt_and_upload(chunk); });
    lanes_ = &lanes;
    SideThread reads;
    // Declared after the lanes and the reading thread, so it runs before either is destroyed. The
    // lanes close first so that their last results can be collected below. reader_ can be dropped
    // because read_ahead() does not return while a read is under way.
    OnScopeExit finish([&] {
        lanes.close();
        lanes_ = nullptr;
        // A chunk that reached the relay after a failure or cancel is deleted with the rest.
        for (auto& done : lanes.take_finished(std::chrono::milliseconds(0))) {
            if (!done.failure)
                uploaded_[done.chunk.index] =
                    static_cast<std::int64_t>(done.chunk.length) + CHUNK_OVERHEAD;
        }
        in_flight_.clear();
        ahead_.reset();
        spare_buffers_.clear();
        // The count goes back to 0 together with the spare buffers; otherwise take_buffer() would
        // refuse to make new ones on the next pass.
        buffers_made_ = 0;
        reader_.reset();
    });
    const auto lane_wait =
        std::chrono::milliseconds(static_cast<std::int64_t>(RELAY_WINDOW_WAIT_SECONDS * 1000));
    // Each round takes one step: submit the held chunk, read the next, stop, or wait for a lane.
    // With three chunks and slow uploads it reads 0, submits 0, reads 1, submits 1, reads 2, then
    // waits because both lanes are busy. When one lands, 2 is submitted, and the loop ends once
    // the rest have landed.
    for (;;) {
        raise_if_cancelled(context_, ref_.id);
        answer_resume();
        follow_relay_move();
        // A rewind inside the loop needs no restart, as the steps below use the counters it has
        // just set. Left standing, the flag would make await_receipt() ask for another pass.
        rewound_ = false;
        take_finished(std::chrono::milliseconds(0));
        if (ahead_ && in_flight_.size() < lane_count) {
            // The window applies to streaming only: a legacy receiver hears of the file after the
            // upload and could not acknowledge anything before that.
            if (streaming_ && !relay_window_admits()) {
                if (!in_flight_.empty())
                    take_finished(lane_wait);
                // Back to the top rather than straight to the submit, so a cancel, resume request
                // or relay move that came during the wait is handled first.
                continue;
            }
            // Recorded before the submit, which moves the chunk away.
            in_flight_[ahead_->index] = static_cast<std::int64_t>(ahead_->length) + CHUNK_OVERHEAD;
            next_index_ = ahead_->index + 1;
            lanes.submit(std::move(*ahead_));
            // Moving out of the optional leaves it engaged, so it has to be emptied for the next
            // read to start.
            ahead_.reset();
        } else if (!ahead_ && next_read_ < file_.chunks && in_flight_.size() < UPLOAD_BUFFERS) {
            // No chunk is held at this point and at most two are on lanes, so one of the three
            // buffers is free for take_buffer().
            read_ahead(reads);
        } else if (!ahead_ && in_flight_.empty()) {
            break;
        } else {
            take_finished(lane_wait);
        }
    }
}

// Hands out a returned buffer if there is one and makes a new one only up to the limit. Whoever
// takes a buffer must see that it reaches spare_buffers_ again, or a later call throws.
Bytes SendWorker::take_buffer() {
    Bytes buffer;
    if (!spare_buffers_.empty()) {
        buffer = std::move(spare_buffers_.back());
        spare_buffers_.pop_back();
    } else if (buffers_made_ < UPLOAD_BUFFERS) {
        ++buffers_made_;
    } else {
        throw std::logic_error("A send asked for more chunk buffers than it may hold.");
    }
    // encrypt_and_upload() trims a buffer to its chunk's length, so one that carried a short last
    // chunk is brought back to full size here.
    buffer.resize(static_cast<std::size_t>(file_.chunk_size + CHUNK_OVERHEAD));
    return buffer;
}

void SendWorker::read_ahead(SideThread& reads) {
    UploadLanes::Chunk chunk{next_read_, 0, take_buffer()};
    // The plaintext is placed behind room for the nonce, so the chunk can be encrypted where it
    // lies without a copy.
    std::uint8_t* plaintext = chunk.buffer.data() + GCM_NONCE_BYTES;
    const auto wanted = static_cast<std::size_t>(file_.chunk_size);
    FileReader& reader = *reader_;
    // The side thread publishes how many bytes are in, and the loop below hashes up to that mark
    // and no further, since the rest is still being written. With 4 MiB chunks and 2.5 MiB of file
    // left, the marks are 1, 2 and 2.5 MiB; the short third block ends the read.
    reads.start([&reader, plaintext, wanted](SideThread& side) {
        for (std::size_t done = 0; done < wanted;) {
            const std::size_t block = std::min(READ_BLOCK_BYTES, wanted - done);
            const std::size_t length = reader.read(plaintext + done, block);
            done += length;
            side.publish(done);
            if (length < block)
                break;  // the end of the file
        }
    });
    // Each block is hashed as soon as it is in, while it is still in the cache and the next
    // one is being read.
    const bool hashing = !streaming_ || defer_hash_;
    bool ended = false;
    // If the hashing loop throws, the side thread may still be writing into the chunk's buffer.
    // Waiting for it here keeps that memory alive until it has stopped.
    OnScopeExit settle([&] {
        if (!ended)
            reads.wait();
    });
    std::size_t hashed = 0;
    while (!ended) {
        SideThread::Progress progress = reads.wait_beyond(hashed);
        ended = progress.ended;
        if (hashing)
            digest_.update(plaintext + hashed, progress.published - hashed);
        hashed = progress.published;
    }
    // The length actually read, which is below chunk_size for a short last chunk.
    chunk.length = hashed;
    ahead_ = std::move(chunk);
    ++next_read_;
}

void SendWorker::encrypt_and_upload(UploadLanes::Chunk& chunk) {
    const std::string& id = ref_.id;
    const std::string& session_id = context_.session_id();
    raise_if_cancelled(context_, id);
    // The whole buffer is uploaded, so it is cut to the chunk's real length plus the overhead.
    chunk.buffer.resize(chunk.length + CHUNK_OVERHEAD);
    encrypt_chunk_to(key_, session_id, id, chunk.index, file_.chunks,
                     chunk.buffer.data() + GCM_NONCE_BYTES, chunk.length, chunk.buffer.data());
    const std::string label = "upload chunk " + chunk_label(chunk.index, file_.chunks);
    // Encryption is done once, before this loop, so every attempt uploads the same bytes. The
    // outage object lives across the rounds and sees each failure that with_retries() gave up on.
    // When it declines to wait, the error leaves the lane as the chunk's failure and
    // take_finished() throws it on the worker thread.
    for (RelayOutage outage;;) {
        try {
            with_retries(
                context_,
                [&] { context_.relay().upload_chunk(session_id, id, chunk.index, chunk.buffer); },
                label);
            return;
        } catch (const TransferCancelled&) {
            // Caught ahead of the general handler so that a cancel is never waited out as a relay
            // outage.
            throw;
        } catch (const std::exception& error) {
            if (!outage.wait_to_retry(context_, id, error,
                                      "Relay unavailable; trying again to upload " +
                                          file_.filename + ": " + error.what()))
                throw;
        }
    }
}

void SendWorker::take_finished(std::chrono::milliseconds wait) {
    const std::string verb = streaming_ ? "Streamed " : "Uploaded ";
    const TransferStep step = streaming_ ? TransferStep::streamed : TransferStep::uploaded;
    std::exception_ptr failure;
    for (auto& done : lanes_->take_finished(wait)) {
        const std::int64_t index = done.chunk.index;
        // Done for failed chunks as well: the lane is free and the buffer can be used again
        // whether or not the upload worked.
        in_flight_.erase(index);
        spare_buffers_.push_back(std::move(done.chunk.buffer));
        if (done.failure) {
            // The throw waits until the loop is over, because chunks that landed beside the failed
            // one must be in uploaded_ for the clean-up to delete them.
            if (!failure)
                failure = done.failure;
            continue;
        }
        // The window and uploaded_ count encrypted bytes, while sent_bytes_ counts plaintext to
        // match the file size.
        uploaded_[index] = static_cast<std::int64_t>(done.chunk.length) + CHUNK_OVERHEAD;
        sent_bytes_ += static_cast<std::int64_t>(done.chunk.length);
        // Lanes can finish out of order, so the highest index landing is not enough: nothing may
        // be left to read, held or on a lane.
        const bool last = next_read_ >= file_.chunks && !ahead_ && in_flight_.empty();
        std::int64_t percent = _transfer_percent(sent_bytes_, file_.size);
        emit_progress(step, verb + file_.filename + ": " + std::to_string(percent) + "%",
                      _transfer_metrics(sent_bytes_, file_.size, started_at_), percent, last);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void SendWorker::answer_resume() {
    if (!resumes_)
        return;
    using Role = TransferSignals::ResumeRole;
    // Polls without waiting, as this runs in every round of the upload loop.
    auto request = context_.signals().take_resume(Role::request, ref_.id, 0, [] { return true; });
    if (!request)
        return;
    // The answer says exactly which chunks went up, so the chunks on their way land first.
    land_chunks_in_flight();
    // Chunks below `uploaded` are on the relay (or were), so the receiver takes those off unread.
    const std::int64_t uploaded = next_index_;
    // A request beyond the end is held to the chunk count, and the byte count to the file size.
    // For a 10 MiB file in 4 MiB chunks, a request for chunk 3 means a prefix of 10 MiB, not 12.
    std::int64_t from = std::min(request->chunk, file_.chunks);
    const std::int64_t prefix_bytes = std::min(file_.size, from * file_.chunk_size);
    {
        // Uses a reader of its own, so reader_ keeps its place in the upload.
        Sha256 prefix;
        FileReader reader(path_);
        Bytes block(PARTIAL_HASH_BLOCK_BYTES);
        for (std::int64_t left = prefix_bytes; left > 0;) {
            std::size_t length = reader.read(
                block.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, block.size())));
            if (length == 0)
                break;
            prefix.update(block.data(), length);
            left -= static_cast<std::int64_t>(length);
        }
        // What the receiver holds is not the start of this file, so it is told to begin at chunk
        // 0.
        if (prefix.finish_hex() != request->prefix_sha256)
            from = 0;
    }
    context_.post_secure("file_resume_answer",
                         file_resume_answer_record(ref_.id, from, uploaded, unix_now()), ref_.id);
    // The relay lost what was uploaded: everything from the receiver's chunk goes again.
    if (request->resend && relay_phase_) {
        // Noting the count here keeps follow_relay_move() from rewinding a second time for the
        // same move.
        relay_moves_ = context_.relay_moves();
        upload_again_from(from);
        return;
    }
    // Chunks from `from` up to next_index_ have gone up already, so there is nothing to skip.
    // Without a reader no upload is running, and the answer was all that was needed.
    if (from <= next_index_ || !reader_)
        return;
    // What the receiver holds is read past (into the whole file's hash) but not sent; the chunk
    // read ahead is one of those.
    if (ahead_) {
        // read_ahead() has already hashed this chunk, so only the progress is adjusted.
        sent_bytes_ += static_cast<std::int64_t>(ahead_->length);
        spare_buffers_.push_back(std::move(ahead_->buffer));
        ahead_.reset();
    }
    // Nothing is on a lane and the held chunk was just returned, so a buffer is free. With
    // next_index_ 2, chunk 2 held and `from` 5, the held chunk is dropped, chunks 3 and 4 are read
    // past, and the upload goes on at 5.
    Bytes plaintext = take_buffer();
    for (; next_read_ < from; ++next_read_) {
        std::size_t length =
            reader_->read(plaintext.data(), static_cast<std::size_t>(file_.chunk_size));
        if (!streaming_ || defer_hash_)
            digest_.update(plaintext.data(), length);
        sent_bytes_ += static_cast<std::int64_t>(length);
    }
    spare_buffers_.push_back(std::move(plaintext));
    next_index_ = from;
}

// Outside upload_chunks() lanes_ is null and this returns at once, which lets the callers also run
// during the wait for the receipt. A failed upload or a cancel leaves it as an exception.
void SendWorker::land_chunks_in_flight() {
    while (lanes_ && !in_flight_.empty()) {
        raise_if_cancelled(context_, ref_.id);
        take_finished(
            std::chrono::milliseconds(static_cast<std::int64_t>(RELAY_WINDOW_WAIT_SECONDS * 1000)));
    }
}

void SendWorker::follow_relay_move() {
    if (!streaming_ || !relay_phase_ || context_.relay_moves() == relay_moves_)
        return;
    // Taken before the wait below, so a further move during that wait still counts as new in the
    // next round.
    relay_moves_ = context_.relay_moves();
    // What is on its way lands on the new node or fails there; either way it counts below.
    land_chunks_in_flight();
    std::int64_t from = next_index_;
    // Called to look at the acknowledged set, not to test the window, hence the constant true.
    // uploaded_ runs in index order, so the first gap decides: with chunks 0 to 5 uploaded and 0,
    // 1 and 3 acknowledged, `from` becomes 2. With no gap it stays at next_index_.
    context_.signals().window_open(ref_.id, [&](const std::set<std::int64_t>& acked) {
        for (const auto& entry : uploaded_) {
            if (!acked.count(entry.first)) {
                from = std::min(from, entry.first);
                break;
            }
        }
        return true;
    });
    gate_.flush();
    // When `from` equals the chunk count there is nothing to upload, but the rewind still brings
    // run() round again, which in hash-last mode posts file_complete once more.
    const std::string text = from < file_.chunks
                                 ? "The relay moved; uploading " + file_.filename +
                                       " again from chunk " + chunk_label(from, file_.chunks) + "."
                                 : "The relay moved; telling the receiver again that " +
                                       file_.filename + " is complete.";
    context_.emit("log", waiting_log_event(ref_.id, text));
    upload_again_from(from);
}

void SendWorker::upload_again_from(std::int64_t from) {
    land_chunks_in_flight();
    std::set<std::int64_t> acked;
    // The set is copied out so that the relay calls below are made outside the callback.
    context_.signals().window_open(ref_.id, [&](const std::set<std::int64_t>& known) {
        acked = known;
        return true;
    });
    for (const auto& entry : uploaded_) {
        // Chunks from `from` on are left alone because they go up again under the same index. With
        // chunks 0 to 5 uploaded, 0 and 1 acknowledged and `from` 4, only 2 and 3 are deleted.
        if (entry.first >= from || acked.count(entry.first))
            continue;
        try {
            context_.relay().delete_chunk(context_.session_id(), ref_.id, entry.first);
        } catch (const std::exception&) {
            // the relay's own clean-up takes it
        }
    }
    uploaded_.clear();
    if (ahead_) {
        spare_buffers_.push_back(std::move(ahead_->buffer));
        ahead_.reset();
    }
    // The reader, the running hash and the progress start over and pass the first `from`
    // chunks, which the receiver holds.
    reader_.emplace(path_);
    // The old digest may have been finished already or have run past `from`, so a new one is fed
    // the prefix below. In hash-first mode the prefix is read only to move the reader forward.
    if (defer_hash_)
        digest_ = Sha256();
    const std::int64_t prefix_bytes = std::min(file_.size, from * file_.chunk_size);
    Bytes block(READ_BLOCK_BYTES);
    for (std::int64_t left = prefix_bytes; left > 0;) {
        std::size_t length = reader_->read(
            block.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, block.size())));
        if (length == 0)
            break;
        if (defer_hash_)
            digest_.update(block.data(), length);
        left -= static_cast<std::int64_t>(length);
    }
    sent_bytes_ = prefix_bytes;
    next_index_ = next_read_ = from;
    // Tells await_receipt() that run() has to go through the upload again.
    rewound_ = true;
}

bool SendWorker::relay_window_admits() {
    const std::int64_t max_chunks = context_.options().relay_window_chunks;
    const std::int64_t max_bytes = context_.options().relay_window_bytes;
    std::size_t acknowledged = 0;
    // Counts chunks that are up or on a lane and not acknowledged. With a limit of 4 chunks, 0 to
    // 3 uploaded, 4 on a lane and only 0 acknowledged, four are open and the window is shut until
    // one more acknowledgement. The test leaves out the size of the next chunk, so the byte total
    // may pass its limit by up to one chunk.
    auto open = [&](const std::set<std::int64_t>& acked) {
        acknowledged = acked.size();
        std::int64_t chunks = 0;
        std::int64_t bytes = 0;
        for (const UploadedChunks* sent : {&uploaded_, &in_flight_}) {
            for (const auto& [index, length] : *sent) {
                if (acked.count(index))
                    continue;
                ++chunks;
                bytes += length;
            }
        }
        return chunks < max_chunks && bytes < max_bytes;
    };
    if (context_.signals().window_open(ref_.id, open)) {
        window_.blocked = false;
        return true;
    }
    // The sender waits at the window only once what it sent is up, as one upload after another
    // would: the chunks on their way are no acknowledgement's concern.
    if (!in_flight_.empty())
        return false;
    // Logged on the first blocked round and every RELAY_WINDOW_LOG_SECONDS after.
    auto now = monotonic_now();
    // Starts a new wait with its own stall clock and no log line yet; later blocked rounds keep
    // both.
    if (!window_.blocked)
        window_ = {true, std::nullopt, 0, now};
    // A change in the number of acknowledgements restarts the stall clock, so the timeout measures
    // silence from the receiver and not the whole time spent blocked.
    if (acknowledged != window_.acknowledged_before) {
        window_.acknowledged_before = acknowledged;
        window_.progressed_at = now;
    } else if (now - window_.progressed_at >=
               std::chrono::duration<double>(RELAY_WINDOW_STALL_SECONDS)) {
        throw std::runtime_error("Timed out waiting for the receiver to take " + file_.filename +
                                 " from the relay.");
    }
    if (!window_.logged_at ||
        now - *window_.logged_at >= std::chrono::duration<double>(RELAY_WINDOW_LOG_SECONDS)) {
        window_.logged_at = now;
        gate_.flush();
        context_.emit(
            "log", waiting_log_event(
                       ref_.id,
                       "Waiting for receiver cleanup before uploading more chunks to the relay."));
    }
    // The outcome is not used: the caller's next round asks again, after it has dealt with a
    // cancel, a resume request or a relay move.
    context_.signals().wait_for_window(ref_.id, open, RELAY_WINDOW_WAIT_SECONDS, [&] {
        return context_.is_cancelled(ref_.id) || context_.relay_moves() != relay_moves_;
    });
    return false;
}

// Every chunk this worker uploaded, acknowledged or not, deleted once each in upload order.
void SendWorker::cleanup_uploaded_chunks() {
    // Also covers chunks that landed while upload_chunks() was being left, since its exit guard
    // records them here.
    if (uploaded_.empty())
        return;
    int failed = 0;
    for (const auto& [index, length] : uploaded_) {
        try {
            context_.relay().delete_chunk(context_.session_id(), ref_.id, index);
        } catch (const std::exception&) {
            // Counted instead of thrown: this runs inside run()'s catch handlers, and an exception
            // would escape them before the final event is emitted.
            ++failed;
        }
    }
    if (failed != 0) {
        context_.emit("log",
                      {{"text", "Canceled/failed send cleanup left " + std::to_string(failed) +
                                    " encrypted chunk(s) on the relay until automatic cleanup."}});
    }
}

}  // namespace maelstrand
