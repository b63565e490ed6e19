/*
 * Turns the numbers and machine members of transfer events into the short texts of a transfers
 * list. The column formatters reduce raw JSON to a whole number and give an empty text when there
 * is nothing to show; a speed then goes on through the byte formatter. The status mapping looks at
 * the step first and turns to direction, phase and percent only when the step decides nothing.
 */
#include "session/transfer_display.h"

#include <algorithm>
#include <cstdio>

namespace maelstrand {

std::string _format_bytes(std::int64_t size) {
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(size);
    // The loop needs no condition: at "TB" `last` forces a return, so larger sizes stay in TB. For
    // example 1536 fails the test once, becomes 1.5 and gives "1.5 KB".
    for (std::size_t unit = 0;; ++unit) {
        const bool last = unit + 1 == std::size(units);
        if (value < 1024 || last) {
            if (unit == 0) {
                // Uses the integer, not the double, so no digit is lost; negative sizes end here
                // too, being below 1024.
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
    // true and false are no numbers here, whatever the lenient reader makes of them.
    const auto number = value.is_boolean() ? std::nullopt : json_to_int(value);
    if (!number) {
        return "";
    }
    // Out-of-range numbers are cut, not dropped: 130 gives "100%" and -5 gives "0%".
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
    const std::int64_t hours = seconds / 3600;
    const std::int64_t minutes = seconds % 3600 / 60;
    const std::int64_t rest = seconds % 60;
    char text[64];
    // Only the parts after the first are padded: 125 seconds give "2:05", 3725 give "1:02:05".
    if (hours != 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                      static_cast<long long>(minutes), static_cast<long long>(rest));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                      static_cast<long long>(rest));
    }
    return text;
}

bool is_finished_status(std::string_view status) {
    return status == "Sent" || status == "Failed" || status == "Canceled" ||
           status == CANCELED_BY_PEER_STATUS || status == "Declined" || status == "Received";
}

std::string progress_status(const json& payload) {
    const std::string step = json_text(payload, "step");
    if (step == "preparing" || step == "hashing") {
        return "Preparing";
    }
    if (step == "direct" || step == "streamed") {
        return "Streaming";
    }
    if (step == "encrypting") {
        return "Encrypting";
    }
    if (step == "resuming") {
        return "Resuming";
    }
    // Sends with the steps "uploaded", "sent" and "sent_direct" get this far, so the phase has to
    // tell a running upload from an ended one.
    if (json_text(payload, "direction") == "send") {
        return json_text(payload, "phase") == "done" ? "Sent" : "Uploading";
    }
    // value() works on objects only, hence the check; without a percent the status stays
    // "Downloading".
    const json percent = payload.is_object() ? payload.value("percent", json()) : json();
    return _safe_int(percent, 0) >= 100 ? "Verifying" : "Downloading";
}

}  // namespace maelstrand
