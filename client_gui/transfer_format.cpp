/*
 * Turns the numbers and events of a transfer into the texts its row shows, and folds updates into
 * the row's record. An event's phase is first mapped to a display status; the update carrying that
 * status is then merged into the record, and the record is finally rendered as one text per
 * column. The formatters give an empty text where there is nothing worth showing, so callers need
 * no checks of their own. No state is kept between calls.
 */
#include "client_gui/transfer_format.h"

#include <algorithm>
#include <cstdio>

namespace maelstrand {

// Divides by 1024 until the value fits its unit: 1536 fails the first test, becomes 1.5 and prints
// "1.5 KB". A negative size passes the first test and prints as plain bytes.
std::string _format_bytes(std::int64_t size) {
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(size);
    for (std::size_t unit = 0;; ++unit) {
        // Stops the loop at "TB" whatever the value, so the index cannot run past the table; 2048
        // TB prints as "2048.0 TB".
        const bool last = unit + 1 == std::size(units);
        if (value < 1024 || last) {
            if (unit == 0) {
                return std::to_string(size) + " B";
            }
            // printf rounds the exact binary value to nearest, ties to even.
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
            return text;
        }
        value /= 1024;
    }
}

std::string _format_percent(const json& value) {
    // Zero and no number must stay apart here: 0 gives "0%", an unreadable value an empty cell.
    const auto number = json_to_int(value);
    if (!number) {
        return "";
    }
    return std::to_string(std::clamp<std::int64_t>(*number, 0, 100)) + "%";
}

std::string _format_speed(const json& value) {
    const std::int64_t rate = _safe_int(value, 0);
    return rate <= 0 ? std::string() : _format_bytes(rate) + "/s";
}

std::string _format_eta(const json& value) {
    const std::int64_t seconds = _safe_int(value, 0);
    if (seconds <= 0) {
        return "";
    }
    // 3725 seconds split into 1, 2 and 5 and print as "1:02:05"; 125 seconds have no hours and
    // print as "2:05".
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds % 3600 / 60;
    const std::int64_t rest = seconds % 60;
    char text[64];
    if (hours != 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(rest));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(rest));
    }
    return text;
}

// Exact match: "Canceling" and the empty text count as unfinished.
bool is_finished_status(std::string_view status) {
    return status == "Sent" || status == "Failed" || status == "Canceled" || status == "Declined" ||
           status == "Received";
}

namespace {

void replace_if_given(std::string& field, const std::string& value) {
    if (!value.empty()) {
        field = value;
    }
}

// The number 0 counts as given, so an update can set a field back to zero.
bool given(const json& value) {
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

void apply_transfer_update(TransferRecord& record, const TransferUpdate& update) {
    replace_if_given(record.filename, update.filename);
    replace_if_given(record.direction, update.direction);
    replace_if_given(record.status, update.status);
    replace_if_given(record.path, update.path);
    if (given(update.percent)) {
        record.percent = std::clamp<std::int64_t>(_safe_int(update.percent, 0), 0, 100);
    }
    if (given(update.size)) {
        record.size = _safe_int(update.size, 0);
    }
    if (given(update.rate_bps)) {
        record.rate_bps = _safe_int(update.rate_bps, 0);
    }
    if (given(update.eta_seconds)) {
        record.eta_seconds = _safe_int(update.eta_seconds, 0);
    }
    // Must follow the merges above: an update with status "Sent" and a rate of 5000 would
    // otherwise leave a speed on a finished row.
    if (is_finished_status(record.status)) {
        record.rate_bps = 0;
        record.eta_seconds = 0;
    }
}

std::array<std::string, TRANSFER_COLUMN_COUNT> transfer_row_texts(const TransferRecord& record) {
    // A missing number becomes null, which the formatters show as an empty cell. Size is the
    // exception: it falls back to 0 and shows "0 B".
    const auto number = [](const std::optional<std::int64_t>& value) {
        return value ? json(*value) : json();
    };
    return {record.filename.empty() ? std::string("File") : record.filename,
            record.direction,
            record.status,
            _format_percent(number(record.percent)),
            _format_bytes(record.size.value_or(0)),
            _format_speed(number(record.rate_bps)),
            _format_eta(number(record.eta_seconds))};
}

std::string display_direction(const json& engine_direction) {
    // The type test comes first because get_ref throws on a value that is not a string.
    return engine_direction.is_string() && engine_direction.get_ref<const std::string&>() == "send"
               ? SEND_DIRECTION
               : RECEIVE_DIRECTION;
}

// The direction is settled first because the same phase reads differently on each side: "queued"
// is "Preparing" for a send and "Queued" for a receive.
std::string transfer_status_for_progress(const json& payload, const TransferRecord& current) {
    const bool send = display_direction(payload.is_object() && payload.contains("direction")
                                            ? payload["direction"]
                                            : json()) == SEND_DIRECTION;
    const std::string phase = payload.is_object() ? json_text(payload, "phase") : std::string();
    const std::int64_t percent =
        payload.is_object() && payload.contains("percent") ? _safe_int(payload["percent"], 0) : 0;
    const auto fallback = [&] {
        if (!current.status.empty()) {
            return current.status;
        }
        return std::string(send ? "Uploading" : "Downloading");
    };
    if (send) {
        if (phase == "queued" || phase == "offered" || phase == "waiting") {
            return "Preparing";
        }
        if (phase == "direct") {
            return "Streaming";
        }
        if (phase == "sending") {
            // Chunks before the offer: a peer without streaming, which gets everything encrypted
            // and uploaded first.
            if (current.offer_posted) {
                return "Streaming";
            }
            // Before the offer, 0 percent shows "Encrypting" and 1 percent already "Uploading".
            return percent <= 0 ? "Encrypting" : "Uploading";
        }
        if (phase == "done") {
            return "Sent";
        }
    } else {
        if (phase == "offered") {
            return "Offered";
        }
        if (phase == "queued") {
            return "Queued";
        }
        if (phase == "direct") {
            return "Streaming";
        }
        if (phase == "receiving" || phase == "waiting") {
            // All bytes are here but "done" has not come yet, so the row shows "Verifying" in
            // between.
            if (percent >= 100) {
                return "Verifying";
            }
            // "Resuming" lasts only while no speed is reported; the first event with a nonzero
            // rate turns the row to "Downloading".
            const bool resumed = payload.is_object() && payload.contains("resumable") &&
                                 json_truthy(payload["resumable"]) &&
                                 _safe_int(payload.value("rate_bps", json()), 0) == 0;
            return resumed ? "Resuming" : "Downloading";
        }
        if (phase == "done") {
            return "Received";
        }
    }
    // Reached by both directions, since neither branch above returns for these two phases.
    if (phase == "cancelled") {
        return "Canceled";
    }
    if (phase == "failed") {
        return "Failed";
    }
    return fallback();
}

}  // namespace maelstrand
