// The transfers as the terminal shows them: one row per transfer with the desktop client's
// display statuses ("Preparing", "Streaming", "Sent", "Downloading", "Verifying", "Received",
// ...) and the route ("via relay" or "direct"), derived from the machine members of the
// session's transfer events (phase, step, bytes and percent; never the words of a text).
//
// The rate and time left of a send count from the moment the bytes move again after they stood
// still: the engine's send clock starts when the offer goes out, so a send that filled its relay
// window and then waited for the peer to accept would show an average dragged down by that
// wait. The sender has no event for the receiver's first chunk, but its uploads stand still
// until the receiver's acknowledgements free the window, so "moving again after standing still
// for SEND_STALL" is that moment (for a file within one window, uploading to the relay is all
// there is to measure). Until a second sample exists the engine's figures stand in. Receives
// start their clock when the download starts and keep the engine's figures.
//
// Threading: TransferTable is plain data owned by the main thread; the helpers are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/progress_line.h"
#include "core/json_util.h"
#include "session/transfer_display.h"

namespace maelstrand::cli {

using ViewClock = std::chrono::steady_clock;
inline constexpr auto SEND_STALL = std::chrono::seconds(3);

using maelstrand::is_finished_status;
// The display status every front end shows for a "transfer" event, except that a sender waiting
// for the direct connection says "Waiting" rather than "Uploading": on a terminal the route is
// on the same line, and nothing is uploaded yet.
std::string progress_status(const json& payload);
// "direct" for the direct phase and steps, "via relay" for the relay ones, else empty.
std::string progress_route(const json& payload);

// Bytes per second over the bytes moved since they last stood still for `stall`.
class RateMeter {
  public:
    explicit RateMeter(ViewClock::duration stall = SEND_STALL) : stall_(stall) {}
    void sample(std::int64_t bytes_done, ViewClock::time_point now);
    // Nothing until two samples of one run of movement exist.
    std::optional<std::int64_t> rate() const;

  private:
    struct Sample {
        ViewClock::time_point at;
        std::int64_t bytes = 0;
    };
    ViewClock::duration stall_;
    std::optional<Sample> mark_;
    std::optional<Sample> last_;
};

struct TransferRow {
    std::string filename;
    std::string direction;  // "Send" or "Receive"
    std::string status;
    std::string route;
    std::int64_t percent = 0;
    std::int64_t size = 0;
    std::optional<std::int64_t> done;
    std::int64_t rate_bps = 0;
    std::int64_t eta_seconds = 0;
    std::string path;
    RateMeter meter;

    bool finished() const { return is_finished_status(status); }
    ProgressView view() const;
};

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
        std::optional<std::string> path;
    };

    std::optional<TransferRow> upsert(const std::string& id, const Change& change);
    std::optional<TransferRow> apply_progress(const json& payload,
                                              ViewClock::time_point now = ViewClock::now());
    std::optional<TransferRow> apply_received(const json& payload);
    // A "cancelled" event ("Canceled") or a transfer's "error" event ("Failed").
    std::optional<TransferRow> apply_ended(const json& payload, const std::string& status);
    const TransferRow* find(const std::string& id) const;

  private:
    std::map<std::string, TransferRow> rows_;
};

}  // namespace maelstrand::cli
