// Test support: the real `maelstrand` program as a user or a script runs it, with piped or
// null standard input, or on a pseudo-terminal of a chosen width.
//
// Threading: a PtyProcess belongs to the test thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace maelstrand::test {

// The exit code of a process that exited by itself; -1 for a signal or a process still running.
int exit_code(const std::optional<int>& status);

std::vector<std::string> lines_of(const std::string& text);

// `maelstrand ARGS...` with the given standard input and extra environment.
std::unique_ptr<ChildProcess> start_cli(std::vector<std::string> args,
                                        ChildStdin input = ChildStdin::null,
                                        std::map<std::string, std::string> env = {});
// Runs the client to its end (bounded); the process is returned for its output.
std::unique_ptr<ChildProcess> run_cli(std::vector<std::string> args, int& code,
                                      std::map<std::string, std::string> env = {});

// A child on a pseudo-terminal of `columns` x 24: its standard input, output and error are the
// terminal, as when a user runs it. The destructor ends it by its id (SIGTERM, then SIGKILL)
// and reaps it.
class PtyProcess {
  public:
    PtyProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
               unsigned short columns);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    // Waits until the output holds `needle`; false after `timeout`.
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
    // Every byte the terminal received so far.
    const std::string& output() const { return output_; }
    // Types `text` (a line end is "\n").
    bool write_input(const std::string& text);
    // Waits (bounded), reading the output meanwhile; the status as waitpid gives it.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    // Reads what is there, waiting at most `wait` for the first bytes.
    void pump(std::chrono::milliseconds wait);
    bool reap(int options);

    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace maelstrand::test
