#include "client_gui/tests/support/paired_apps.h"

#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <stdexcept>

#include "core/crypto.h"
#include "state/local_files.h"

namespace maelstrand::test {
namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

GuiClient::GuiClient(const std::string& name, const fs::path& folder) : download_folder(folder) {
    fs::create_directories(download_folder);
    root = gui::_create_root();
    app = std::make_unique<gui::MaelstrandApp>(root.get(), gui::AppServices{desktop, dialogs});
    app->display_name_entry->setText(QString::fromStdString(name));
    app->save_dir_entry->setText(QString::fromStdString(path_to_utf8(download_folder)));
    // No account service runs here: the update check meets a closed loopback port.
    app->api_url_entry->setText(QStringLiteral("http://127.0.0.1:9"));
    // Shown, so that layout and geometry are those a user meets (drops hit what they hit).
    root->show();
}

GuiClient::~GuiClient() {
    app.reset();
    root.reset();
}

std::string GuiClient::transfer_named(const std::string& filename) const {
    // The list shows the newest transfer first.
    for (int index = 0; index < app->transfer_tree->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = app->transfer_tree->topLevelItem(index);
        std::string id = item->data(0, Qt::UserRole).toString().toStdString();
        if (row(id).filename == filename)
            return id;
    }
    return {};
}

std::string GuiClient::describe() const {
    std::string text = "status \"" + app->status() + "\"; rows:";
    for (const auto& [id, row] : app->transfers) {
        text += " [" + row.filename + " " + row.direction + " " + row.status + " " +
                std::to_string(row.percent.value_or(-1)) + "%]";
    }
    return text + "\nchat:\n" + app->chat->toPlainText().toStdString();
}

gui::TransferRow GuiClient::row(const std::string& id) const {
    auto found = app->transfers.find(id);
    return found == app->transfers.end() ? gui::TransferRow{} : found->second;
}

QStringList GuiClient::row_texts(const std::string& id) const {
    for (int index = 0; index < app->transfer_tree->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = app->transfer_tree->topLevelItem(index);
        if (item->data(0, Qt::UserRole).toString().toStdString() != id)
            continue;
        QStringList texts;
        for (int column = 0; column < item->columnCount(); ++column)
            texts << item->text(column);
        return texts;
    }
    return {};
}

void GuiClient::select(const std::string& id) {
    for (int index = 0; index < app->transfer_tree->topLevelItemCount(); ++index) {
        QTreeWidgetItem* item = app->transfer_tree->topLevelItem(index);
        if (item->data(0, Qt::UserRole).toString().toStdString() == id) {
            app->transfer_tree->setCurrentItem(item);
            return;
        }
    }
    throw std::runtime_error("no transfer row " + id);
}

PairedApps::PairedApps(const std::string& alice_relay_url, const std::string& bob_relay_url,
                       SessionOptions alice_options, SessionOptions bob_options)
    : appdata_("APPDATA", path_to_utf8(dir_.path() / "appdata")) {
    alice_ = std::make_unique<GuiClient>("Alice", dir_ / "alice-downloads");
    bob_ = std::make_unique<GuiClient>("Bob", dir_ / "bob-downloads");
    const PairCode code = generate_pair_code();
    const struct {
        GuiClient& client;
        const std::string& relay_url;
        const SessionOptions& options;
        const char* name;
    } sides[] = {{*alice_, alice_relay_url, alice_options, "Alice"},
                 {*bob_, bob_relay_url, bob_options, "Bob"}};
    for (const auto& side : sides) {
        auto session =
            SecureSession::create(side.relay_url, code, side.name,
                                  side.client.app->events->sink_for(), "", "", side.options);
        sessions_.push_back(session);
        session->start();
        std::lock_guard lock(side.client.app->shared->mutex);
        side.client.app->shared->session = session;
    }
    // Paired, and each side knows the other's capabilities (the intro names the peer).
    const bool paired = wait_until(
        [&] {
            return alice_->app->status() == "Encrypted session active" &&
                   bob_->app->status() == "Encrypted session active" &&
                   alice_->app->peer_name == "Bob" && bob_->app->peer_name == "Alice";
        },
        std::chrono::seconds(60));
    if (!paired)
        throw std::runtime_error("the two windows did not pair in time");
}

PairedApps::~PairedApps() {
    for (const auto& session : sessions_)
        session->stop();
    for (const auto& session : sessions_)
        session->wait_for_threads(30);
    bob_.reset();
    alice_.reset();
}

}  // namespace maelstrand::test
