/*
 * Builds the text of a script that outlives the client, writes it to disk and starts it, so that
 * an update can take the client's place once it has exited. Control enters at the two launch
 * functions: each checks its file, asks for the script's path, has the builder for the platform
 * compose the text and passes both to write_and_start. Paths, process id and limits are fixed in
 * the text at that moment; the script asks the client for nothing later. The id must be that of
 * the client about to close, because every script first waits for that process to go.
 */
#include "client_gui/update/hand_over.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/platform.h"
#include "state/local_files.h"

namespace maelstrand::update {

namespace fs = std::filesystem;

namespace {

// The wait of both Windows scripts: while the client's process exists, look again a second
// later.
const std::vector<std::string> WINDOWS_WAIT = {
    ":wait",
    "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL",
    "if not errorlevel 1 (",
    "  timeout /t 1 /nobreak >NUL",
    "  goto wait",
    ")",
};

// `more` must be another vector than `lines`: inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
}

// A word for the shell that stays one word whatever it holds.
std::string shell_quote(const std::string& text) {
    // Between single quotes the shell takes every character literally except the single quote,
    // which ends them. So each one in the text closes the quotes, adds an escaped quote and opens
    // them again: it's becomes 'it'\''s'. Empty text becomes '', still a word of its own.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string join_lines(const std::vector<std::string>& lines, const char* line_end) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before every line but the first, so three lines get two separators
        // and an empty list gives empty text.
        if (i > 0)
            text += line_end;
        text += lines[i];
    }
    return text;
}

// The start of both shell scripts: their settings and the bounded wait for the client's exit.
// A client that is still there after the bound keeps running as it is: nothing is touched.
std::string posix_preamble(const std::vector<std::pair<std::string, std::string>>& settings,
                           ProcessId pid, const HandOverLimits& limits) {
    // Only the values are quoted. The names are written as they stand and must be valid shell
    // variable names.
    std::string text = "#!/bin/sh\n";
    for (const auto& [name, value] : settings)
        text += name + "=" + shell_quote(value) + "\n";
    text += "PID=" + std::to_string(pid) + "\n";
    text += "EXIT_WAIT=" + std::to_string(limits.exit_wait.count()) + "\n";
    // kill -0 sends no signal and only tells whether the process can be signalled, so the loop
    // ends when the client is gone. With a bound of 120 the script gives up after 120 sleeps,
    // deleting itself and exiting with 2 before any step the builders append; with 0 it gives up
    // at the first look that finds the client running.
    text += R"(
start_detached() {
  "$@" </dev/null >/dev/null 2>&1 &
}

waited=0
while kill -0 "$PID" 2>/dev/null; do
  if [ "$waited" -ge "$EXIT_WAIT" ]; then
    rm -f "$0"
    exit 2
  fi
  sleep 1
  waited=$((waited + 1))
done
)";
    return text;
}

void require_file(const fs::path& path) {
    std::error_code ec;
    // With the error code a failed lookup counts as a missing file instead of throwing a
    // filesystem error. A folder is refused, while a link to a regular file passes.
    if (!fs::is_regular_file(path, ec))
        throw UpdateError(path_to_utf8(path));
}

// Only the writing is wrapped, so an exception from start_detached passes on unchanged. The script
// is an argument of its interpreter and thus needs no execute permission; its path becomes $0, or
// %~f0 on Windows, by which it deletes itself.
ProcessId write_and_start(const fs::path& script, const std::string& text) {
    try {
        platform::write_file_atomically(script, text);
    } catch (const std::exception& e) {
        throw UpdateError(e.what());
    }
#ifdef _WIN32
    return start_detached("cmd.exe", {"/c", path_to_utf8(script)});
#else
    return start_detached("/bin/sh", {path_to_utf8(script)});
#endif
}

}  // namespace

std::vector<std::string> windows_client_script_lines(const fs::path& update_path,
                                                     const fs::path& current_exe, ProcessId pid) {
    std::vector<std::string> lines = {
        "@echo off",
        "setlocal",
        "set \"SRC=" + path_to_utf8(update_path) + "\"",
        "set \"DST=" + path_to_utf8(current_exe) + "\"",
        "set \"BAK=%DST%.bak\"",
        "set \"PID=" + std::to_string(pid) + "\"",
    };
    // The wait has to come before the copying, since Windows does not let the file of a running
    // executable be overwritten.
    append(lines, WINDOWS_WAIT);
    // An errorlevel of 1 or more after the second copy or the self-test jumps to :restore, which
    // copies the backup back and starts the client again. The update and the backup are deleted
    // only on the path where the self-test passed.
    append(lines, {
                      "copy /Y \"%DST%\" \"%BAK%\" >NUL",
                      "copy /Y \"%SRC%\" \"%DST%\" >NUL",
                      "if errorlevel 1 goto restore",
                      "\"%DST%\" --self-test",
                      "if errorlevel 1 goto restore",
                      "start \"\" \"%DST%\"",
                      "del \"%SRC%\" >NUL 2>NUL",
                      "del \"%BAK%\" >NUL 2>NUL",
                      "del \"%~f0\" >NUL 2>NUL",
                      "exit /b 0",
                      ":restore",
                      "copy /Y \"%BAK%\" \"%DST%\" >NUL 2>NUL",
                      "start \"\" \"%DST%\"",
                      "del \"%~f0\" >NUL 2>NUL",
                  });
    return lines;
}

std::vector<std::string> windows_installer_script_lines(const fs::path& installer_path,
                                                        ProcessId pid) {
    std::vector<std::string> lines = {
        "@echo off",
        "setlocal",
        "set \"INSTALLER=" + path_to_utf8(installer_path) + "\"",
        "set \"PID=" + std::to_string(pid) + "\"",
    };
    append(lines, WINDOWS_WAIT);
    // start takes a first quoted argument as a window title; without the empty one the installer's
    // path would be taken for it. start does not wait for the installer to end, so the installer's
    // file is left in place.
    append(lines, {
                      "start \"\" \"%INSTALLER%\" /CURRENTUSER",
                      "del \"%~f0\" >NUL 2>NUL",
                  });
    return lines;
}

std::string windows_script_text(const std::vector<std::string>& lines) {
    return join_lines(lines, "\r\n");
}

std::string posix_client_script(const fs::path& update_path, const fs::path& current_exe,
                                ProcessId pid, const HandOverLimits& limits) {
    // self_test runs the new executable beside a watchdog that kills it after SELF_TEST_WAIT
    // seconds. A killed test ends with status 137 (128 + 9), which leads to restore like any other
    // non-zero status. When the test ends first, the watchdog's TERM trap also kills its sleep, so
    // none lingers for the rest of the time.
    auto text = posix_preamble({{"SRC", path_to_utf8(update_path)},
                                {"DST", path_to_utf8(current_exe)},
                                {"SELF_TEST_WAIT", std::to_string(limits.self_test_wait.count())}},
                               pid, limits);
    // The new executable is written beside the old one under another name and renamed over it,
    // so the path never holds half a file; it takes the old one's mode from the backup.
    text += R"(BAK="$DST.bak"
NEW="$DST.new"

self_test() {
  "$DST" --self-test </dev/null >/dev/null 2>&1 &
  test_pid=$!
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$SELF_TEST_WAIT" &
    sleeper=$!
    wait "$sleeper"
    kill -KILL "$test_pid" 2>/dev/null
  ) &
  watchdog=$!
  wait "$test_pid"
  status=$?
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  return "$status"
}

restore() {
  rm -f "$NEW"
  cp -p "$BAK" "$NEW" && mv -f "$NEW" "$DST"
  rm -f "$NEW"
  start_detached "$DST"
  rm -f "$0"
  exit 1
}

if ! cp -p "$DST" "$BAK"; then
  rm -f "$BAK"
  start_detached "$DST"
  rm -f "$0"
  exit 1
fi
cp -p "$BAK" "$NEW" && cat "$SRC" >"$NEW" && mv -f "$NEW" "$DST" || restore
self_test || restore
start_detached "$DST"
rm -f "$SRC" "$BAK"
rm -f "$0"
exit 0
)";
    return text;
}

std::string posix_installer_script(const std::vector<std::string>& installer_command, ProcessId pid,
                                   const HandOverLimits& limits) {
    auto text = posix_preamble({}, pid, limits);
    std::string command;
    // Each word is quoted on its own before joining, so xdg-open and /tmp/a b.deb reach
    // start_detached as two arguments, not three.
    for (const auto& word : installer_command)
        command += (command.empty() ? "" : " ") + shell_quote(word);
    text += "start_detached " + command + "\nrm -f \"$0\"\nexit 0\n";
    return text;
}

#ifndef _WIN32
std::vector<std::string> linux_installer_command(const fs::path& package) {
    auto file = path_to_utf8(package);
    const std::vector<std::pair<std::string, std::string>> installers = {
        {"gdebi-gtk", file},
        {"qapt-deb-installer", file},
        {"gnome-software", "--local-filename=" + file},
        {"xdg-open", file},
    };
    for (const auto& [name, argument] : installers) {
        // The path found goes into the command instead of the name, so the script starts the very
        // program found here.
        if (auto program = find_program(name); !program.empty())
            return {path_to_utf8(program), argument};
    }
    throw UpdateError("No program was found to install " + file +
                      "; install it with your package manager.");
}
#endif

ProcessId launch_self_update(const fs::path& update_path, const fs::path& current_exe,
                             ProcessId pid, const HandOverLimits& limits) {
    // The update itself is not checked here. If it is missing, the script's copy step fails and
    // the old client is restored and started.
    require_file(current_exe);
    auto script = hand_over_script_path(update_path);
#ifdef _WIN32
    (void)limits;
    return write_and_start(
        script, windows_script_text(windows_client_script_lines(update_path, current_exe, pid)));
#else
    // A client installed where this user may not write (the system's package) cannot replace
    // itself; say so while the window is still open, rather than restarting the old one.
    auto folder = current_exe.parent_path();
    // The folder's permission counts, not the file's, because the backup, the new file and the
    // rename all change entries in the folder. A bare file name has an empty parent path and is
    // refused too.
    if (::access(folder.c_str(), W_OK) != 0) {
        throw UpdateError("Cannot replace " + path_to_utf8(current_exe) +
                          ": its folder is not writable.");
    }
    return write_and_start(script, posix_client_script(update_path, current_exe, pid, limits));
#endif
}

ProcessId launch_installer_update(const fs::path& installer_path, ProcessId pid,
                                  const HandOverLimits& limits) {
    require_file(installer_path);
    auto script = hand_over_script_path(installer_path);
#ifdef _WIN32
    (void)limits;
    return write_and_start(
        script, windows_script_text(windows_installer_script_lines(installer_path, pid)));
#else
    // The installer is looked up before anything is written, so a desktop without one gets the
    // error and no script is left behind.
    return write_and_start(
        script, posix_installer_script(linux_installer_command(installer_path), pid, limits));
#endif
}

}  // namespace maelstrand::update
