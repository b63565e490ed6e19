// The hand-over from the running client to a downloaded update: a script that waits for this
// process to exit and then replaces the executable (or starts the installer), started detached
// just before the client closes.
//
// Windows runs a command script for its interpreter. Elsewhere a POSIX shell script takes the
// same steps with bounded waits: it waits at most `exit_wait` for the client to exit (and gives
// up, changing nothing, when it does not), keeps a backup, replaces the executable atomically
// (the update is copied beside it, then renamed over it), runs the new one with "--self-test"
// for at most `self_test_wait`, and then starts it and removes the update and the backup; on any
// failure it puts the backup back and starts the old client. Every script deletes itself.
//
// The Linux installer is the downloaded package, handed to the first package installer of the
// desktop that is found (gdebi-gtk, qapt-deb-installer, gnome-software), or else opened with
// xdg-open, which gives it to whatever the desktop associates with packages.
//
// Threading: no shared state; any thread (the window calls the launches on its GUI thread; they
// only write a small file and start a process).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client_gui/update/update_files.h"
#include "client_gui/update/update_process.h"

namespace maelstrand::update {

struct HandOverLimits {
    std::chrono::seconds exit_wait{120};
    std::chrono::seconds self_test_wait{30};
};

// The lines of the Windows scripts, in order, without line ends.
std::vector<std::string> windows_client_script_lines(const std::filesystem::path& update_path,
                                                     const std::filesystem::path& current_exe,
                                                     ProcessId pid);
std::vector<std::string> windows_installer_script_lines(const std::filesystem::path& installer_path,
                                                        ProcessId pid);
// Lines joined by CR LF, with no line end after the last.
std::string windows_script_text(const std::vector<std::string>& lines);

std::string posix_client_script(const std::filesystem::path& update_path,
                                const std::filesystem::path& current_exe, ProcessId pid,
                                const HandOverLimits& limits = {});
std::string posix_installer_script(const std::vector<std::string>& installer_command, ProcessId pid,
                                   const HandOverLimits& limits = {});

#ifndef _WIN32
// The command that installs (or opens) a downloaded package. Fails with UpdateError when the
// desktop has no program for it.
std::vector<std::string> linux_installer_command(const std::filesystem::path& package);
#endif

// Write this platform's script beside the update and start it; the script's process id. Fail with
// UpdateError when the executable or the installer is missing (the text is its path), when the
// executable's folder cannot be written, or when the script cannot be written or started.
ProcessId launch_self_update(const std::filesystem::path& update_path,
                             const std::filesystem::path& current_exe, ProcessId pid,
                             const HandOverLimits& limits = {});
ProcessId launch_installer_update(const std::filesystem::path& installer_path, ProcessId pid,
                                  const HandOverLimits& limits = {});

}  // namespace maelstrand::update
