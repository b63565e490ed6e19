// The transfers list: its rows, the reactions to transfer events and the four buttons.
#include "client_gui/transfers.h"

#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <system_error>

#include "client_gui/app.h"
#include "state/local_files.h"

namespace maelstrand::gui {
namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Present, and neither null nor the empty text.
const json* given(const std::optional<json>& value) {
    // The pointer returned points into the caller's optional, so it is valid only as long as that
    // update lives.
    if (!value || value->is_null() ||
        (value->is_string() && value->get_ref<const std::string&>().empty()))
        return nullptr;
    return &*value;
}

// Keeps a missing key apart from a present one. An absent value leaves the row's field untouched
// when the update is applied. The key is tested first because indexing a const object with a
// missing key is not allowed.
std::optional<json> member_or_absent(const json& payload, const char* key) {
    if (!payload.is_object() || !payload.contains(key))
        return std::nullopt;
    return payload[key];
}

json number_or_null(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json();
}

// A row's texts are repainted at most this often while only its numbers change; a new status
// shows at once.
constexpr int REPAINT_INTERVAL_MS = 250;

}  // namespace

// ---- Rows without widgets ----

void apply_transfer_update(TransferRow& row, const TransferUpdate& update) {
    if (!update.filename.empty())
        row.filename = update.filename;
    if (!update.direction.empty())
        row.direction = update.direction;
    if (!update.status.empty())
        row.status = update.status;
    if (!update.path.empty())
        row.path = update.path;
    if (!update.detail.empty())
        row.detail = update.detail;
    if (const json* percent = given(update.percent))
        row.percent = std::clamp<std::int64_t>(_safe_int(*percent, 0), 0, 100);
    if (const json* size = given(update.size))
        row.size = _safe_int(*size, 0);
    if (const json* rate = given(update.rate_bps))
        row.rate_bps = _safe_int(*rate, 0);
    if (const json* eta = given(update.eta_seconds))
        row.eta_seconds = _safe_int(*eta, 0);
    // Tested on the merged status and after the numbers are stored, so a final event that still
    // carries a speed or time left cannot leave them on the row.
    if (is_finished_status(row.status)) {
        row.rate_bps = 0;
        row.eta_seconds = 0;
    }
}

std::array<std::string, TRANSFER_COLUMN_COUNT> transfer_row_texts(const TransferRow& row) {
    return {row.filename.empty() ? std::string("File") : row.filename,
            row.direction,
            row.status,
            MaelstrandApp::_format_percent(number_or_null(row.percent)),
            MaelstrandApp::_format_bytes(row.size.value_or(0)),
            MaelstrandApp::_format_speed(number_or_null(row.rate_bps)),
            MaelstrandApp::_format_eta(number_or_null(row.eta_seconds))};
}

std::string display_direction(const json& payload) {
    return json_text(payload, "direction") == "send" ? SEND_DIRECTION : RECEIVE_DIRECTION;
}

// Lets a pending cancel win over late progress: with "Canceling" on the row, an event that means
// "Downloading" changes nothing, while "Canceled" or "Received" goes through and ends the row.
std::string transfer_status_for_progress(const json& payload, const TransferRow& current) {
    std::string status = progress_status(payload);
    // The cancel request is on its way; the worker's own final event ends the row.
    if (current.status == "Canceling" && !is_finished_status(status))
        return current.status;
    return status;
}

// ---- The list ----

void MaelstrandApp::_upsert_transfer(const std::string& transfer_id, const TransferUpdate& update) {
    // Without this test the lookup below would create a row under the empty id.
    if (transfer_id.empty())
        return;
    // Creates the row when the id is new, so events and buttons need no separate step to add one.
    TransferRow& row = transfers[transfer_id];
    // Copied before the update is applied, because `row` refers to the stored record and would
    // show only the new status afterwards.
    const std::string status_before = row.status;
    apply_transfer_update(row, update);

    auto item = transfer_items_.find(transfer_id);
    if (item == transfer_items_.end()) {
        auto* added = new QTreeWidgetItem();
        // The id travels with the item, and the selection is mapped back to its transfer through
        // it. It is set before the insertion so that whoever listens for new rows can already read
        // it.
        added->setData(0, Qt::UserRole, qtext(transfer_id));
        // Index 0 puts the newest transfer at the top.
        transfer_tree->insertTopLevelItem(0, added);
        // Has to come before the painting, which finds the item through this map and returns
        // without doing anything when it is not there.
        transfer_items_[transfer_id] = added;
        _paint_transfer_row(transfer_id);
    } else if (row.status != status_before) {
        _paint_transfer_row(transfer_id);
    } else {
        // Progress alone: a fast transfer sends several events a second, and a large list
        // repainted for each of them would keep the window busy.
        transfer_dirty_.insert(transfer_id);
        // Made on first need and owned by the window through its parent.
        if (!transfer_repaint_timer_) {
            transfer_repaint_timer_ = new QTimer(this);
            transfer_repaint_timer_->setSingleShot(true);
            transfer_repaint_timer_->setInterval(REPAINT_INTERVAL_MS);
            connect(transfer_repaint_timer_, &QTimer::timeout, this,
                    [this] { _paint_pending_transfer_rows(); });
        }
        // A running timer is left alone. Restarting it for each event would put the repaint off
        // for as long as events keep coming faster than the interval. Events at 0, 100 and 200 ms
        // thus share one repaint at about 250 ms, which shows the latest numbers.
        if (!transfer_repaint_timer_->isActive())
            transfer_repaint_timer_->start();
    }
}

void MaelstrandApp::_paint_transfer_row(const std::string& transfer_id) {
    // Whatever was waiting for this row is painted now, so the timer need not paint it again.
    transfer_dirty_.erase(transfer_id);
    auto item = transfer_items_.find(transfer_id);
    auto row = transfers.find(transfer_id);
    if (item == transfer_items_.end() || row == transfers.end())
        return;
    const auto texts = transfer_row_texts(row->second);
    for (int column = 0; column < TRANSFER_COLUMN_COUNT; ++column) {
        const QString text = qtext(texts[static_cast<std::size_t>(column)]);
        // Only cells whose text differs are written, so a progress event leaves the file name and
        // direction cells alone.
        if (item->second->text(column) != text)
            item->second->setText(column, text);
    }
    // The detail, such as the reason of a failure, has no column of its own and appears as the
    // tooltip of the status cell.
    item->second->setToolTip(STATUS_COLUMN, qtext(row->second.detail));
}

void MaelstrandApp::_paint_pending_transfer_rows() {
    // Works on a copy because painting a row erases its id from the set, which would invalidate
    // the iterator of a loop over the set itself.
    const auto pending = transfer_dirty_;
    for (const auto& transfer_id : pending)
        _paint_transfer_row(transfer_id);
}

void MaelstrandApp::_update_transfer_progress(const json& payload) {
    const std::string transfer_id = json_text(payload, "id");
    if (transfer_id.empty())
        return;
    // Read before the row is written: the new status depends on the one the row has now. An
    // unknown id is judged against an empty row.
    auto current = transfers.find(transfer_id);
    const std::string status = transfer_status_for_progress(
        payload, current == transfers.end() ? TransferRow{} : current->second);
    // Percent is given in every case, as 0 when the payload has none. Size, speed and time left
    // are passed on as absent instead and then keep the row's values.
    _upsert_transfer(transfer_id, {.filename = json_text(payload, "filename"),
                                   .direction = display_direction(payload),
                                   .status = status,
                                   .percent = _safe_int(
                                       member_or_absent(payload, "percent").value_or(json()), 0),
                                   .size = member_or_absent(payload, "size"),
                                   .rate_bps = member_or_absent(payload, "rate_bps"),
                                   .eta_seconds = member_or_absent(payload, "eta_seconds")});
}

// Percent is not part of this update, so the row keeps showing how far the transfer got. The
// event's text becomes the row's detail.
void MaelstrandApp::_mark_transfer_failed(const json& payload) {
    const std::string transfer_id = json_text(payload, "id");
    if (transfer_id.empty())
        return;
    const std::string direction = display_direction(payload);
    _upsert_transfer(transfer_id, {.filename = json_text(payload, "filename"),
                                   .direction = direction,
                                   .status = "Failed",
                                   .size = member_or_absent(payload, "size"),
                                   .detail = json_text(payload, "text")});
    // A sender that takes receipts learnt of the failure and took its chunks off the relay;
    // only a new send of the file goes on from the partial file.
    auto running = session();
    if (auto offer = transfer_offers.find(transfer_id);
        direction == RECEIVE_DIRECTION && offer != transfer_offers.end()) {
        // Copied before the offer may be erased below. This entry is what Clear Done later uses to
        // discard the partial file, whether or not the offer itself survives.
        partial_offers[transfer_id] = offer->second;
        // Without a session, or with a peer that lacks this capability, the offer stays and the
        // retry button can start the download again.
        if (running && running->peer_capabilities().count(RECEIPT_CAPABILITY))
            transfer_offers.erase(offer);
    }
}

// Gives an empty id when nothing is selected; the button handlers treat that like an unknown row
// and ask for a selection.
std::string MaelstrandApp::_selected_transfer_id() const {
    const auto selected = transfer_tree->selectedItems();
    if (selected.isEmpty())
        return {};
    return selected.first()->data(0, Qt::UserRole).toString().toStdString();
}

// ---- Buttons ----

void MaelstrandApp::_open_selected_transfer() {
    const std::string transfer_id = _selected_transfer_id();
    const QString title = QStringLiteral("Show file");
    auto row = transfers.find(transfer_id);
    if (transfer_id.empty() || row == transfers.end()) {
        dialogs->information(root, title, QStringLiteral("Select a received transfer first."));
        return;
    }
    if (!row->second.path.empty()) {
        const auto path = std::filesystem::u8path(row->second.path);
        // With an error code the existence test does not throw; a path that cannot be examined
        // counts as missing and falls through.
        std::error_code error;
        if (std::filesystem::exists(path, error)) {
            _show_in_file_manager(path);
            return;
        }
    }
    if (row->second.direction == RECEIVE_DIRECTION) {
        _open_download_folder();
        return;
    }
    dialogs->information(root, title,
                         QStringLiteral("That transfer does not have a local received file."));
}

void MaelstrandApp::_open_transfer_from_event(QTreeWidgetItem* item) {
    if (!item)
        return;
    // The handler below reads the selection and not the item, so the item has to be made current
    // first.
    transfer_tree->setCurrentItem(item);
    _open_selected_transfer();
}

// Only asks for the cancel and marks the row. The final status comes with a later event, and until
// then the row holds "Canceling" against further progress.
void MaelstrandApp::_cancel_selected_transfer() {
    const std::string transfer_id = _selected_transfer_id();
    const QString title = QStringLiteral("Cancel transfer");
    auto row = transfers.find(transfer_id);
    if (transfer_id.empty() || row == transfers.end()) {
        dialogs->information(root, title, QStringLiteral("Select an active transfer first."));
        return;
    }
    if (is_finished_status(row->second.status)) {
        dialogs->information(root, title, QStringLiteral("That transfer is already finished."));
        return;
    }
    if (auto running = session())
        running->cancel_transfer(transfer_id);
    // Speed and time left are cleared by hand because "Canceling" is not a final status, for which
    // the update would do it.
    _upsert_transfer(transfer_id, {.status = "Canceling", .rate_bps = 0, .eta_seconds = 0});
    progress->setText(QStringLiteral("Canceling selected transfer."));
}

// The two directions retry differently: a send starts over as a new transfer with a new id, a
// receive downloads again under the same id from the offer kept for it.
void MaelstrandApp::_retry_selected_transfer() {
    const std::string transfer_id = _selected_transfer_id();
    const QString title = QStringLiteral("Retry transfer");
    auto row = transfers.find(transfer_id);
    if (transfer_id.empty() || row == transfers.end()) {
        dialogs->information(root, title, QStringLiteral("Select a received transfer first."));
        return;
    }
    const std::string& status = row->second.status;
    if (row->second.direction == SEND_DIRECTION) {
        // A send is made again from its file, as a new transfer that takes the old row's place.
        if (row->second.source_path.empty()) {
            dialogs->information(root, title,
                                 QStringLiteral("Only incoming file transfers can be retried."));
            return;
        }
        if (status != "Failed" && status != "Canceled" && status != CANCELED_BY_PEER_STATUS) {
            dialogs->information(root, title,
                                 QStringLiteral("That transfer is not ready to retry."));
            return;
        }
        auto running = session();
        if (!running) {
            dialogs->information(root, title,
                                 QStringLiteral("The original file is no longer available."));
            return;
        }
        progress->setText(QStringLiteral("Retrying selected transfer."));
        // The old row goes only once the new send has an id. If the send could not start, the row
        // stays with its source path and can be retried again. The path is also read from that
        // row, so it cannot be removed earlier.
        if (!_send_file(row->second.source_path).empty())
            _remove_transfer(transfer_id);
        return;
    }
    // "Offered" and "Declined" are accepted too, so this button can also start a download that
    // never ran.
    if (status != "Offered" && status != "Declined" && status != "Failed" && status != "Canceled") {
        dialogs->information(root, title, QStringLiteral("That transfer is not ready to retry."));
        return;
    }
    // A row may have the right status and still no offer, for example after a failure with a peer
    // that has the receipt capability, where the offer was dropped.
    auto offer = transfer_offers.find(transfer_id);
    if (offer == transfer_offers.end() || !session()) {
        dialogs->information(root, title,
                             QStringLiteral("The original file offer is no longer available."));
        return;
    }
    progress->setText(QStringLiteral("Retrying selected transfer."));
    _start_download(transfer_id, offer->second);
}

void MaelstrandApp::_clear_completed_transfers() {
    // Ids are collected first because removing a transfer erases it from the map this loop walks.
    std::vector<std::string> finished;
    for (const auto& [transfer_id, row] : transfers) {
        if (is_finished_status(row.status))
            finished.push_back(transfer_id);
    }
    auto running = session();
    for (const auto& transfer_id : finished) {
        transfer_offers.erase(transfer_id);
        // A cleared download can no longer be retried, so nothing it kept is wanted.
        if (auto kept = partial_offers.find(transfer_id); kept != partial_offers.end()) {
            // Discarding needs a session. The entry is forgotten either way, after its offer has
            // been used here.
            if (running)
                running->discard_partial(kept->second, _download_folder());
            partial_offers.erase(kept);
        }
        _remove_transfer(transfer_id);
    }
}

// The record, the pending repaint and the list item are dropped together, so no later repaint
// looks for a row that is gone. Offers are not touched here; Clear Done erases them itself.
void MaelstrandApp::_remove_transfer(const std::string& transfer_id) {
    transfers.erase(transfer_id);
    transfer_dirty_.erase(transfer_id);
    if (auto item = transfer_items_.find(transfer_id); item != transfer_items_.end()) {
        // Deleting the item also takes it out of the tree. The map entry has to go right after,
        // since its pointer no longer leads to an item.
        delete item->second;
        transfer_items_.erase(item);
    }
}

// ---- Column texts ----

std::string MaelstrandApp::_format_bytes(const json& size) {
    // A size that is missing or unreadable counts as 0 and shows "0 B". The qualified name is
    // needed here and in the three functions below: unqualified, each would find the member itself
    // and call it without end.
    return maelstrand::_format_bytes(_safe_int(size, 0));
}

std::string MaelstrandApp::_format_percent(const json& value) {
    return maelstrand::_format_percent(value);
}

std::string MaelstrandApp::_format_speed(const json& value) {
    return maelstrand::_format_speed(value);
}

std::string MaelstrandApp::_format_eta(const json& value) {
    return maelstrand::_format_eta(value);
}

}  // namespace maelstrand::gui
