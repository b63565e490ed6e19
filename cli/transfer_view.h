// The transfers as the terminal shows them: one row per transfer with the desktop client's
// display statuses ("Preparing", "Streaming", "Sent", "Downloading", "Verifying", "Received",
// ...) derived from the machine members of the session's transfer events (phase, step,
// percent; never the words of a text), and the column texts of its transfers list (size,
// percent, speed, time left), so both front ends tell the user the same thing.
//
// Threading: TransferTable is plain data owned by the main thread; the helpers are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand::cli {

// "0 B", "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", ... up to TB; one decimal, rounded half to
// even. A negative size gives its whole number of bytes.
std::string _format_bytes(std::int64_t size);
// A whole number (or text holding one) cut to 0..100 with "%"; the empty text for anything else.
std::string _format_percent(const json& value);
// "1.5 KB/s"; the empty text for zero, negative or unreadable values.
std::string _format_speed(const json& value);
// "0:59", "1:01:01"; the empty text for zero, negative or unreadable values.
std::string _format_eta(const json& value);

bool is_finished_status(std::string_view status);
// The display status of a "transfer" event, from its step, phase, direction and percent.
std::string progress_status(const json& payload);

struct TransferRow {
    std::string filename;
    std::string direction;  // "Send" or "Receive"
    std::string status;
    std::int64_t percent = 0;
    std::int64_t size = 0;
    std::int64_t rate_bps = 0;
    std::int64_t eta_seconds = 0;
    std::string path;

    bool finished() const { return is_finished_status(status); }
};

// "Send report.pdf  Streaming  42%  1.2 MB  3.4 MB/s  ETA 0:12"; empty columns are left out.
std::string row_text(const TransferRow& row);

// The rows of one run, by transfer id. Every apply_* returns the row after the change, or
// nullopt for an event without a transfer id (such events make no row).
class TransferTable {
  public:
    struct Change {
        std::optional<std::string> filename;
        std::optional<std::string> direction;
        std::optional<std::string> status;
        std::optional<json> percent;
        std::optional<json> size;
        std::optional<json> rate_bps;
        std::optional<json> eta_seconds;
        std::optional<std::string> path;
    };

    std::optional<TransferRow> upsert(const std::string& id, const Change& change);
    std::optional<TransferRow> apply_progress(const json& payload);
    std::optional<TransferRow> apply_received(const json& payload);
    // A "cancelled" event ("Canceled") or a transfer's "error" event ("Failed").
    std::optional<TransferRow> apply_ended(const json& payload, const std::string& status);
    const TransferRow* find(const std::string& id) const;

  private:
    std::map<std::string, TransferRow> rows_;
};

}  // namespace maelstrand::cli
