// maelstrand-transfer: the desktop client.
//   --self-test      make and destroy the window, exit 0 (a downloaded update is checked so)
//   --dnd-self-test  check that a window takes file drops; print "dnd-self-test ok"
#include <QApplication>
#include <QLabel>

#include <exception>
#include <iostream>
#include <string_view>

#include "client_gui/app.h"

namespace {

using namespace maelstrand::gui;

bool has_switch(int argc, char** argv, std::string_view name) {
    for (int index = 1; index < argc; ++index) {
        if (name == argv[index])
            return true;
    }
    return false;
}

int run_dnd_self_test() {
    auto root = _create_root();
    if (!DROP_AVAILABLE) {
        std::cerr << (DROP_ERROR.empty() ? std::string("the drag-and-drop extension is unavailable")
                                         : DROP_ERROR)
                  << std::endl;
        return 1;
    }
    auto* probe = new QLabel(root.get());
    probe->setAcceptDrops(true);
    if (!probe->acceptDrops()) {
        std::cerr << "the probe label could not be registered for file drops" << std::endl;
        return 1;
    }
    std::cout << "dnd-self-test ok" << std::endl;
    return 0;
}

int run_self_test() {
    auto root = _create_root();
    root->ensurePolished();
    root->adjustSize();
    QApplication::processEvents();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The switches are read before Qt takes its own arguments out of the list.
    bool dnd_self_test = has_switch(argc, argv, "--dnd-self-test");
    bool self_test = has_switch(argc, argv, "--self-test");
    try {
        QApplication application(argc, argv);
        if (dnd_self_test)
            return run_dnd_self_test();
        if (self_test)
            return run_self_test();
        auto root = _create_root();
        MaelstrandApp app(root.get());
        root->show();
        return application.exec();
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
}
