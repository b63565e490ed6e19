#include "cli/transfer_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "core/text_util.h"

namespace maelstrand::cli {
namespace {

constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;

json member(const json& payload, std::string_view key) {
    if (!payload.is_object())
        return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? json(nullptr) : *it;
}

// A member that is present counts as given, as the desktop client's row update reads them.
std::optional<json> given(const json& payload, std::string_view key) {
    if (!payload.is_object() || !payload.contains(key))
        return std::nullopt;
    return member(payload, key);
}

std::string direction_of(const json& payload) {
    return json_text(payload, "direction") == "send" ? "Send" : "Receive";
}

std::string two_digits(std::int64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

}  // namespace

std::string _format_bytes(std::int64_t size) {
    static constexpr std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(size);
    for (std::size_t unit = 0;; ++unit) {
        if (value < 1024 || unit + 1 == units.size()) {
            if (unit == 0)
                return std::to_string(static_cast<std::int64_t>(std::trunc(value))) + " B";
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
            return text;
        }
        value /= 1024;
    }
}

std::string _format_percent(const json& value) {
    auto number = value.is_boolean() ? std::nullopt : json_to_int(value);
    if (!number)
        return "";
    return std::to_string(std::clamp<std::int64_t>(*number, 0, 100)) + "%";
}

std::string _format_speed(const json& value) {
    std::int64_t rate = _safe_int(value, 0);
    return rate <= 0 ? "" : _format_bytes(rate) + "/s";
}

std::string _format_eta(const json& value) {
    std::int64_t seconds = _safe_int(value, 0);
    if (seconds <= 0)
        return "";
    std::int64_t hours = seconds / SECONDS_PER_HOUR;
    std::int64_t minutes = seconds % SECONDS_PER_HOUR / SECONDS_PER_MINUTE;
    std::int64_t rest = seconds % SECONDS_PER_MINUTE;
    if (hours)
        return std::to_string(hours) + ":" + two_digits(minutes) + ":" + two_digits(rest);
    return std::to_string(minutes) + ":" + two_digits(rest);
}

bool is_finished_status(std::string_view status) {
    return status == "Sent" || status == "Failed" || status == "Canceled" || status == "Declined" ||
           status == "Received";
}

std::string progress_status(const json& payload) {
    const std::string step = json_text(payload, "step");
    if (step == "preparing" || step == "hashing")
        return "Preparing";
    if (step == "direct" || step == "streamed")
        return "Streaming";
    if (step == "encrypting")
        return "Encrypting";
    if (step == "resuming")
        return "Resuming";
    if (json_text(payload, "direction") == "send")
        return json_text(payload, "phase") == "done" ? "Sent" : "Uploading";
    return _safe_int(member(payload, "percent"), 0) >= 100 ? "Verifying" : "Downloading";
}

std::string row_text(const TransferRow& row) {
    std::string text = row.direction + " " + (row.filename.empty() ? "File" : row.filename);
    auto add = [&](const std::string& column, const char* label = "") {
        if (!column.empty())
            text += std::string("  ") + label + column;
    };
    add(row.status);
    add(_format_percent(row.percent));
    add(_format_bytes(row.size));
    add(_format_speed(row.rate_bps));
    add(_format_eta(row.eta_seconds), "ETA ");
    return text;
}

std::optional<TransferRow> TransferTable::upsert(const std::string& id, const Change& change) {
    if (id.empty())
        return std::nullopt;
    TransferRow& row = rows_[id];
    auto replace_text = [](std::string& field, const std::optional<std::string>& value) {
        if (value && !value->empty())
            field = *value;
    };
    auto replace_number = [](std::int64_t& field, const std::optional<json>& value) {
        if (value && *value != json(""))
            field = _safe_int(*value, 0);
    };
    replace_text(row.filename, change.filename);
    replace_text(row.direction, change.direction);
    replace_text(row.status, change.status);
    replace_text(row.path, change.path);
    if (change.percent) {
        auto percent = json_to_int(*change.percent);
        if (percent)
            row.percent = std::clamp<std::int64_t>(*percent, 0, 100);
    }
    replace_number(row.size, change.size);
    replace_number(row.rate_bps, change.rate_bps);
    replace_number(row.eta_seconds, change.eta_seconds);
    if (row.finished()) {
        row.rate_bps = 0;
        row.eta_seconds = 0;
    }
    return row;
}

std::optional<TransferRow> TransferTable::apply_progress(const json& payload) {
    Change change;
    change.filename = json_text(payload, "filename");
    change.direction = direction_of(payload);
    change.status = progress_status(payload);
    change.percent = _safe_int(member(payload, "percent"), 0);
    change.size = given(payload, "size");
    change.rate_bps = given(payload, "rate_bps");
    change.eta_seconds = given(payload, "eta_seconds");
    return upsert(json_text(payload, "id"), change);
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
