/*
 * Starts children with posix_spawn, sends their output to files, and polls those files and waitpid
 * until a line or an exit appears. An exit status can be collected from the kernel once, so each
 * owner keeps it in status_ and answers from there afterwards. Signals go out only while status_
 * is empty, which keeps them off a pid that is already reaped. RelayProcess builds on this: it
 * launches the service, learns its address from the listening line and asks for the same port
 * again on restart.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace maelstrand::test {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> extra_env, ChildStdin input) {
    std::vector<std::string> env_store;
    // A name in extra_env replaces the inherited entry instead of standing beside it: with HOME
    // set to /tmp/x, an inherited HOME=/root is left out here and HOME=/tmp/x is added below.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (!extra_env.count(name))
            env_store.push_back(entry);
    }
    for (auto& [k, v] : extra_env)
        env_store.push_back(k + "=" + v);
    // Pointers are taken once env_store is complete, because a growing vector may move its strings
    // and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto out = (logs_.path() / "stdout").string();
    auto err = (logs_.path() / "stderr").string();
    int read_end = -1;
    if (input == ChildStdin::pipe) {
        // Close-on-exec, so that no other child inherits the write end and keeps the pipe open.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            throw std::runtime_error("could not create a pipe for " + argv[0]);
        }
        read_end = ends[0];
        stdin_.fd = ends[1];
        // The copy on descriptor 0 does not carry close-on-exec, so it survives into the child.
        // This action must come before the closing of descriptors from 3 up, which takes read_end
        // away.
        posix_spawn_file_actions_adddup2(&actions, read_end, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Nothing else of the test goes with the child: a socket the test closes while the child
    // runs (a proxy's client connection, a libcurl connection) must close for its peer too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
    // error number instead of setting errno.
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the read end closed, a write fails once the child has gone instead
    // of filling a pipe nobody reads.
    if (read_end >= 0)
        ::close(read_end);
    if (rc != 0)
        throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    if (!stop(SIGTERM, std::chrono::seconds(10)))
        stop(SIGKILL, std::chrono::seconds(10));
}

void ChildProcess::StdinPipe::close() {
    if (fd >= 0)
        ::close(fd);
    // Makes a second close, such as the destructor's, do nothing.
    fd = -1;
}

bool ChildProcess::write_stdin(const std::string& text) {
    // A child that exited must fail the write, not end the test process with SIGPIPE.
    static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    std::size_t written = 0;
    while (stdin_.fd >= 0 && written < text.size()) {
        ssize_t n = ::write(stdin_.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return stdin_.fd >= 0;
}

void ChildProcess::close_stdin() {
    stdin_.close();
}

bool ChildProcess::running() {
    if (status_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (!running())
        return status_;
    ::kill(pid_, signal);
    return wait(timeout);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!status_)
        status_ = reap_within(pid_, timeout);
    return status_;
}

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // An interrupted call is tried again; any other error, such as ECHILD, ends the wait at
        // once.
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        // Checked after waitpid, so a zero timeout still reaps a child that has already exited;
        // OwnedChild's destructor relies on this.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

OwnedChild::~OwnedChild() {
    if (wait(std::chrono::milliseconds(0)))
        return;
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
}

std::optional<int> OwnedChild::wait(std::chrono::milliseconds timeout) {
    if (!status_)
        status_ = reap_within(pid_, timeout);
    return status_;
}

std::optional<std::string> ChildProcess::wait_for_stdout(const std::string& needle,
                                                         std::chrono::milliseconds timeout) {
    return wait_for_line("stdout", needle, timeout);
}

std::optional<std::string> ChildProcess::wait_for_stderr(const std::string& needle,
                                                         std::chrono::milliseconds timeout) {
    return wait_for_line("stderr", needle, timeout);
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& stream,
                                                       const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole file is read again on each round, and at least once even with a zero timeout. A
    // child that has exited ends the wait before the deadline.
    do {
        std::istringstream lines(read_file(logs_.path() / stream));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(needle) != std::string::npos)
                return line;
        }
        if (!running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string ChildProcess::stdout_text() const {
    return read_file(logs_.path() / "stdout");
}
std::string ChildProcess::stderr_text() const {
    return read_file(logs_.path() / "stderr");
}

std::string wait_for_listening_url(ChildProcess& process, std::chrono::milliseconds timeout) {
    auto line = process.wait_for_stdout("listening on http://", timeout);
    if (!line) {
        throw std::runtime_error("service did not start; stderr:\n" + process.stderr_text());
    }
    auto start = line->find("http://");
    auto end = line->find_first_of(" \r\n", start);
    return line->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RelayProcess::RelayProcess(std::vector<std::string> extra_args,
                           std::map<std::string, std::string> extra_env)
    : extra_args_(std::move(extra_args)), extra_env_(std::move(extra_env)) {
    launch(0);
}

void RelayProcess::launch(int port) {
    std::vector<std::string> argv = {
        MAELSTRAND_RELAY_BIN, "--listen",   "127.0.0.1",          "--port",
        std::to_string(port), "--data-dir", data_.path().string()};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    process_.emplace(argv, extra_env_);
    url_ = wait_for_listening_url(*process_, std::chrono::seconds(20));
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

void RelayProcess::restart() {
    int port = port_;
    // The old process is ended before the new one starts, because both need the same port and data
    // folder. After kill_hard() its status is normally known already, so no further signal is
    // sent.
    process_.reset();
    launch(port);
}

void RelayProcess::restart(std::map<std::string, std::string> extra_env) {
    // Kept for later restarts without arguments too.
    extra_env_ = std::move(extra_env);
    restart();
}

void RelayProcess::kill_hard() {
    if (process_)
        process_->stop(SIGKILL);
}

}  // namespace maelstrand::test
