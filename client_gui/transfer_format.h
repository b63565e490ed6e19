// The transfers list without its widgets: the texts of its columns, the row record and the rules
// by which an event or a button changes a record.
//
// Values arrive as JSON because the session hands over what the peer wrote (a size may be a
// number or text); the lenient readers of the engine decide what counts as a number.
//
// Threading: pure functions of their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand {

// ---- Column texts ----

// "0 B", "1023 B", "1.0 KB", ... up to "TB"; one decimal above bytes, rounded half to even
// from the double value, the unit chosen before rounding (1048575 gives "1024.0 KB").
std::string _format_bytes(std::int64_t size);
// "0%" to "100%"; the empty text for a value that is not a whole number.
std::string _format_percent(const json& value);
// "1.5 KB/s"; the empty text for zero, less or no number.
std::string _format_speed(const json& value);
// "0:59", "1:01:01"; the empty text for zero, less or no number.
std::string _format_eta(const json& value);

// ---- Row records ----

inline constexpr const char* SEND_DIRECTION = "Send";
inline constexpr const char* RECEIVE_DIRECTION = "Receive";

// One transfer of the run. Every field may be missing until an event or a button sets it.
struct TransferRecord {
    std::string filename;
    std::string direction;  // SEND_DIRECTION or RECEIVE_DIRECTION
    std::string status;     // a display status
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> rate_bps;
    std::optional<std::int64_t> eta_seconds;
    std::string path;  // where a received file was saved
    // The file a send read, so that a failed or cancelled send can be offered again.
    std::string source_path;
    // Whether the session has told the peer about a send yet: a send that moves chunks before
    // its offer is one to a peer without streaming (encrypt everything, then offer).
    bool offer_posted = false;
};

// What one call of the row writer gives: an empty text or a null number leaves its field as it is.
struct TransferUpdate {
    std::string filename = {};
    std::string direction = {};
    std::string status = {};
    std::string path = {};
    json percent = {};
    json size = {};
    json rate_bps = {};
    json eta_seconds = {};
};

// "Sent", "Failed", "Canceled", "Declined" and "Received".
bool is_finished_status(std::string_view status);

// Non-empty texts replace their field; a given percent is cut and limited to 0..100; a given
// size, speed or time left is read leniently (0 when it is no number). A finished record has no
// speed and no time left.
void apply_transfer_update(TransferRecord& record, const TransferUpdate& update);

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
std::array<std::string, TRANSFER_COLUMN_COUNT> transfer_row_texts(const TransferRecord& record);

// "Send" for the engine's direction "send", "Receive" for anything else.
std::string display_direction(const json& engine_direction);

// The display status of a "transfer" event, from the session's transfer phase. The words of the
// event's text are never read: a file called "streaming.txt" must not sway the column. A phase
// this client does not know keeps the status the row has (or, for a new row, the plain one of
// its direction).
std::string transfer_status_for_progress(const json& payload, const TransferRecord& current);

}  // namespace maelstrand
