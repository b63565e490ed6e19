/*
 * Builds two client windows that share one pair code, and reads their transfers list back for
 * tests. The constructor fills in both windows' fields, starts a session for each, stores it in
 * the shared state under its mutex, and then waits until both windows report the encrypted session
 * and the other's name. The readers join two views of a transfer: the tree gives the order on
 * screen, the map app.transfers gives the data, and the id under Qt::UserRole in column 0 links
 * them.
 */
#include "client_gui/tests/support/paired_apps.h"

#include <QLineEdit>
#include <QTextEdit>
#include <QTreeWidget>

#include <stdexcept>

#include "core/crypto.h"
#include "state/local_files.h"

namespace maelstrand::gui::test {
namespace fs = std::filesystem;
namespace {

QTreeWidgetItem* item_of(const MaelstrandApp& app, const std::string& id) {
    for (int index = 0; index < app.transfer_tree->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = app.transfer_tree->topLevelItem(index);
        if (item->data(0, Qt::UserRole).toString().toStdString() == id)
            return item;
    }
    return nullptr;
}

}  // namespace

// The order comes from the tree and the name from the map, so of two transfers called a.txt the
// upper one wins.
std::string transfer_named(const MaelstrandApp& app, const std::string& filename) {
    // The list shows the newest transfer first.
    for (int index = 0; index < app.transfer_tree->topLevelItemCount(); ++index) {
        std::string id =
            app.transfer_tree->topLevelItem(index)->data(0, Qt::UserRole).toString().toStdString();
        if (transfer_row(app, id).filename == filename)
            return id;
    }
    return {};
}

// Returns a copy, so a caller may keep the row while the event loop goes on changing the map.
TransferRow transfer_row(const MaelstrandApp& app, const std::string& id) {
    auto found = app.transfers.find(id);
    return found == app.transfers.end() ? TransferRow{} : found->second;
}

QStringList transfer_texts(const MaelstrandApp& app, const std::string& id) {
    QStringList texts;
    if (QTreeWidgetItem* item = item_of(app, id)) {
        for (int column = 0; column < item->columnCount(); ++column)
            texts << item->text(column);
    }
    return texts;
}

void select_transfer(MaelstrandApp& app, const std::string& id) {
    QTreeWidgetItem* item = item_of(app, id);
    // Going on without a row would leave the earlier selection in place for the test's next step.
    if (!item)
        throw std::runtime_error("no transfer row " + id);
    app.transfer_tree->setCurrentItem(item);
}

std::string describe(const MaelstrandApp& app) {
    std::string text = "status \"" + app.status() + "\"; rows:";
    for (const auto& [id, row] : app.transfers) {
        // A transfer with no known percentage prints as -1%, which keeps it apart from a real 0%.
        text += " [" + row.filename + " " + row.direction + " " + row.status + " " +
                std::to_string(row.percent.value_or(-1)) + "%]";
    }
    return text + "\nchat:\n" + app.chat->toPlainText().toStdString();
}

PairedApps::PairedApps(const std::string& alice_relay_url, const std::string& bob_relay_url,
                       SessionOptions alice_options, SessionOptions bob_options)
    : alice_(std::make_unique<TestWindow>()), bob_(std::make_unique<TestWindow>()) {
    const PairCode code = generate_pair_code();
    const struct {
        TestWindow& window;
        const std::string& relay_url;
        const SessionOptions& options;
        const char* name;
    } sides[] = {{*alice_, alice_relay_url, alice_options, "Alice"},
                 {*bob_, bob_relay_url, bob_options, "Bob"}};
    for (const auto& side : sides) {
        MaelstrandApp& app = side.window.app();
        app.display_name_entry->setText(QString::fromStdString(side.name));
        app.save_dir_entry->setText(QString::fromStdString(path_to_utf8(downloads(side.window))));
        // No account service runs here: the update check meets a closed loopback port.
        app.api_url_entry->setText(QStringLiteral("http://127.0.0.1:9"));
        auto session = SecureSession::create(side.relay_url, code, side.name,
                                             app.events->sink_for(), "", "", side.options);
        session->start();
        // The guard ends with the loop pass, so the wait below runs without holding the mutex.
        std::lock_guard lock(app.shared->mutex);
        app.shared->session = session;
    }
    // Paired, and each side knows the other's capabilities (the intro names the peer).
    const bool paired = wait_until(
        [&] {
            return alice_->app().status() == "Encrypted session active" &&
                   bob_->app().status() == "Encrypted session active" &&
                   alice_->app().peer_name == "Bob" && bob_->app().peer_name == "Alice";
        },
        std::chrono::seconds(60));
    // Throwing here still destroys bob_, alice_ and home_, in that order.
    if (!paired)
        throw std::runtime_error("the two windows did not pair in time");
}

// The windows are told apart by address: one that is not Alice's gets Bob's folder. The
// constructor calls this, so alice_ must be set by then.
fs::path PairedApps::downloads(TestWindow& window) const {
    return home_.path() / (&window == alice_.get() ? "alice-downloads" : "bob-downloads");
}

}  // namespace maelstrand::gui::test
