/*
 * Chooses a service's default data folder from the environment, treating an empty variable like an
 * unset one, and creates data folders.
 */
#include "services/common/data_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace maelstrand::files {

namespace fs = std::filesystem;

fs::path default_service_data_dir(std::string_view service) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return fs::path(xdg) / service;
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / service;
    throw std::runtime_error("no data folder: give --data-dir or set HOME");
}

void create_private_dir(const fs::path& dir) {
    // create_directories returns true only when it made the folder. Just the last folder is
    // restricted; parents created on the way keep default permissions.
    if (fs::create_directories(dir))
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace maelstrand::files
