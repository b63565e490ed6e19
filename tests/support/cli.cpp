/*
 * Starts the command-line client either as a plain child process or on a pseudo-terminal, and
 * collects what it prints. For the terminal case one thread does everything: waiting for text and
 * waiting for the exit both read the terminal as they go, and the exit status is stored once the
 * child is reaped, which later calls and the destructor rely on.
 */
#include "tests/support/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace maelstrand::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto EXIT_WAIT = std::chrono::seconds(30);

std::string cli_binary() {
#ifdef MAELSTRAND_CLI_BIN
    return MAELSTRAND_CLI_BIN;
#else
    throw std::runtime_error("the command-line client is not built");
#endif
}

}  // namespace

int exit_code(const std::optional<int>& status) {
    // A child that called exit(3) gives 3; one ended by SIGTERM, or a wait that timed out, gives
    // -1.
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, a final line end adds none,
    // and empty text gives an empty list.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::unique_ptr<ChildProcess> start_cli(std::vector<std::string> args, ChildStdin input,
                                        std::map<std::string, std::string> env) {
    args.insert(args.begin(), cli_binary());
    return std::make_unique<ChildProcess>(std::move(args), std::move(env), input);
}

std::unique_ptr<ChildProcess> run_cli(std::vector<std::string> args, int& code,
                                      std::map<std::string, std::string> env) {
    auto process = start_cli(std::move(args), ChildStdin::null, std::move(env));
    code = exit_code(process->wait(EXIT_WAIT));
    return process;
}

PtyProcess::PtyProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env,
                       unsigned short columns) {
    argv.insert(argv.begin(), cli_binary());
    // Everything the child needs is built before the fork: after it, only exec.
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Inherited variables that extra_env also sets are left out, so no name appears twice in
        // the child's environment. The name is the part before the first '='.
        if (!extra_env.count(entry.substr(0, entry.find('='))))
            env_store.push_back(entry);
    }
    for (auto& [name, value] : extra_env)
        env_store.push_back(name + "=" + value);
    // These pointers refer to the characters inside env_store, which must not change from here
    // until the exec. execve needs both arrays to end in a null pointer.
    std::vector<char*> envp;
    for (auto& entry : env_store)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0)
        throw std::runtime_error("could not start a pseudo-terminal");
    // If the exec fails, _exit ends the child without running the exit handlers or flushing the
    // stream buffers it copied from the test process. The parent then sees exit code 127.
    if (pid_ == 0) {
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyProcess::~PtyProcess() {
    // Once status_ is set the child has been reaped and its id may belong to another process, so
    // no signal may be sent.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            // Blocks until the killed child is collected, so no zombie is left.
            reap(0);
        }
    }
    if (master_ >= 0)
        ::close(master_);
}

void PtyProcess::pump(std::chrono::milliseconds wait) {
    pollfd poll_fd{master_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    // Only the first poll waits; after a read the timeout drops to 0, so the loop takes what is
    // already there and returns.
    while (::poll(&poll_fd, 1, timeout) > 0) {
        char buffer[4096];
        ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0)
            return;  // EIO: the child's side is closed
        output_.append(buffer, static_cast<std::size_t>(got));
        timeout = 0;
    }
}

bool PtyProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Searches everything received since the start, so text printed before the call matches at
    // once.
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
    return true;
}

bool PtyProcess::write_input(const std::string& text) {
    std::size_t written = 0;
    // A write may take only part of the text, so the loop goes on from the first unwritten byte
    // and repeats a call a signal interrupted.
    while (written < text.size()) {
        ssize_t n = ::write(master_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool PtyProcess::reap(int options) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, options);
    // With WNOHANG, waitpid returns 0 while the child still runs, and status_ stays empty.
    if (done == pid_)
        status_ = status;
    return status_.has_value();
}

std::optional<int> PtyProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Reading between the checks keeps a child that prints a lot from blocking on a full terminal
    // buffer and never exiting. The child is checked before the deadline, so a timeout of 0 still
    // notices one that has already ended.
    while (!status_ && !reap(WNOHANG)) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        pump(std::chrono::milliseconds(50));
    }
    // Collects output written between the last read and the exit.
    pump(std::chrono::milliseconds(0));
    return status_;
}

}  // namespace maelstrand::test
