// Self-update in the window: the one check of a run, the update button, the confirmation, the
// download worker and the hand-over to the new client (the rules themselves live in
// client_gui/update/, without a widget).
//
// UpdateHandOver is the platform side that tests replace: whether this run is packaged and the
// start of the hand-over scripts. A packaged run is any executable without the development
// marker beside it (see client_gui/update/update_files.h).
//
// Threading: GUI thread; the workers post their results to the window's event queue.
#pragma once

#include <filesystem>
#include <memory>

namespace maelstrand::gui {

class UpdateHandOver {
  public:
    virtual ~UpdateHandOver() = default;
    virtual bool packaged() const = 0;
    // Start the script that replaces this client once it has exited (or starts the installer).
    // Throw with the text to show when it cannot start.
    virtual void launch_self_update(const std::filesystem::path& update_path) = 0;
    virtual void launch_installer_update(const std::filesystem::path& installer_path) = 0;
};

std::shared_ptr<UpdateHandOver> platform_hand_over();

}  // namespace maelstrand::gui
