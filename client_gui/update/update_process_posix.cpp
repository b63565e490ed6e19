/*
 * Starts child processes with posix_spawn and watches them by id. Both starts prepare a SpawnSetup
 * with quiet_child() before calling spawn(). The self-test then waits against a steady-clock
 * deadline and kills and reaps a child that misses it, while the detached start returns the id
 * without waiting. Failures reach the caller as UpdateError, except in find_program(), which
 * returns an empty path.
 */
#include "client_gui/update/update_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"

extern char** environ;

namespace maelstrand::update {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    // A copy would make two destructors release the same attributes and actions.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard streams on the null device, no other descriptor inherited, the signals that a
    // front end ignores or blocks back at their defaults.
    void quiet_child(short extra_flags) {
        // The opens happen in the child, on the numbers 0, 1 and 2 themselves, so they replace
        // whatever streams it inherited.
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // File actions run in the order they were added, so this closes from 3 upwards after the
        // three streams are in place. The call exists from glibc 2.34 on.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals both survive the start of a new program, so without
        // these two sets the child would keep the settings of this process.
        posix_spawnattr_setsigmask(&attributes_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes_, &defaults);
        // The mask and the default set take effect only through their flags. The call replaces all
        // flags at once, so the caller's extra one has to be joined in here.
        posix_spawnattr_setflags(
            &attributes_,
            static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    }

    // The child's id, or the error number of a failed start.
    std::pair<pid_t, int> spawn(const fs::path& program, const std::vector<std::string>& args) {
        // The argv pointers lead into these strings, so the store must be complete before the
        // first pointer is taken; growing it later could move them.
        std::vector<std::string> argv_store{program.string()};
        argv_store.insert(argv_store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_store)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // The error number is the return value, not errno. The program is taken as a path, with no
        // search in PATH.
        int rc = posix_spawn(&pid, program.c_str(), &actions_, &attributes_, argv.data(), environ);
        return {pid, rc};
    }

  private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// Reaps `pid` if it has ended by `deadline`; nullopt when it still runs then.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    // A process descriptor lets the wait sleep until the exit itself; without one (an old
    // kernel) the child is looked at in short steps.
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The exit is looked at before the deadline, so a child that has already ended is reaped even
    // when no time is left.
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        // Cut to whole milliseconds, so a rest below 1 ms counts as none left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Neither branch decides the result: the loop returns to waitpid, so an early or
        // interrupted wake costs just another round.
        if (handle) {
            pollfd ready{handle.get(), POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

std::string seconds_text(std::chrono::milliseconds limit) {
    // The stream drops trailing zeros: 30000 ms reads "30" and 1500 ms reads "1.5".
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0;
    return text.str();
}

}  // namespace

void verify_update_executable(const fs::path& path, std::chrono::milliseconds limit) {
    SpawnSetup setup;
    setup.quiet_child(0);
    auto [pid, rc] = setup.spawn(path, {"--self-test"});
    if (rc != 0)
        throw UpdateError("Downloaded update could not start: " + std::string(std::strerror(rc)));
    auto status = wait_until(pid, Clock::now() + limit);
    if (!status) {
        ::kill(pid, SIGKILL);
        // A killed child stays a zombie until it is reaped. This wait blocks and is repeated when
        // a signal interrupts it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw UpdateError("Downloaded update could not start: it did not finish within " +
                          seconds_text(limit) + " seconds");
    }
    // A child ended by a signal has no exit status, so WIFEXITED is tested before the status is
    // read.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw UpdateError("Downloaded update failed its startup self-test.");
}

ProcessId start_detached(const fs::path& program, const std::vector<std::string>& args) {
    SpawnSetup setup;
    setup.quiet_child(POSIX_SPAWN_SETSID);
    auto [pid, rc] = setup.spawn(program, args);
    if (rc != 0)
        throw UpdateError("Could not start " + program.string() + ": " + std::strerror(rc));
    return pid;
}

fs::path current_executable_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw UpdateError("The running executable could not be found: " + ec.message());
    return path;
}

ProcessId current_process_id() {
    return ::getpid();
}

fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to these three folders, while a PATH set to the empty text gives no
    // folder at all.
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::istringstream parts(folders);
    for (std::string folder; std::getline(parts, folder, ':');) {
        // A shell reads an empty entry as the current folder; here it is passed over.
        if (folder.empty())
            continue;
        auto candidate = fs::path(folder) / name;
        std::error_code ec;
        // X_OK is also granted on a folder that may be searched, so the file type is tested first.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

}  // namespace maelstrand::update
