// The transfers list without its widgets: the row record, the rules by which an event or a
// button changes it, and the texts of its columns.
//
// Values arrive as JSON because the session hands over what the peer wrote (a size may be a
// number or text); the engine's lenient readers decide what counts as a number.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_util.h"
#include "session/transfer_display.h"

namespace maelstrand::gui {

inline constexpr const char* SEND_DIRECTION = "Send";
inline constexpr const char* RECEIVE_DIRECTION = "Receive";

// A row of the transfers list; every field may be missing until first set.
struct TransferRow {
    std::string filename;
    std::string direction;  // SEND_DIRECTION or RECEIVE_DIRECTION
    std::string status;     // display status
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> rate_bps;
    std::optional<std::int64_t> eta_seconds;
    std::string path;  // where a received file was saved
    // Why a finished transfer ended as it did, when the status alone does not say (the
    // receiver's reason for a failed send, a cancel by the peer); the status cell's tooltip.
    std::string detail;
    // The file a send reads, kept so that a failed or cancelled send can be made again.
    std::string source_path;
};

// What one _upsert_transfer call changes: empty texts, and values that are absent, null or the
// empty text, leave a field as it is.
struct TransferUpdate {
    std::string filename{};
    std::string direction{};
    std::string status{};
    std::optional<json> percent{};
    std::optional<json> size{};
    std::optional<json> rate_bps{};
    std::optional<json> eta_seconds{};
    std::string path{};
    std::string detail{};
};

// A given percent is cut to a whole number and limited to 0..100; a given size, speed or time
// left is read leniently (0 when it is no number). A finished row has no speed and no time left.
void apply_transfer_update(TransferRow& row, const TransferUpdate& update);

enum TransferColumn {
    FILE_COLUMN,
    DIRECTION_COLUMN,
    STATUS_COLUMN,
    PROGRESS_COLUMN,
    SIZE_COLUMN,
    SPEED_COLUMN,
    ETA_COLUMN,
    TRANSFER_COLUMN_COUNT
};
std::array<std::string, TRANSFER_COLUMN_COUNT> transfer_row_texts(const TransferRow& row);

// "Send" when the payload's "direction" is "send", "Receive" otherwise.
std::string display_direction(const json& payload);

// The status a "transfer" event gives a row: the one the session's state names, except that a
// row being cancelled stays "Canceling" until its final event.
std::string transfer_status_for_progress(const json& payload, const TransferRow& current);

}  // namespace maelstrand::gui
