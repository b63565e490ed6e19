// The transfers list: one record per file transfer of the run, in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_util.h"

namespace maelstrand::gui {

// A row of the transfers list; every field may be missing until first set.
struct TransferRow {
    std::string filename;
    std::string direction;  // "Send" or "Receive"
    std::string status;     // display status
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> rate_bps;
    std::optional<std::int64_t> eta_seconds;
    std::string path;  // where a received file was saved
};

// What one _upsert_transfer call changes: empty texts and absent values leave a field as it is.
struct TransferUpdate {
    std::string filename{};
    std::string direction{};
    std::string status{};
    std::optional<json> percent{};
    std::optional<json> size{};
    std::optional<json> rate_bps{};
    std::optional<json> eta_seconds{};
    std::string path{};
};

// The statuses after which a transfer changes no more.
bool is_finished_status(const std::string& status);

}  // namespace maelstrand::gui
