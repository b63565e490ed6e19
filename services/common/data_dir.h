// Where a service keeps its data when no --data-dir is given.
//
// Threading: reads the environment only; safe from any thread once the environment is fixed.
#pragma once

#include <filesystem>
#include <string_view>

namespace maelstrand::files {

// $XDG_DATA_HOME/<service>, else ~/.local/share/<service>. Throws std::runtime_error when
// neither variable is set.
std::filesystem::path default_service_data_dir(std::string_view service);

// Creates the folder (and its parents) when missing; a folder made here is private to its owner,
// one the operator made keeps its permissions.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace maelstrand::files
