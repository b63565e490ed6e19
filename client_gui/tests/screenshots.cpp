// Renders the window in its main states to PNG files: at start, with an invite ready, paired
// with a few chat lines of both sides, and at the minimum size. It runs the real client code
// against real relay and account service processes on loopback, with the command-line client as
// the peer. Usage: gui_screenshots OUTPUT_DIR
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "client_gui/tests/support/gui_fixture.h"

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
        return 0;
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
