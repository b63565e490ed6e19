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

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client_gui/tests/support/paired_apps.h"
#include "state/local_files.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/transfer_runs.h"

using namespace maelstrand;
using namespace maelstrand::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto TRANSFER_WAIT = 120s;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Holds a sender's chunk uploads after the first, so that a transfer stays in the middle for as
// long as a test needs; and, while armed, fails every chunk upload.
class ChunkGate {
  public:
    FaultRule rule() {
        return [this](const Request& request) {
            if (!request.is("PUT", "/chunks/"))
                return Fault::none;
            if (failing_)
                return Fault::error_500;
            if (request.target.ends_with("/chunks/0"))
                return Fault::none;
            std::unique_lock lock(mutex_);
            // Bounded, so that a failing test cannot hang the proxy.
            changed_.wait_for(lock, 60s, [this] { return open_; });
            return Fault::none;
        };
    }
    void hold() { set_open(false); }
    void release() { set_open(true); }
    void fail_uploads(bool failing) { failing_ = failing; }

  private:
    void set_open(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    std::atomic<bool> failing_{false};
};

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

std::string chat_text(GuiClient& client) {
    return client.app->chat->toPlainText().toStdString();
}

}  // namespace

class TransfersTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void dropped_files_travel_both_ways_of_dropping();
    void cancel_retry_and_clear_done();
    void a_failed_send_is_retried_from_its_file();

  private:
    // Waits until both sides show the final statuses of one file and checks what they hold.
    void expect_delivered(PairedApps& pair, const fs::path& source, const std::string& sent_id);

    std::optional<RelayProcess> relay_;
    ChunkGate gate_;
    std::optional<FaultProxy> proxy_;  // in front of the relay for Alice, the sender
    std::optional<TempDir> files_;
};

void TransfersTest::initTestCase() {
    relay_.emplace();
    proxy_.emplace(relay_->url(), gate_.rule());
    files_.emplace();
}

void TransfersTest::expect_delivered(PairedApps& pair, const fs::path& source,
                                     const std::string& sent_id) {
    const std::string name = source.filename().string();
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    QVERIFY(wait_until([&] { return pair.alice().status(sent_id) == "Sent"; }, TRANSFER_WAIT));
    std::string received_id;
    QVERIFY(wait_until(
        [&] {
            received_id = pair.bob().transfer_named(name);
            return pair.bob().status(received_id) == "Received";
        },
        TRANSFER_WAIT));
    // Both sides name the same transfer and believe the same size.
    QCOMPARE(received_id, sent_id);
    for (GuiClient* side : {&pair.alice(), &pair.bob()}) {
        const gui::TransferRow row = side->row(sent_id);
        QCOMPARE(row.size, std::optional<std::int64_t>(size));
        QCOMPARE(row.percent, std::optional<std::int64_t>(100));
        const QStringList texts = side->row_texts(sent_id);
        QCOMPARE(texts.value(gui::SIZE_COLUMN), qtext(gui::MaelstrandApp::_format_bytes(size)));
        QCOMPARE(texts.value(gui::SPEED_COLUMN), QString());
        QCOMPARE(texts.value(gui::ETA_COLUMN), QString());
    }
    const fs::path saved = fs::u8path(pair.bob().row(sent_id).path);
    QCOMPARE(saved.parent_path(), pair.bob().download_folder);
    QCOMPARE(file_sha256(saved), file_sha256(source));
}

void TransfersTest::dropped_files_travel_both_ways_of_dropping() {
    PairedApps pair(proxy_->url(), relay_->url());
    GuiClient& alice = pair.alice();
    StatusTrail alice_trail(alice.app->transfer_tree);
    StatusTrail bob_trail(pair.bob().app->transfer_tree);

    // From a file manager: file URLs, one with a blank in its name.
    const fs::path first = files_->path() / "first report.bin";
    make_file(first, 3 * MiB + 17, 1);
    QMimeData urls;
    urls.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(first)))});
    QVERIFY(drop_on(alice.app->chat->viewport(), urls));
    const std::string first_id = alice.transfer_named("first report.bin");
    QVERIFY(!first_id.empty());  // the row is there before any event came
    QVERIFY(chat_text(alice).find("Sending first report.bin (3.0 MB)") != std::string::npos);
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
    QVERIFY(drop_on(alice.app->message_input->viewport(), text));
    const std::string second_id = alice.transfer_named("second {copy}.txt");
    QVERIFY(!second_id.empty());
    expect_delivered(pair, second, second_id);
    // The newest transfer is first in the list.
    QCOMPARE(alice.app->transfer_tree->topLevelItem(0)->data(0, Qt::UserRole).toString(),
             qtext(second_id));

    // The sidebar takes no drop, not even on a widget that takes text.
    QMimeData refused;
    refused.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(first)))});
    QVERIFY(!drop_on(alice.app->contact_tree->viewport(), refused));
    QVERIFY(!drop_on(alice.app->save_dir_entry, refused));
    QVERIFY(!drop_on(alice.app->sidebar, refused));
    QCOMPARE(alice.app->transfers.size(), std::size_t(2));

    // A drop without a usable path, and one of a folder, are told and send nothing.
    QMimeData nothing;
    nothing.setText(QStringLiteral("{} \"\""));
    QVERIFY(drop_on(alice.app->chat->viewport(), nothing));
    QVERIFY(chat_text(alice).find("That drop did not include a readable file path.") !=
            std::string::npos);
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(qtext(path_to_utf8(files_->path())))});
    QVERIFY(drop_on(alice.app->chat->viewport(), folder));
    QVERIFY(chat_text(alice).find("Folder sending is not supported yet.") != std::string::npos);
    QCOMPARE(alice.app->transfers.size(), std::size_t(2));
}

void TransfersTest::cancel_retry_and_clear_done() {
    // Through the relay, so that the held uploads hold the transfer.
    PairedApps pair(proxy_->url(), relay_->url(), {}, relay_only_options());
    GuiClient& alice = pair.alice();
    GuiClient& bob = pair.bob();
    const fs::path source = files_->path() / "held.bin";
    make_file(source, 3 * MiB, 3);

    // Bob cancels in the middle: one chunk of three is in.
    gate_.hold();
    const std::string id = alice.app->_send_file(path_to_utf8(source));
    QVERIFY(!id.empty());
    QVERIFY(wait_until(
        [&] {
            return bob.status(id) == "Downloading" && bob.row(id).percent.value_or(0) > 0 &&
                   alice.status(id) == "Streaming";
        },
        TRANSFER_WAIT));
    bob.select(id);
    bob.app->_retry_selected_transfer();
    QCOMPARE(bob.dialogs->last_text(), QString("That transfer is not ready to retry."));
    bob.app->cancel_transfer_button->click();
    QCOMPARE(bob.status(id), std::string("Canceling"));
    QCOMPARE(bob.app->progress->text(), QString("Canceling selected transfer."));
    QVERIFY(wait_until([&] { return bob.status(id) == "Canceled"; }, TRANSFER_WAIT));
    bob.app->cancel_transfer_button->click();
    QCOMPARE(bob.dialogs->last_text(), QString("That transfer is already finished."));
    const fs::path partial = bob.download_folder / ("held.bin." + id + ".part");
    QVERIFY(fs::exists(partial));

    // Retry goes on from the partial file once the sender's uploads flow again.
    bob.app->retry_transfer_button->click();
    QCOMPARE(bob.app->progress->text(), QString("Retrying selected transfer."));
    QVERIFY(wait_until([&] { return bob.status(id) == "Resuming"; }, TRANSFER_WAIT));
    gate_.release();
    expect_delivered(pair, source, id);
    QVERIFY(!fs::exists(partial));

    // Show File and a double-click show the received file; a moved file opens the folder.
    const fs::path saved = fs::u8path(bob.row(id).path);
    bob.select(id);
    bob.app->show_file_button->click();
    QCOMPARE(bob.desktop->shown, std::vector<fs::path>{fs::canonical(saved)});
    QTreeWidgetItem* item = bob.app->transfer_tree->topLevelItem(0);
    Q_EMIT bob.app->transfer_tree->itemDoubleClicked(item, 0);
    QCOMPARE(bob.desktop->shown.size(), std::size_t(2));
    fs::rename(saved, files_->path() / "moved.bin");
    bob.app->show_file_button->click();
    QCOMPARE(bob.desktop->opened, std::vector<fs::path>{bob.download_folder});
    bob.app->open_folder_button->click();
    QCOMPARE(bob.desktop->opened.size(), std::size_t(2));
    alice.select(id);
    alice.app->show_file_button->click();
    QCOMPARE(alice.dialogs->last_text(),
             QString("That transfer does not have a local received file."));
    QVERIFY(alice.desktop->shown.empty() && alice.desktop->opened.empty());

    // Alice cancels in the middle of her next send.
    gate_.hold();
    const std::string next = alice.app->_send_file(path_to_utf8(source));
    QVERIFY(wait_until(
        [&] { return alice.status(next) == "Streaming" && bob.status(next) == "Downloading"; },
        TRANSFER_WAIT));
    alice.select(next);
    alice.app->cancel_transfer_button->click();
    QCOMPARE(alice.status(next), std::string("Canceling"));
    gate_.release();
    QVERIFY(wait_until([&] { return alice.status(next) == "Canceled"; }, TRANSFER_WAIT));

    // Clear Done takes the finished rows and keeps Bob's download, which still waits.
    alice.app->clear_done_button->click();
    QVERIFY(alice.app->transfers.empty());
    QCOMPARE(alice.app->transfer_tree->topLevelItemCount(), 0);
    bob.app->clear_done_button->click();
    QCOMPARE(bob.app->transfer_tree->topLevelItemCount(), 1);
    QCOMPARE(bob.app->transfers.count(next), std::size_t(1));
    QCOMPARE(bob.app->transfers.count(id), std::size_t(0));
    QCOMPARE(bob.app->transfer_offers.count(id), std::size_t(0));
}

void TransfersTest::a_failed_send_is_retried_from_its_file() {
    PairedApps pair(proxy_->url(), relay_->url(), {}, relay_only_options());
    GuiClient& alice = pair.alice();
    const fs::path source = files_->path() / "flaky.bin";
    make_file(source, 2 * MiB + 5, 4);

    gate_.fail_uploads(true);
    const std::string failed = alice.app->_send_file(path_to_utf8(source));
    QVERIFY(wait_until([&] { return alice.status(failed) == "Failed"; }, TRANSFER_WAIT));
    gate_.fail_uploads(false);
    QCOMPARE(alice.app->status(), std::string("Needs attention"));

    alice.select(failed);
    alice.app->retry_transfer_button->click();
    // The new send takes the failed one's place.
    QCOMPARE(alice.app->transfers.count(failed), std::size_t(0));
    const std::string again = alice.transfer_named("flaky.bin");
    QVERIFY(!again.empty() && again != failed);
    expect_delivered(pair, source, again);

    alice.select(again);
    alice.app->retry_transfer_button->click();
    QCOMPARE(alice.dialogs->last_text(), QString("That transfer is not ready to retry."));
}

QTEST_MAIN(TransfersTest)
#include "test_transfers.moc"
