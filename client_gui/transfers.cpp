// The transfers list.
#include "client_gui/transfers.h"

#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client_gui/app.h"
#include "core/text_util.h"

namespace maelstrand::gui {

bool is_finished_status(const std::string& status) {
    return status == "Sent" || status == "Failed" || status == "Canceled" || status == "Declined" ||
           status == "Received";
}

void MaelstrandApp::_upsert_transfer(const std::string& transfer_id, const TransferUpdate& update) {
    if (transfer_id.empty())
        return;
    TransferRow& row = transfers[transfer_id];
    if (!update.filename.empty())
        row.filename = update.filename;
    if (!update.direction.empty())
        row.direction = update.direction;
    if (!update.status.empty())
        row.status = update.status;
    if (!update.path.empty())
        row.path = update.path;
    if (update.percent)
        row.percent = std::clamp<std::int64_t>(_safe_int(*update.percent), 0, 100);
    auto take = [](const std::optional<json>& value, std::optional<std::int64_t>& field) {
        if (value && *value != json(""))
            field = _safe_int(*value);
    };
    take(update.size, row.size);
    take(update.rate_bps, row.rate_bps);
    take(update.eta_seconds, row.eta_seconds);
    if (is_finished_status(row.status)) {
        row.rate_bps = 0;
        row.eta_seconds = 0;
    }
    QStringList texts = {
        QString::fromStdString(row.filename.empty() ? "File" : row.filename),
        QString::fromStdString(row.direction),
        QString::fromStdString(row.status),
        QString::fromStdString(row.percent ? _format_percent(*row.percent) : ""),
        QString::fromStdString(_format_bytes(row.size.value_or(0))),
        QString::fromStdString(_format_speed(row.rate_bps ? json(*row.rate_bps) : json())),
        QString::fromStdString(_format_eta(row.eta_seconds ? json(*row.eta_seconds) : json()))};
    QString id = QString::fromStdString(transfer_id);
    for (int index = 0; index < transfer_tree->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = transfer_tree->topLevelItem(index);
        if (item->data(0, Qt::UserRole).toString() == id) {
            for (int column = 0; column < texts.size(); ++column)
                item->setText(column, texts[column]);
            return;
        }
    }
    auto* item = new QTreeWidgetItem(texts);
    item->setData(0, Qt::UserRole, id);
    transfer_tree->insertTopLevelItem(0, item);
}

void MaelstrandApp::_update_transfer_progress(const json& payload) {
    std::string direction = json_text(payload, "direction") == "send" ? "Send" : "Receive";
    std::int64_t percent = _safe_int(payload.value("percent", json()), 0);
    std::string text = ascii_lower(json_text(payload, "text"));
    auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
    std::string status = has("preparing")                                     ? "Preparing"
                         : has("streaming") || has("streamed")                ? "Streaming"
                         : has("encrypting")                                  ? "Encrypting"
                         : has("resuming")                                    ? "Resuming"
                         : direction == "Send" && text.rfind("sent ", 0) == 0 ? "Sent"
                         : direction == "Send"                                ? "Uploading"
                         : percent >= 100                                     ? "Verifying"
                                                                              : "Downloading";
    auto member = [&](const char* key) -> std::optional<json> {
        if (!payload.contains(key))
            return std::nullopt;
        return payload[key];
    };
    _upsert_transfer(json_text(payload, "id"), {.filename = json_text(payload, "filename"),
                                                .direction = direction,
                                                .status = status,
                                                .percent = percent,
                                                .size = member("size"),
                                                .rate_bps = member("rate_bps"),
                                                .eta_seconds = member("eta_seconds")});
}

void MaelstrandApp::_mark_transfer_failed(const json& payload) {
    std::string id = json_text(payload, "id");
    if (id.empty())
        return;
    _upsert_transfer(
        id,
        {.filename = json_text(payload, "filename"),
         .direction = json_text(payload, "direction") == "send" ? "Send" : "Receive",
         .status = "Failed",
         .size = payload.contains("size") ? std::optional<json>(payload["size"]) : std::nullopt});
}

std::string MaelstrandApp::_selected_transfer_id() const {
    QTreeWidgetItem* item = transfer_tree->currentItem();
    if (!item || !item->isSelected())
        return {};
    return item->data(0, Qt::UserRole).toString().toStdString();
}

void MaelstrandApp::_open_selected_transfer() {}
void MaelstrandApp::_open_transfer_from_event(QTreeWidgetItem*) {}
void MaelstrandApp::_cancel_selected_transfer() {}
void MaelstrandApp::_retry_selected_transfer() {}
void MaelstrandApp::_clear_completed_transfers() {}

std::string MaelstrandApp::_format_bytes(const json& size) {
    double value = static_cast<double>(_safe_int(size, 0));
    if (value < 0)
        return std::to_string(_safe_int(size, 0)) + " B";
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    for (int unit = 0; unit < 5; ++unit) {
        if (value < 1024 || unit == 4) {
            if (unit == 0)
                return std::to_string(static_cast<std::int64_t>(value)) + " B";
            char text[64];
            std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
            return text;
        }
        value /= 1024;
    }
    return {};
}

std::string MaelstrandApp::_format_percent(const json& value) {
    auto read = json_to_int(value);
    if (!read)
        return {};
    return std::to_string(std::clamp<std::int64_t>(*read, 0, 100)) + "%";
}

std::string MaelstrandApp::_format_speed(const json& value) {
    std::int64_t rate = _safe_int(value, 0);
    return rate <= 0 ? std::string() : _format_bytes(rate) + "/s";
}

std::string MaelstrandApp::_format_eta(const json& value) {
    std::int64_t seconds = _safe_int(value, 0);
    if (seconds <= 0)
        return {};
    char text[64];
    if (seconds >= 3600) {
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    }
    return text;
}

}  // namespace maelstrand::gui
