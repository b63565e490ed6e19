// Renders the window in its main states to PNG files: at start, with an invite ready, paired
// with a few chat lines of both sides, at the minimum size, and with transfers in the list. It
// runs the real client code against real relay and account service processes on loopback, with
// the command-line client or a second window as the peer. Usage: gui_screenshots OUTPUT_DIR
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "client_gui/tests/support/paired_apps.h"
#include "state/local_files.h"
#include "tests/support/files.h"
#include "tests/support/transfer_runs.h"

using namespace maelstrand::gui;
using namespace maelstrand::gui::test;

namespace {

void grab(MaelstrandApp& app, const std::filesystem::path& file) {
    QApplication::processEvents();
    if (!app.root->grab().save(QString::fromStdString(file.string())))
        throw std::runtime_error("could not write " + file.string());
    std::cout << file.string() << std::endl;
}

void require(bool condition, const std::string& what) {
    if (!condition)
        throw std::runtime_error("the window did not reach the state: " + what);
}

// Alice's window with transfers: two in progress (one each way, with speed and time left), then
// the list after one finished, one cancelled and one failed; each at 1280 x 900 and at the
// minimum size. Both windows meet on a relay through a proxy that holds and slows the uploads.
void transfer_states(const std::filesystem::path& out) {
    namespace mt = maelstrand::test;
    mt::RelayProcess relay;
    ChunkFaults faults;
    mt::FaultProxy proxy(relay.url(), faults.rule());
    maelstrand::SessionOptions sender = mt::relay_only_options();
    sender.relay_outage_seconds = 1;  // the failing uploads below end the send soon
    PairedApps pair(proxy.url(), proxy.url(), sender, mt::relay_only_options());
    MaelstrandApp& alice = pair.alice().app();
    MaelstrandApp& bob = pair.bob().app();
    const auto files = pair.home() / "files";
    std::filesystem::create_directories(files);
    const auto make = [&](const char* name, std::int64_t mib, unsigned seed) {
        const auto path = files / name;
        mt::make_file(path, mib * mt::MiB, seed);
        return maelstrand::path_to_utf8(path);
    };
    const auto grab_both = [&](const char* name) {
        alice.root->resize(1280, 900);
        grab(alice, out / (std::string(name) + ".png"));
        alice.root->resize(1060, 780);
        grab(alice, out / (std::string(name) + "-minimum-size.png"));
        alice.root->resize(1280, 900);
    };

    // Slowed, so that speed and time left read like a real network's; held after 12 chunks of
    // 1 MiB, so that both stand still while the picture is taken.
    constexpr int held_chunks = 12;
    faults.slow_uploads(150);
    faults.hold_from(held_chunks);
    const std::string sent = alice._send_file(make("quarterly-report.pdf", 40, 1));
    const std::string received = bob._send_file(make("holiday-photos.zip", 32, 2));
    require(wait_until(
                [&] {
                    const TransferRow out_row = transfer_row(alice, sent);
                    const TransferRow in_row = transfer_row(alice, received);
                    return out_row.status == "Streaming" && out_row.eta_seconds > 0 &&
                           out_row.percent >= (held_chunks - 3) * 100 / 40 &&
                           in_row.status == "Downloading" && in_row.eta_seconds > 0 &&
                           in_row.percent >= (held_chunks - 3) * 100 / 32;
                },
                std::chrono::seconds(60)),
            "two transfers in progress");
    // Until the last progress lines are in and painted (the list paints numbers on its timer).
    QTest::qWait(1500);
    grab_both("06-transfers-in-progress");

    faults.slow_uploads(0);
    faults.release();
    require(wait_until(
                [&] {
                    return transfer_status(alice, sent) == "Sent" &&
                           transfer_status(alice, received) == "Received";
                },
                std::chrono::seconds(60)),
            "both transfers done");
    // One cancelled in the middle and one failed; then the finished one is the oldest.
    faults.hold_from(2);
    const std::string cancelled = alice._send_file(make("draft-notes.txt", 6, 3));
    require(wait_until([&] { return transfer_status(alice, cancelled) == "Streaming"; },
                       std::chrono::seconds(60)),
            "a send in the middle");
    select_transfer(alice, cancelled);
    alice._cancel_selected_transfer();
    faults.release();
    require(wait_until([&] { return transfer_status(alice, cancelled) == "Canceled"; },
                       std::chrono::seconds(60)),
            "cancelled");
    faults.fail_uploads(true);
    const std::string failed = alice._send_file(make("budget.xlsx", 2, 4));
    require(wait_until([&] { return transfer_status(alice, failed) == "Failed"; },
                       std::chrono::seconds(60)),
            "failed");
    faults.fail_uploads(false);
    alice.transfer_tree->clearSelection();
    alice.progress->clear();
    grab_both("07-transfers-finished-cancelled-failed");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gui_screenshots OUTPUT_DIR" << std::endl;
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    try {
        Services services;
        ClientHome home(services.credential());
        QApplication application(argc, argv);
        TestWindow window;
        MaelstrandApp& app = window.app();
        window.use_services(services);
        app.display_name_entry->setText(QStringLiteral("Alice"));
        app.save_dir_entry->setText(QString::fromStdString((home.path() / "Downloads").string()));
        app.save_dir_entry->setCursorPosition(0);
        app.root->show();
        require(QTest::qWaitForWindowExposed(app.root), "shown");
        grab(app, out / "01-start.png");

        QTest::mouseClick(app.create_button, Qt::LeftButton);
        require(wait_until([&] { return app.status() == "Invite ready"; }), "invite ready");
        grab(app, out / "02-invite-ready.png");

        CliPeer peer(app.pair_code(), "Bob", home.path() / "peer-downloads");
        if (!window.connect_and_wait()) {
            std::cerr << window.chat_text() << "\n" << peer.output() << std::endl;
            require(false, "connected");
        }
        require(wait_until([&] { return app.peer_name == "Bob"; }), "peer named");
        window.type_message(QStringLiteral("Hi Bob, the invite worked."));
        require(wait_until(
                    [&] { return window.chat_text().find("invite worked") != std::string::npos; }),
                "own line shown");
        peer.wait_for_event("chat", "invite worked");
        peer.say("Hello Alice! Sending the slides in a minute.");
        require(wait_until([&] { return window.chat_text().find("slides") != std::string::npos; }),
                "peer line shown");
        window.type_message(QStringLiteral("Great, auto-download is on."));
        require(wait_until([&] {
                    return window.chat_text().find("auto-download is on") != std::string::npos;
                }),
                "second own line shown");
        auto slides = home.path() / "slides.pdf";
        std::ofstream(slides, std::ios::binary) << std::string(150000, 's');
        peer.say("/send " + slides.string());
        require(wait_until([&] {
                    return window.chat_text().find("Received slides.pdf") != std::string::npos;
                }),
                "file received");
        grab(app, out / "03-connected-chat.png");

        app.root->resize(1060, 780);
        grab(app, out / "04-minimum-size.png");
        app._toggle_advanced();
        grab(app, out / "05-minimum-size-advanced.png");
        window.close();

        transfer_states(out);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
