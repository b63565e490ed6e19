// Test support: real child processes, temporary folders and the service processes the tests
// talk to. Every process a test starts is ended by its id when its owner goes out of scope.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace maelstrand::test {

// Where a child's standard input comes from: /dev/null, or a pipe the test writes to.
enum class ChildStdin { null, pipe };

// A child process whose stdout and stderr go to files. The destructor sends SIGTERM, waits a
// bounded time, then SIGKILL, and reaps the child.
class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {},
                 ChildStdin input = ChildStdin::null);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until stdout holds a line that contains `needle`; returns that line.
    std::optional<std::string> wait_for_stdout(const std::string& needle,
                                               std::chrono::milliseconds timeout);
    // The same for stderr, where the services write their access log: a request's line is
    // written after its reply, so a client may see the reply first.
    std::optional<std::string> wait_for_stderr(const std::string& needle,
                                               std::chrono::milliseconds timeout);
    std::string stdout_text() const;
    std::string stderr_text() const;
    // Sends `signal` and waits (bounded) for the exit; returns the exit status as waitpid gives it,
    // or nullopt when the process did not end in time.
    std::optional<int> stop(int signal,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    // Waits (bounded) for the process to exit by itself; the exit status as waitpid gives it,
    // or nullopt when it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // With ChildStdin::pipe: writes all of `text` to the child's standard input; false when the
    // pipe is closed or the child stopped reading. close_stdin() gives the child end of input.
    bool write_stdin(const std::string& text);
    void close_stdin();

  private:
    std::optional<std::string> wait_for_line(const std::string& stream, const std::string& needle,
                                             std::chrono::milliseconds timeout);
    // The write end of the stdin pipe; closed on destruction (never inherited by other children).
    struct StdinPipe {
        int fd = -1;
        StdinPipe() = default;
        StdinPipe(const StdinPipe&) = delete;
        StdinPipe& operator=(const StdinPipe&) = delete;
        ~StdinPipe() { close(); }
        void close();
    };

    TempDir logs_;
    StdinPipe stdin_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The real relay service on an ephemeral loopback port, keeping its data in its own folder.
class RelayProcess {
  public:
    explicit RelayProcess(std::vector<std::string> extra_args = {},
                          std::map<std::string, std::string> extra_env = {});
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }
    // Ends the process (SIGTERM) and starts it again on the same port with the same data.
    void restart();
    // The same, with these environment variables in place of the ones it ran with.
    void restart(std::map<std::string, std::string> extra_env);
    void kill_hard();  // SIGKILL: no clean shutdown
    ChildProcess& process() { return *process_; }

  private:
    void launch(int port);
    TempDir data_;
    std::vector<std::string> extra_args_;
    std::map<std::string, std::string> extra_env_;
    std::optional<ChildProcess> process_;
    std::string url_;
    int port_ = 0;
};

// Waits (bounded) for the child `pid` of this process to exit and reaps it; the exit status as
// waitpid gives it, or nullopt when it still runs (or is no child of ours).
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout);

// A child that this process started some other way (a detached start of the code under test):
// reaped on destruction, after SIGKILL by its id when it still runs.
class OwnedChild {
  public:
    explicit OwnedChild(pid_t pid) : pid_(pid) {}
    ~OwnedChild();
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    // As reap_within; once reaped, the status is kept.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    pid_t pid_;
    std::optional<int> status_;
};

// Reads a service's "listening on http://HOST:PORT" line; returns the URL.
std::string wait_for_listening_url(ChildProcess& process, std::chrono::milliseconds timeout);

}  // namespace maelstrand::test
