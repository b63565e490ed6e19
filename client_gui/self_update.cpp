// Self-update.
#include "client_gui/self_update.h"

#include <QPushButton>
#include <QTimer>

#include "client_gui/app.h"
#include "client_gui/update/hand_over.h"
#include "client_gui/update/update_download.h"
#include "client_gui/window.h"
#include "state/local_files.h"

namespace maelstrand::gui {

namespace {

// Time for the confirmation of the hand-over to be drawn before the window goes.
constexpr int CLOSE_AFTER_HAND_OVER_MS = 250;

// Binds the hand-over to the running process. Both launches pass its process id, and the
// self-update also passes the path of the running executable.
class PlatformHandOver : public UpdateHandOver {
  public:
    bool packaged() const override {
        return update::is_packaged_executable(update::current_executable_path());
    }
    void launch_self_update(const std::filesystem::path& update_path) override {
        update::launch_self_update(update_path, update::current_executable_path(),
                                   update::current_process_id());
    }
    void launch_installer_update(const std::filesystem::path& installer_path) override {
        update::launch_installer_update(installer_path, update::current_process_id());
    }
};

}  // namespace

std::shared_ptr<UpdateHandOver> platform_hand_over() {
    return std::make_shared<PlatformHandOver>();
}

// Called after each change of update_state in this class, so that button, status line and
// update_info follow the same state.
void MaelstrandApp::_show_update_state() {
    const auto& button = update_state.button();
    set_update_status(button.text);
    update_button->setEnabled(button.enabled);
    update_button->setStyleSheet(button_style(
        button.background == update::ButtonBackground::green ? GREEN : PANEL_ALT, TEXT));
    update_info = update_state.update_info();
}

void MaelstrandApp::_check_for_updates() {
    update_state.checking();
    _show_update_state();
    // The captures are evaluated here, before the worker starts, so it works on its own copy of
    // the URL and never reads a widget or a member of the window.
    workers->spawn([events = events, url = api_url_in_effect()] {
        auto result = update::update_check_event(url);
        events->post(std::move(result.type), std::move(result.payload));
    });
}

void MaelstrandApp::_install_update() {
    if (!update_info)
        return;
    if (!dialogs->question(root, QStringLiteral("Install update"),
                           QString::fromStdString(update::install_question(*update_info))))
        return;
    // The worker reads its own copy, whatever happens to update_info meanwhile.
    json manifest = *update_info;
    // The state decides whether a download may begin. On false nothing has been spawned or redrawn
    // yet, so leaving here has no effect.
    if (!update_state.start_download())
        return;
    _show_update_state();
    update::DownloadSettings settings;
    settings.service_url = api_url_in_effect();
    settings.packaged = _is_frozen_app();
    workers->spawn([events = events, manifest = std::move(manifest), settings] {
        auto result = update::update_download_event(manifest, settings);
        events->post(std::move(result.type), std::move(result.payload));
    });
}

void MaelstrandApp::_on_update_checked(const json& payload, const std::string&) {
    update_state.checked(payload);
    _show_update_state();
}

// A failed check changes only the button and the status; its text is dropped, while a failed
// update also writes a system line.
void MaelstrandApp::_on_update_check_failed(const json&, const std::string&) {
    update_state.check_failed();
    _show_update_state();
}

void MaelstrandApp::_on_update_failed(const json&, const std::string& text) {
    update_state.failed();
    _show_update_state();
    _append_system("Update failed: " + text, "error");
}

// Ends in one of three ways: an unpackaged run reports the saved path and stays open, a failed
// launch reports the error and stays open, and a started launch closes the window.
void MaelstrandApp::_on_update_downloaded(const json& payload, const std::string&) {
    update_state.handing_over();
    _show_update_state();
    // The payload holds UTF-8. Building the path from a plain string would read it in the system
    // code page on Windows and spoil names outside ASCII.
    auto path = std::filesystem::u8path(json_text(payload, "path"));
    if (!_is_frozen_app()) {
        dialogs->information(root, QStringLiteral("Update downloaded"),
                             QString::fromStdString("Update saved to " + path_to_utf8(path)));
        return;
    }
    try {
        // Any kind other than "installer" goes the self-update way.
        if (json_text(payload, "kind") == "installer")
            _launch_installer_update(path);
        else
            _launch_self_update(path);
    } catch (const std::exception& error) {
        // The error goes through the event queue like a worker's result, and the return skips the
        // timer below, so the client is not closed with no successor started.
        _enqueue_event("update_failed", {{"text", error.what()}});
        return;
    }
    // Closing is what lets the replacement script go on, as it waits for this client to exit. The
    // timer returns to the event loop first, so the new state gets painted; with `this` as context
    // the call is dropped if the window is destroyed earlier.
    QTimer::singleShot(CLOSE_AFTER_HAND_OVER_MS, this, [this] { _close(); });
}

std::filesystem::path MaelstrandApp::_update_download_path(const std::string& version) {
    return update::update_download_path(version);
}

std::filesystem::path MaelstrandApp::_installer_download_path(const std::string& version) {
    return update::installer_download_path(version);
}

// Asks the replaceable hand_over object, so a test can take either branch of the download and the
// hand-over.
bool MaelstrandApp::_is_frozen_app() const {
    return hand_over->packaged();
}

void MaelstrandApp::_verify_update_executable(const std::filesystem::path& path) {
    update::verify_update_executable(path);
}

void MaelstrandApp::_launch_self_update(const std::filesystem::path& update_path) {
    hand_over->launch_self_update(update_path);
}

void MaelstrandApp::_launch_installer_update(const std::filesystem::path& installer_path) {
    hand_over->launch_installer_update(installer_path);
}

}  // namespace maelstrand::gui
