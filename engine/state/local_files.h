// The user's own folders for the client's local state. The whole-file writes, the home folder
// and the environment come from the platform layer (core/platform.h).
//
// Threading: no state is kept; every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace maelstrand {

// The path as UTF-8 text, whatever the platform's own encoding of paths is.
std::string path_to_utf8(const std::filesystem::path& path);

// A base folder of the freedesktop layout: the absolute path in `variable` when it holds one
// (a relative value is ignored, as that layout demands), else `fallback` inside the home folder.
std::filesystem::path xdg_base_folder(const char* variable, const std::filesystem::path& fallback);

}  // namespace maelstrand
