/*
 * Gives paths as UTF-8 text and picks a base folder, asking for the home folder only when the
 * variable gives no absolute path.
 */
#include "state/local_files.h"

#include "core/platform.h"

namespace maelstrand {
namespace fs = std::filesystem;

std::string path_to_utf8(const fs::path& path) {
    // u8string yields char8_t in C++20, hence the copy into a plain string.
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path xdg_base_folder(const char* variable, const fs::path& fallback) {
    if (auto value = platform::environment_path(variable); value && value->is_absolute())
        return *value;
    return platform::user_home_folder() / fallback;
}

}  // namespace maelstrand
