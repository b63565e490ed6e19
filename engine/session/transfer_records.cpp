/*
 * Builds the JSON that transfers emit as events and exchange as records, and checks the numbers of
 * an incoming offer. Event builders start from the same identity members and add text, phase and
 * extras, the phase being derived from the step where there is one. ProgressGate is the only part
 * with state: it sits between a worker and its emit callback and thins out progress events. On the
 * receiving side, read_offer_numbers turns an offer into checked values or throws.
 */
#include "session/transfer_records.h"

#include <algorithm>

#include "core/crypto.h"

namespace maelstrand {
namespace {

// The members that tie an event to its transfer. The size is passed on as JSON, so even a value
// that is no valid number reaches the event unchanged.
json identity(const TransferRef& ref) {
    return {{"id", ref.id},
            {"direction", ref.direction},
            {"filename", ref.filename},
            {"size", ref.size}};
}

// The first `count` characters of UTF-8 text; a cut never splits a character.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The cut comes at
        // the start of the character after the last one wanted: with count 2, "aéb" is cut at byte
        // 3, where "b" starts, which keeps both bytes of "é".
        bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character && chars++ == count)
            return text.substr(0, i);
    }
    return text;
}

// A required whole number of the offer.
std::int64_t required_int(const json& offer, const char* field) {
    // An explicit null counts as missing. The contains test must come before the indexing, because
    // a const json may not be indexed with an absent key.
    if (!offer.is_object() || !offer.contains(field) || offer[field].is_null()) {
        throw std::invalid_argument(std::string("File offer has no ") + field + ".");
    }
    auto value = json_to_int(offer[field]);
    if (!value)
        throw std::invalid_argument(std::string("File offer has an invalid ") + field + ".");
    return *value;
}

}  // namespace

TransferMetrics _transfer_metrics(std::int64_t done_bytes, std::int64_t total_bytes,
                                  MonotonicTime started_at) {
    double elapsed =
        std::max(0.001, std::chrono::duration<double>(monotonic_now() - started_at).count());
    TransferMetrics metrics;
    metrics.bytes_done = done_bytes;
    if (done_bytes > 0)
        metrics.rate_bps = static_cast<std::int64_t>(done_bytes / elapsed);
    // The total is the size that the peer's offer names: it may be any number, the lowest one
    // included, so it is compared with the bytes done before anything is subtracted from it.
    std::int64_t remaining = total_bytes > done_bytes ? total_bytes - done_bytes : 0;
    // With a rate of 0 the division is skipped and the time left stays 0, which the display shows
    // as empty. For example 5000 of 20000 bytes after 2 seconds give a rate of 2500 and 15000 /
    // 2500 = 6 seconds.
    if (metrics.rate_bps > 0)
        metrics.eta_seconds = remaining / metrics.rate_bps;
    return metrics;
}

std::int64_t _transfer_percent(std::int64_t done_bytes, std::int64_t size) {
    // Keeps an empty file from dividing zero by zero. The result below is not limited to 100: 150
    // bytes done of 100 give 150.
    if (size == 0)
        return 100;
    return static_cast<std::int64_t>(static_cast<double>(done_bytes) / static_cast<double>(size) *
                                     100.0);
}

const char* step_name(TransferStep step) {
    // These strings are what other code matches, progress_status among it, so changing one changes
    // the displayed status. A new step needs a case here and in step_phase, or its events carry
    // empty members.
    switch (step) {
        case TransferStep::preparing:
            return "preparing";
        case TransferStep::hashing:
            return "hashing";
        case TransferStep::encrypting:
            return "encrypting";
        case TransferStep::direct_wait:
            return "direct_wait";
        case TransferStep::direct:
            return "direct";
        case TransferStep::streamed:
            return "streamed";
        case TransferStep::uploaded:
            return "uploaded";
        case TransferStep::sent_direct:
            return "sent_direct";
        case TransferStep::sent:
            return "sent";
        case TransferStep::downloading:
            return "downloading";
        case TransferStep::resuming:
            return "resuming";
        case TransferStep::fallback:
            return "fallback";
        case TransferStep::downloaded:
            return "downloaded";
        case TransferStep::waiting_turn:
            return "waiting_turn";
    }
    return "";
}

const char* step_phase(TransferStep step) {
    // Only the two sent steps lead to a final phase. A download at 100 percent is still
    // "receiving", since its end is told by received_event, and failures and cancels have builders
    // of their own that carry no step.
    switch (step) {
        case TransferStep::preparing:
        case TransferStep::hashing:
        case TransferStep::encrypting:
        case TransferStep::waiting_turn:
            return PHASE_QUEUED;
        case TransferStep::direct_wait:
            return PHASE_WAITING;
        case TransferStep::direct:
            return PHASE_DIRECT;
        case TransferStep::streamed:
        case TransferStep::uploaded:
            return PHASE_SENDING;
        case TransferStep::sent_direct:
        case TransferStep::sent:
            return PHASE_DONE;
        case TransferStep::downloading:
        case TransferStep::resuming:
        case TransferStep::fallback:
        case TransferStep::downloaded:
            return PHASE_RECEIVING;
    }
    return "";
}

bool is_final_phase(const json& payload) {
    std::string phase = json_text(payload, "phase");
    // The left side is a std::string, so the constants are compared by their text and not by their
    // address.
    return phase == PHASE_DONE || phase == PHASE_CANCELLED || phase == PHASE_FAILED;
}

json transfer_event(const TransferRef& ref, TransferStep step, const std::string& text,
                    std::int64_t percent) {
    json event = identity(ref);
    event["text"] = text;
    event["percent"] = percent;
    event["phase"] = step_phase(step);
    event["step"] = step_name(step);
    return event;
}

json transfer_event(const TransferRef& ref, TransferStep step, const std::string& text,
                    const TransferMetrics& metrics, std::int64_t percent) {
    // Built on the overload without metrics, so both forms have the same base members and the same
    // phase for a step.
    json event = transfer_event(ref, step, text, percent);
    event["bytes_done"] = metrics.bytes_done;
    event["rate_bps"] = metrics.rate_bps;
    event["eta_seconds"] = metrics.eta_seconds;
    return event;
}

json received_event(const std::string& id, const std::string& filename, std::int64_t size,
                    const std::string& path) {
    return {{"id", id},     {"filename", filename},
            {"size", size}, {"text", "Received " + filename + " -> " + path},
            {"path", path}, {"phase", PHASE_DONE}};
}

json cancelled_event(const TransferRef& ref) {
    json event = identity(ref);
    // The text must end with a full stop, because cancelled_by_peer_event removes its last
    // character.
    event["text"] = (ref.direction == "send" ? "Canceled sending " : "Canceled receiving ") +
                    ref.filename + ".";
    event["phase"] = PHASE_CANCELLED;
    return event;
}

json cancelled_by_peer_event(const TransferRef& ref) {
    json event = cancelled_event(ref);
    std::string text = event["text"].get<std::string>();
    // Takes off the full stop so that the addition lands inside the sentence: "Canceled sending
    // a.txt." becomes "Canceled sending a.txt (canceled by peer)."
    text.pop_back();
    event["text"] = text + " (canceled by peer).";
    event["by_peer"] = true;
    return event;
}

json transfer_error_event(const TransferRef& ref, const std::string& text, bool resumable) {
    json event = identity(ref);
    event["text"] = text;
    event["phase"] = PHASE_FAILED;
    event["resumable"] = resumable;
    return event;
}

json send_error_event(const TransferRef& ref, const std::string& reason) {
    return transfer_error_event(ref, "File send failed: " + reason, false);
}

json receive_error_event(const TransferRef& ref, const std::string& reason, std::int64_t bytes_done,
                         bool resumable) {
    // bytes_done is added only for downloads; together with `resumable` it tells how far the
    // failed transfer had come.
    json event = transfer_error_event(ref, "File download failed: " + reason, resumable);
    event["bytes_done"] = bytes_done;
    return event;
}

json waiting_log_event(const std::string& id, const std::string& text) {
    return {{"text", text}, {"id", id}, {"phase", PHASE_WAITING}};
}

ProgressGate::ProgressGate(Emit emit, double interval_seconds)
    : emit_(std::move(emit)),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_seconds))) {}

void ProgressGate::progress(json payload, bool last) {
    // Read before the payload is moved away below.
    const std::string step = json_text(payload, "step");
    // The test of sent_at_ must precede its dereference, as it is empty until the first send. With
    // an interval of 0.25 s and one step, an event at 0.00 passes, those at 0.10 and 0.20 are
    // held, the later replacing the earlier, and one at 0.26 is sent, dropping the held one.
    if (last || step != last_step_ || !sent_at_ || monotonic_now() - *sent_at_ >= interval_) {
        send(std::move(payload));
    } else {
        held_ = std::move(payload);
    }
}

void ProgressGate::step(json payload) {
    send(std::move(payload));
}

void ProgressGate::flush() {
    // The exchange moves the event out and leaves held_ empty, so a second flush in a row sends
    // nothing. A flushed event also restarts the interval, as it goes through send.
    if (held_)
        send(*std::exchange(held_, std::nullopt));
}

// The one way out of the gate. Whatever is sent is at least as new as the held event, so that one
// is dropped, or an older percentage could follow a newer one. The state is updated before the
// callback runs, so it is already consistent if the callback throws. An empty callback is allowed
// and the event is then discarded.
void ProgressGate::send(json payload) {
    held_.reset();
    last_step_ = json_text(payload, "step");
    sent_at_ = monotonic_now();
    if (emit_)
        emit_(payload);
}

namespace {

// The members common to both offer forms. The salt is raw bytes, which JSON text can't hold
// directly, so it travels as base64 and read_offer_numbers decodes it.
json offer_common(const FileDescription& file, double sent_at) {
    return {{"file_id", file.file_id}, {"filename", file.filename},     {"size", file.size},
            {"chunks", file.chunks},   {"chunk_size", file.chunk_size}, {"salt", b64e(file.salt)},
            {"sent_at", sent_at}};
}

}  // namespace

json streaming_offer_record(const FileDescription& file, const std::optional<std::string>& sha256,
                            const json& direct_transfer, double sent_at) {
    json offer = offer_common(file, sent_at);
    offer["streaming"] = true;
    if (direct_transfer.is_object()) {
        offer["transfer_modes"] = {DIRECT_MODE, RELAY_STREAM_MODE};
        offer["direct_transfer"] = direct_transfer;
    } else {
        offer["transfer_modes"] = {RELAY_STREAM_MODE};
    }
    // Presence of the optional decides, not whether its text is empty. Exactly one of the two
    // members is written, so a receiver can tell a hash that is still to come from one already
    // given.
    if (sha256) {
        offer["sha256"] = *sha256;
    } else {
        offer["sha256_pending"] = true;
    }
    return offer;
}

json legacy_offer_record(const FileDescription& file, const std::string& sha256, double sent_at) {
    json offer = offer_common(file, sent_at);
    offer["sha256"] = sha256;
    return offer;
}

json file_chunk_ack_record(const std::string& file_id, std::int64_t index, double sent_at) {
    return {{"file_id", file_id}, {"index", index}, {"sent_at", sent_at}};
}

json file_declined_record(const std::string& file_id, const std::string& filename, double sent_at) {
    return {{"file_id", file_id}, {"filename", filename}, {"sent_at", sent_at}};
}

json file_complete_record(const std::string& file_id, const std::string& sha256, double sent_at) {
    return {{"file_id", file_id}, {"sha256", sha256}, {"sent_at", sent_at}};
}

json file_direct_failed_record(const std::string& file_id, const std::string& filename,
                               const std::string& reason, double sent_at) {
    // Only the reason is shortened; the limit counts characters, so the text may take more bytes
    // than that.
    return {{"file_id", file_id},
            {"filename", filename},
            {"reason", first_chars(reason, DIRECT_FAILURE_REASON_CHARS)},
            {"sent_at", sent_at}};
}

json file_receipt_record(const std::string& file_id, const std::string& status,
                         const std::string& sha256, const std::string& reason, double sent_at) {
    json record = {{"file_id", file_id}, {"status", status}, {"sent_at", sent_at}};
    // Empty texts are left out rather than sent as empty members, so a receipt without a hash or
    // reason has no such member at all.
    if (!sha256.empty())
        record["sha256"] = sha256;
    if (!reason.empty())
        record["reason"] = first_chars(reason, DIRECT_FAILURE_REASON_CHARS);
    return record;
}

json file_cancel_record(const std::string& file_id, double sent_at) {
    return {{"file_id", file_id}, {"sent_at", sent_at}};
}

json file_resume_record(const std::string& file_id, std::int64_t chunk,
                        const std::string& prefix_sha256, double sent_at, bool resend) {
    json record = {{"file_id", file_id},
                   {"chunk", chunk},
                   {"prefix_sha256", prefix_sha256},
                   {"sent_at", sent_at}};
    // Written only when true, so an ordinary resume request has no such member.
    if (resend)
        record["resend"] = true;
    return record;
}

json file_resume_answer_record(const std::string& file_id, std::int64_t chunk,
                               std::int64_t uploaded, double sent_at) {
    return {{"file_id", file_id}, {"chunk", chunk}, {"uploaded", uploaded}, {"sent_at", sent_at}};
}

bool is_valid_file_id(std::string_view file_id) {
    // Ours are 22 characters; the bound keeps a peer's id from crowding the file name out of
    // a partial file's name.
    return !file_id.empty() && file_id.size() <= MAX_FILE_ID_CHARS &&
           std::all_of(file_id.begin(), file_id.end(), [](char c) {
               // Spelled out instead of using isalnum, which depends on the locale and is
               // undefined for negative char values. Dots and slashes fail the test, so an id
               // can't act as a path of several parts or as "..".
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

OfferNumbers read_offer_numbers(const json& offer) {
    OfferNumbers numbers;
    // Also establishes that the offer is an object, which the later direct uses of contains and
    // indexing rely on.
    numbers.size = required_int(offer, "size");
    numbers.total_chunks = required_int(offer, "chunks");
    std::string salt = json_text(offer, "salt");
    if (salt.empty())
        throw std::invalid_argument("File offer has no salt.");
    try {
        // Whatever exception the decoder throws becomes std::invalid_argument, so callers have one
        // kind of failure to handle for a bad offer.
        numbers.salt = b64d(salt);
    } catch (const std::exception&) {
        throw std::invalid_argument("File offer has an invalid salt.");
    }
    numbers.chunk_size = CHUNK_SIZE;
    if (offer.contains("chunk_size") && !offer["chunk_size"].is_null()) {
        std::int64_t chunk_size = required_int(offer, "chunk_size");
        // Zero is treated like an absent member and keeps the default; a negative value is taken
        // over here and refused by the range check below.
        if (chunk_size != 0)
            numbers.chunk_size = chunk_size;
    }
    // The numbers decide how much this side writes, allocates and asks the relay for, so they
    // must be the ones a sender computes: anything else is refused before a byte is fetched.
    if (numbers.size < 0 || numbers.size > MAX_OFFER_SIZE)
        throw std::invalid_argument("File offer has an invalid size.");
    if (numbers.chunk_size < 1 || numbers.chunk_size > MAX_CHUNK_SIZE)
        throw std::invalid_argument("File offer has an invalid chunk_size.");
    // Must come after both range checks: they rule out a division by zero and an overflowing sum
    // in offer_chunk_count. For size 10 and chunk_size 4 only a count of 3 passes.
    if (numbers.total_chunks != offer_chunk_count(numbers.size, numbers.chunk_size))
        throw std::invalid_argument("File offer has an invalid chunks.");
    return numbers;
}

std::int64_t offer_chunk_count(std::int64_t size, std::int64_t chunk_size) {
    // Rounds up by adding chunk_size - 1 before dividing: 10 bytes at 4 give 13 / 4 = 3, and 8
    // bytes give 11 / 4 = 2. An empty file gives 3 / 4 = 0, which is raised to 1. chunk_size must
    // be positive.
    return std::max<std::int64_t>(1, (size + chunk_size - 1) / chunk_size);
}

bool offer_is_streaming(const json& offer) {
    return offer.is_object() && offer.contains("streaming") && json_truthy(offer["streaming"]);
}

std::string offer_sha256(const json& offer) {
    // A missing or falsy hash is no error here: the empty result tells the caller to wait for the
    // hash sent at the end.
    if (!offer.is_object() || !offer.contains("sha256") || !json_truthy(offer["sha256"]))
        return {};
    return json_text(offer, "sha256");
}

}  // namespace maelstrand
