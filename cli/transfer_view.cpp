/*
 * Folds the session's JSON payloads into rows kept by transfer id. The apply_* methods translate a
 * payload into a Change, and upsert() merges it so that an absent or empty text keeps what the row
 * already had. apply_progress() then works on the stored row itself to add route, bytes and rate;
 * for a send, RateMeter replaces the event's rate as soon as it can give one. Callers receive
 * copies of a row, except from find(), which points into the map.
 */
#include "cli/transfer_view.h"

#include <algorithm>

#include "core/text_util.h"
#include "session/transfer_records.h"

namespace maelstrand::cli {
namespace {

json member(const json& payload, std::string_view key) {
    if (!payload.is_object())
        return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? json(nullptr) : *it;
}

std::optional<json> given(const json& payload, std::string_view key) {
    if (!payload.is_object() || !payload.contains(key))
        return std::nullopt;
    return member(payload, key);
}

std::string direction_of(const json& payload) {
    return json_text(payload, "direction") == "send" ? "Send" : "Receive";
}

}  // namespace

std::string progress_status(const json& payload) {
    if (json_text(payload, "step") == "direct_wait")
        return "Waiting";
    // The qualification is needed: without it this function would call itself.
    return maelstrand::progress_status(payload);
}

std::string progress_route(const json& payload) {
    const std::string phase = json_text(payload, "phase");
    const std::string step = json_text(payload, "step");
    if (phase == PHASE_DIRECT || step == "sent_direct")
        return "direct";
    if (phase == PHASE_SENDING || phase == PHASE_RECEIVING || step == "sent")
        return "via relay";
    return "";
}

// With a stall of 3 s, take 0 bytes at 0 s, 100 at 1 s and 150 at 5 s. The 4 s gap moves the mark
// to the third sample, so 350 bytes at 7 s give a rate of 200 / 2 = 100.
void RateMeter::sample(std::int64_t bytes_done, ViewClock::time_point now) {
    if (!last_ || bytes_done < last_->bytes) {
        mark_ = last_ = Sample{now, bytes_done};
        return;
    }
    // A repeated count is not recorded, so last_ keeps the time of the last movement, from which
    // the stall is measured.
    if (bytes_done == last_->bytes)
        return;
    // Moving again after standing still: what came before does not count.
    if (now - last_->at >= stall_)
        mark_ = Sample{now, bytes_done};
    last_ = Sample{now, bytes_done};
}

std::optional<std::int64_t> RateMeter::rate() const {
    // Right after a restart both samples are the same one, and the division below would be by zero
    // seconds.
    if (!mark_ || !last_ || last_->at <= mark_->at)
        return std::nullopt;
    double seconds = std::chrono::duration<double>(last_->at - mark_->at).count();
    return static_cast<std::int64_t>(static_cast<double>(last_->bytes - mark_->bytes) / seconds);
}

ProgressView TransferRow::view() const {
    ProgressView view;
    view.direction = direction;
    view.filename = filename;
    view.status = status;
    view.route = route;
    view.percent = static_cast<int>(percent);
    view.done = done;
    view.size = size;
    view.rate_bps = finished() ? 0 : rate_bps;
    view.eta_seconds = finished() ? 0 : eta_seconds;
    return view;
}

std::optional<TransferRow> TransferTable::upsert(const std::string& id, const Change& change) {
    if (id.empty())
        return std::nullopt;
    TransferRow& row = rows_[id];
    auto replace_text = [](std::string& field, const std::optional<std::string>& value) {
        if (value && !value->empty())
            field = *value;
    };
    replace_text(row.filename, change.filename);
    replace_text(row.direction, change.direction);
    replace_text(row.status, change.status);
    replace_text(row.path, change.path);
    if (change.percent) {
        if (auto percent = json_to_int(*change.percent))
            row.percent = std::clamp<std::int64_t>(*percent, 0, 100);
    }
    if (change.size && *change.size != json(""))
        row.size = _safe_int(*change.size, 0);
    // A successful end counts the whole size as done, even if the last progress event fell short
    // of it. Canceled and failed rows keep the bytes they reached.
    if (row.finished()) {
        row.rate_bps = 0;
        row.eta_seconds = 0;
        if (row.status == "Sent" || row.status == "Received")
            row.done = row.size;
    }
    return row;
}

std::optional<TransferRow> TransferTable::apply_progress(const json& payload,
                                                         ViewClock::time_point now) {
    Change change;
    change.filename = json_text(payload, "filename");
    change.direction = direction_of(payload);
    change.status = progress_status(payload);
    change.percent = _safe_int(member(payload, "percent"), 0);
    change.size = given(payload, "size");
    std::string id = json_text(payload, "id");
    auto row = upsert(id, change);
    if (!row)
        return row;
    // upsert() returned a copy, so the changes below go to the stored row. It exists by now,
    // because an empty id has already returned.
    TransferRow& kept = rows_[id];
    if (std::string route = progress_route(payload); !route.empty())
        kept.route = route;
    // A finished row is skipped, or a last byte count could overwrite what upsert() settled.
    if (auto done = given(payload, "bytes_done"); done && !kept.finished()) {
        kept.done = _safe_int(*done, 0);
        kept.rate_bps = _safe_int(member(payload, "rate_bps"), 0);
        kept.eta_seconds = _safe_int(member(payload, "eta_seconds"), 0);
        if (kept.direction == "Send") {
            kept.meter.sample(*kept.done, now);
            if (auto rate = kept.meter.rate()) {
                kept.rate_bps = *rate;
                // For a size of 1000 with 400 done at a rate of 100, this gives 6 s. Bytes beyond
                // the size give 0, not a negative time.
                kept.eta_seconds =
                    *rate > 0 ? std::max<std::int64_t>(kept.size - *kept.done, 0) / *rate : 0;
            }
        }
    }
    return kept;
}

std::optional<TransferRow> TransferTable::apply_received(const json& payload) {
    Change change;
    change.filename = json_text(payload, "filename");
    change.direction = "Receive";
    change.status = "Received";
    change.percent = 100;
    change.size = given(payload, "size");
    change.path = json_text(payload, "path");
    return upsert(json_text(payload, "id"), change);
}

std::optional<TransferRow> TransferTable::apply_ended(const json& payload,
                                                      const std::string& status) {
    Change change;
    change.filename = json_text(payload, "filename");
    change.direction = direction_of(payload);
    change.status = status;
    change.size = given(payload, "size");
    return upsert(json_text(payload, "id"), change);
}

const TransferRow* TransferTable::find(const std::string& id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : &it->second;
}

}  // namespace maelstrand::cli
