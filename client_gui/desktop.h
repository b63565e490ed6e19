// The desktop shell as the client uses it: open a path with its default program, show an item
// in the file manager. One implementation per platform; tests put a recording one in.
//
// Threading: GUI thread. No call waits for the program it starts.
#pragma once

#include <filesystem>
#include <memory>

namespace maelstrand::gui {

class Desktop {
  public:
    virtual ~Desktop() = default;
    virtual void open_path(const std::filesystem::path& path) = 0;
    // Shows the file manager at the item (selected where the platform can).
    virtual void show_in_file_manager(const std::filesystem::path& path) = 0;
};

std::shared_ptr<Desktop> platform_desktop();

}  // namespace maelstrand::gui
