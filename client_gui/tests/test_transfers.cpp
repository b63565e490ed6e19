// Files between two windows through the real relay: drops, the transfers list on both sides and
// its buttons, and what the desktop is asked to show.
#include <QAbstractItemModel>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>

#include "client_gui/tests/support/paired_apps.h"
#include "state/local_files.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/transfer_runs.h"

using namespace maelstrand;
using namespace maelstrand::gui;
using namespace maelstrand::gui::test;
using maelstrand::test::FaultProxy;
using maelstrand::test::file_sha256;
using maelstrand::test::make_file;
using maelstrand::test::MiB;
using maelstrand::test::relay_only_options;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto TRANSFER_WAIT = 120s;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Every status a row shows, in order, as the list paints them.
class StatusTrail {
  public:
    explicit StatusTrail(QTreeWidget* tree) {
        QObject::connect(tree->model(), &QAbstractItemModel::dataChanged, tree,
                         [this, tree](const QModelIndex& from, const QModelIndex& to) {
                             for (int row = from.row(); row <= to.row(); ++row)
                                 record(tree->topLevelItem(row));
                         });
        QObject::connect(tree->model(), &QAbstractItemModel::rowsInserted, tree,
                         [this, tree](const QModelIndex&, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 record(tree->topLevelItem(row));
                         });
    }
    QStringList of(const std::string& id) const { return trails_.value(qtext(id)); }

  private:
    void record(QTreeWidgetItem* item) {
        if (!item)
            return;
        QStringList& trail = trails_[item->data(0, Qt::UserRole).toString()];
        const QString status = item->text(gui::STATUS_COLUMN);
        if (!status.isEmpty() && (trail.isEmpty() || trail.back() != status))
            trail << status;
    }
    QHash<QString, QStringList> trails_;
};

// A drag entering `target` at its centre and, when accepted, the drop: what a user's drop from
// the file manager delivers. Returns whether the target took the drag.
bool drop_on(QWidget* target, QMimeData& data) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// The text of the last dialog the window showed.
QString last_dialog(TestWindow& window) {
    const auto& calls = window.dialogs().calls;
    return calls.empty() ? QString() : QString::fromStdString(calls.back().text);
}

// The paths the window handed to the desktop, "open" or "show".
std::vector<fs::path> desktop_calls(TestWindow& window, const std::string& kind) {
    std::vector<fs::path> paths;
    for (const auto& call : window.desktop().calls) {
        if (call.kind == kind)
            paths.push_back(call.path);
    }
    return paths;
}

}  // namespace

// Waits for `done`; on time-out the test fails with both windows' state.
#define WAIT_FOR(pair, done)                                                                    \
    QVERIFY2(                                                                                   \
        wait_until([&] { return (done); }, TRANSFER_WAIT),                                      \
        ("Alice: " + describe((pair).alice().app()) + "\nBob: " + describe((pair).bob().app())) \
            .c_str())

class TransfersTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void init() { faults_.clear(); }
    void cleanup() { faults_.clear(); }
    void dropped_files_travel_both_ways_of_dropping();
    void cancel_retry_and_clear_done();
    void a_failed_send_is_retried_from_its_file();

  private:
    // Waits until both sides show the final statuses of one file and checks what they hold.
    void expect_delivered(PairedApps& pair, const fs::path& source, const std::string& sent_id);

    std::optional<RelayProcess> relay_;
    ChunkFaults faults_;
    std::optional<FaultProxy> proxy_;  // in front of the relay, for both windows
    std::optional<TempDir> files_;
};

void TransfersTest::initTestCase() {
    relay_.emplace();
    proxy_.emplace(relay_->url(), faults_.rule());
    files_.emplace();
}

void TransfersTest::expect_delivered(PairedApps& pair, const fs::path& source,
                                     const std::string& sent_id) {
    const std::string name = source.filename().string();
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    WAIT_FOR(pair, transfer_status(pair.alice().app(), sent_id) == "Sent");
    std::string received_id;
    WAIT_FOR(pair, (received_id = transfer_named(pair.bob().app(), name),
                    transfer_status(pair.bob().app(), received_id) == "Received"));
    // Both sides name the same transfer and believe the same size.
    QCOMPARE(received_id, sent_id);
    for (TestWindow* side : {&pair.alice(), &pair.bob()}) {
        const gui::TransferRow row = transfer_row(side->app(), sent_id);
        QCOMPARE(row.size, std::optional<std::int64_t>(size));
        QCOMPARE(row.percent, std::optional<std::int64_t>(100));
        const QStringList texts = transfer_texts(side->app(), sent_id);
        QCOMPARE(texts.value(gui::SIZE_COLUMN), qtext(gui::MaelstrandApp::_format_bytes(size)));
        QCOMPARE(texts.value(gui::SPEED_COLUMN), QString());
        QCOMPARE(texts.value(gui::ETA_COLUMN), QString());
    }
    const fs::path saved = fs::u8path(transfer_row(pair.bob().app(), sent_id).path);
    QCOMPARE(saved.parent_path(), pair.downloads(pair.bob()));
    QCOMPARE(file_sha256(saved), file_sha256(source));
}

void TransfersTest::dropped_files_travel_both_ways_of_dropping() {
    PairedApps pair(proxy_->url(), proxy_->url());
    TestWindow& alice = pair.alice();
    StatusTrail alice_trail(alice.app().transfer_tree);
    StatusTrail bob_trail(pair.bob().app().transfer_tree);

    // From a file manager: file URLs, one with a blank in its name.
    const fs::path first = files_->path() / "first report.bin";
    make_file(first, 3 * MiB + 17, 1);
    QMimeData urls;
    urls.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(first)))});
    QVERIFY(drop_on(alice.app().chat->viewport(), urls));
    const std::string first_id = transfer_named(alice.app(), "first report.bin");
    QVERIFY(!first_id.empty());  // the row is there before any event came
    QVERIFY(alice.chat_text().find("Sending first report.bin (3.0 MB)") != std::string::npos);
    expect_delivered(pair, first, first_id);
    QCOMPARE(alice_trail.of(first_id).front(), QString("Preparing"));
    QCOMPARE(alice_trail.of(first_id).back(), QString("Sent"));
    const QStringList received_trail = bob_trail.of(first_id);
    QCOMPARE(received_trail.mid(0, 2), QStringList({"Offered", "Queued"}));
    QCOMPARE(received_trail.back(), QString("Received"));
    for (const QString& status : received_trail) {
        QVERIFY2(
            QStringList({"Offered", "Queued", "Downloading", "Streaming", "Verifying", "Received"})
                .contains(status),
            qPrintable(received_trail.join(" > ")));
    }

    // From a program that hands over the toolkit's list text only, on the composer this time.
    const fs::path second = files_->path() / "second {copy}.txt";
    make_file(second, 4000, 2);
    QMimeData text;
    text.setText(qtext("{" + path_to_utf8(second) + "}"));
    QVERIFY(drop_on(alice.app().message_input->viewport(), text));
    const std::string second_id = transfer_named(alice.app(), "second {copy}.txt");
    QVERIFY(!second_id.empty());
    expect_delivered(pair, second, second_id);
    // The newest transfer is first in the list.
    QCOMPARE(alice.app().transfer_tree->topLevelItem(0)->data(0, Qt::UserRole).toString(),
             qtext(second_id));

    // The sidebar takes no drop, not even on a widget that takes text.
    QMimeData refused;
    refused.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(first)))});
    QVERIFY(!drop_on(alice.app().contact_tree->viewport(), refused));
    QVERIFY(!drop_on(alice.app().save_dir_entry, refused));
    QVERIFY(!drop_on(alice.app().sidebar, refused));
    QCOMPARE(alice.app().transfers.size(), std::size_t(2));

    // A drop without a usable path, and one of a folder, are told and send nothing.
    QMimeData nothing;
    nothing.setText(QStringLiteral("{} \"\""));
    QVERIFY(drop_on(alice.app().chat->viewport(), nothing));
    QVERIFY(alice.chat_text().find("That drop did not include a readable file path.") !=
            std::string::npos);
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(files_->path())))});
    QVERIFY(drop_on(alice.app().chat->viewport(), folder));
    QVERIFY(alice.chat_text().find("Folder sending is not supported yet.") != std::string::npos);
    QCOMPARE(alice.app().transfers.size(), std::size_t(2));
}

void TransfersTest::cancel_retry_and_clear_done() {
    // Through the relay, so that held uploads hold the transfer.
    SessionOptions receiver = relay_only_options();
    receiver.relay_outage_seconds = 1;  // a failing chunk ends the download soon
    PairedApps pair(proxy_->url(), proxy_->url(), {}, receiver);
    TestWindow& alice = pair.alice();
    TestWindow& bob = pair.bob();
    const fs::path source = files_->path() / "held.bin";
    make_file(source, 3 * MiB, 3);

    // A download cancelled while it waits for its first chunk ends the send too; the offer is
    // gone, and the sender makes the file again.
    faults_.hold_from(0);
    const std::string first = alice.app()._send_file(path_to_utf8(source));
    QVERIFY(!first.empty());
    WAIT_FOR(pair, transfer_status(bob.app(), first) == "Downloading");
    select_transfer(bob.app(), first);
    bob.app().retry_transfer_button->click();
    QCOMPARE(last_dialog(bob), QString("That transfer is not ready to retry."));
    bob.app().cancel_transfer_button->click();
    QCOMPARE(transfer_status(bob.app(), first), std::string("Canceling"));
    QCOMPARE(bob.app().progress->text(), QString("Canceling selected transfer."));
    WAIT_FOR(pair, transfer_status(bob.app(), first) == "Canceled");
    faults_.release();  // the sender is held in its first upload until then
    WAIT_FOR(pair, transfer_status(alice.app(), first) == "Canceled by peer");
    QCOMPARE(transfer_texts(alice.app(), first).value(gui::STATUS_COLUMN),
             QString("Canceled by peer"));
    QVERIFY(alice.chat_text().find("Canceled sending held.bin (canceled by peer).") !=
            std::string::npos);
    bob.app().cancel_transfer_button->click();
    QCOMPARE(last_dialog(bob), QString("That transfer is already finished."));
    bob.app().retry_transfer_button->click();
    QCOMPARE(last_dialog(bob), QString("The original file offer is no longer available."));
    select_transfer(alice.app(), first);
    alice.app().retry_transfer_button->click();
    const std::string again = transfer_named(alice.app(), "held.bin");
    QVERIFY(!again.empty() && again != first);
    expect_delivered(pair, source, again);

    // A download that fails in the middle fails the send with the receiver's reason.
    faults_.fail_download_of(1);
    const std::string second = alice.app()._send_file(path_to_utf8(source));
    WAIT_FOR(pair, transfer_status(bob.app(), second) == "Failed");
    WAIT_FOR(pair, transfer_status(alice.app(), second) == "Failed");
    const std::string reason = transfer_row(alice.app(), second).detail;
    QVERIFY2(reason.starts_with("File send failed: The receiver could not save the file: "),
             reason.c_str());
    QVERIFY2(reason.find("chunk 2/3") != std::string::npos, reason.c_str());
    const fs::path partial = pair.downloads(bob) / ("held.bin." + second + ".part");
    QCOMPARE(fs::file_size(partial), std::uintmax_t(MiB));
    faults_.fail_download_of(-1);
    select_transfer(bob.app(), second);
    bob.app().retry_transfer_button->click();
    QCOMPARE(last_dialog(bob), QString("The original file offer is no longer available."));
    // The file sent again goes on from the chunk kept.
    select_transfer(alice.app(), second);
    alice.app().retry_transfer_button->click();
    const std::string resent = transfer_named(alice.app(), "held.bin");
    QVERIFY(resent != second);
    WAIT_FOR(pair, transfer_status(bob.app(), resent) == "Resuming" ||
                       transfer_status(bob.app(), resent) == "Received");
    expect_delivered(pair, source, resent);
    QVERIFY(!fs::exists(partial));

    // Show File and a double-click show the received file; a moved file opens the folder.
    const fs::path saved = fs::u8path(transfer_row(bob.app(), resent).path);
    select_transfer(bob.app(), resent);
    bob.app().show_file_button->click();
    QCOMPARE(desktop_calls(bob, "show"), std::vector<fs::path>{fs::canonical(saved)});
    Q_EMIT bob.app().transfer_tree->itemDoubleClicked(bob.app().transfer_tree->topLevelItem(0), 0);
    QCOMPARE(desktop_calls(bob, "show").size(), std::size_t(2));
    fs::rename(saved, files_->path() / "moved.bin");
    bob.app().show_file_button->click();
    QCOMPARE(desktop_calls(bob, "open"), std::vector<fs::path>{pair.downloads(bob)});
    bob.app().open_folder_button->click();
    QCOMPARE(desktop_calls(bob, "open").size(), std::size_t(2));
    select_transfer(alice.app(), resent);
    alice.app().show_file_button->click();
    QCOMPARE(last_dialog(alice), QString("That transfer does not have a local received file."));
    QVERIFY(desktop_calls(alice, "show").empty() && desktop_calls(alice, "open").empty());

    // The sender cancels in the middle, one chunk of three through: the download ends too.
    faults_.hold_from(1);
    const std::string third = alice.app()._send_file(path_to_utf8(source));
    WAIT_FOR(pair, transfer_status(alice.app(), third) == "Streaming" &&
                       transfer_status(bob.app(), third) == "Downloading" &&
                       transfer_row(bob.app(), third).percent.value_or(0) > 0);
    select_transfer(alice.app(), third);
    alice.app().cancel_transfer_button->click();
    QCOMPARE(transfer_status(alice.app(), third), std::string("Canceling"));
    faults_.release();
    WAIT_FOR(pair, transfer_status(alice.app(), third) == "Canceled");
    WAIT_FOR(pair, transfer_status(bob.app(), third) == "Canceled by peer");
    QVERIFY(bob.chat_text().find("Canceled receiving held.bin (canceled by peer).") !=
            std::string::npos);
    // What arrived is kept for a later offer of the file, until Clear Done.
    const fs::path kept = pair.downloads(bob) / ("held.bin." + third + ".part");
    QVERIFY(fs::exists(kept));

    // Clear Done takes every finished row and keeps the one still running on each side. (Another
    // file, which no kept partial file matches.)
    const fs::path other = files_->path() / "other.bin";
    make_file(other, 3 * MiB, 5);
    faults_.hold_from(1);
    const std::string running = alice.app()._send_file(path_to_utf8(other));
    WAIT_FOR(pair, transfer_status(alice.app(), running) == "Streaming" &&
                       transfer_status(bob.app(), running) == "Downloading");
    for (TestWindow* side : {&alice, &bob}) {
        side->app().clear_done_button->click();
        QCOMPARE(side->app().transfer_tree->topLevelItemCount(), 1);
        QCOMPARE(side->app().transfers.size(), std::size_t(1));
        QCOMPARE(side->app().transfers.count(running), std::size_t(1));
    }
    QCOMPARE(bob.app().transfer_offers.size(), std::size_t(1));
    QVERIFY(!fs::exists(kept));
}

void TransfersTest::a_failed_send_is_retried_from_its_file() {
    SessionOptions sender = relay_only_options();
    sender.relay_outage_seconds = 1;  // failing uploads end the send soon
    PairedApps pair(proxy_->url(), proxy_->url(), sender, relay_only_options());
    TestWindow& alice = pair.alice();
    const fs::path source = files_->path() / "flaky.bin";
    make_file(source, 2 * MiB + 5, 4);

    faults_.fail_uploads(true);
    const std::string failed = alice.app()._send_file(path_to_utf8(source));
    WAIT_FOR(pair, transfer_status(alice.app(), failed) == "Failed");
    faults_.fail_uploads(false);
    QCOMPARE(alice.app().status(), std::string("Needs attention"));

    select_transfer(alice.app(), failed);
    alice.app().retry_transfer_button->click();
    // The new send takes the failed one's place.
    QCOMPARE(alice.app().transfers.count(failed), std::size_t(0));
    const std::string again = transfer_named(alice.app(), "flaky.bin");
    QVERIFY(!again.empty() && again != failed);
    expect_delivered(pair, source, again);

    select_transfer(alice.app(), again);
    alice.app().retry_transfer_button->click();
    QCOMPARE(last_dialog(alice), QString("That transfer is not ready to retry."));
}

QTEST_MAIN(TransfersTest)
#include "test_transfers.moc"
