// Where the client keeps the updates it downloads and the hand-over scripts it writes.
//
// Windows keeps them under LOCALAPPDATA (else the home folder) with the ".exe" names of its
// installer and client; elsewhere under the freedesktop data folder (XDG_DATA_HOME, else
// ~/.local/share), the client without an extension and the installer as the ".deb" that the
// desktop's package installer recognises. Every function takes the platform, so each rule can
// be checked on any build; UPDATE_PLATFORM is the one this build runs on.
//
// Threading: pure functions of their arguments and the environment; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace maelstrand::update {

enum class UpdatePlatform { windows, linux_desktop };

// The platform of APP_PLATFORM: "windows" is Windows, any other name follows the Linux rules.
UpdatePlatform platform_named(std::string_view app_platform);
extern const UpdatePlatform UPDATE_PLATFORM;

// The version as a file name part: every character that is not a letter or a digit (of any
// script), ".", "_" or "-" becomes "_" (one "_" per character, not per byte).
std::string clean_version_for_file(std::string_view version);

// The manifest's latest_version as text, the empty text when it is missing.
std::string manifest_version_text(const json& manifest);
// The version that names the saved file: the manifest's, or APP_VERSION when that is empty.
std::string file_version(const json& manifest);

// root/MaelstrandTransfer/updates of the platform.
std::filesystem::path updates_folder(UpdatePlatform platform = UPDATE_PLATFORM);
// The saved client and installer for `version` (already cleaned or not: it is cleaned here).
std::filesystem::path update_download_path(std::string_view version,
                                           UpdatePlatform platform = UPDATE_PLATFORM);
std::filesystem::path installer_download_path(std::string_view version,
                                              UpdatePlatform platform = UPDATE_PLATFORM);
// The hand-over script beside a saved file: ".exe" becomes ".cmd" on Windows; elsewhere ".sh"
// is appended, since a client named after "1.2.3" has no extension to replace.
std::filesystem::path hand_over_script_path(const std::filesystem::path& saved,
                                            UpdatePlatform platform = UPDATE_PLATFORM);

// A development build marks its executable with this file beside it (the build writes it, the
// install rules never copy it). Every other executable is a packaged run: it self-tests what it
// downloads and hands over to it.
inline constexpr const char* DEVELOPMENT_MARKER = "maelstrand-development-build";
bool is_packaged_executable(const std::filesystem::path& executable);

}  // namespace maelstrand::update
