// Self-update.
#include "client_gui/self_update.h"

#include <QPushButton>

#include "client_gui/app.h"
#include "client_gui/window.h"

namespace maelstrand::gui {

void MaelstrandApp::_check_for_updates() {
    set_update_status("Checking");
    update_button->setEnabled(false);
}

void MaelstrandApp::_install_update() {}

void MaelstrandApp::_on_update_checked(const json&, const std::string&) {}
void MaelstrandApp::_on_update_check_failed(const json&, const std::string&) {
    update_info.reset();
    set_update_status("Update check");
    update_button->setEnabled(false);
}
void MaelstrandApp::_on_update_failed(const json&, const std::string&) {}
void MaelstrandApp::_on_update_downloaded(const json&, const std::string&) {}

std::filesystem::path MaelstrandApp::_update_download_path(const std::string&) {
    return {};
}
std::filesystem::path MaelstrandApp::_installer_download_path(const std::string&) {
    return {};
}
bool MaelstrandApp::_is_frozen_app() {
    return false;
}
void MaelstrandApp::_verify_update_executable(const std::filesystem::path&) {}
void MaelstrandApp::_launch_self_update(const std::filesystem::path&) {}
void MaelstrandApp::_launch_installer_update(const std::filesystem::path&) {}

}  // namespace maelstrand::gui
