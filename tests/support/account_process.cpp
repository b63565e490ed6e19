/*
 * Runs the account service as a child process and changes its accounts through separate
 * short-lived runs of the same executable on the same data folder. The constructor returns only
 * once the service's URL is known, so the object is usable as soon as it exists.
 */
#include "tests/support/account_process.h"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

namespace maelstrand::test {

std::string account_service_binary() {
#ifdef MAELSTRAND_ACCOUNT_BIN
    return MAELSTRAND_ACCOUNT_BIN;
#else
    throw std::runtime_error("this build has no maelstrand-account");
#endif
}

AccountProcess::AccountProcess(std::vector<std::string> extra_args) {
    // Port 0 lets the system pick a free port, so the real address has to be learned from the
    // running child.
    std::vector<std::string> argv = {
        account_service_binary(), "--listen", "127.0.0.1", "--port", "0", "--data-dir",
        data_.path().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_.emplace(argv);
    url_ = wait_for_listening_url(*process_, std::chrono::seconds(20));
}

namespace {

// Runs a subcommand of the service on `data_dir`; its standard output.
std::string run_subcommand(const std::string& command_name, const std::string& name,
                           const std::filesystem::path& data_dir) {
    ChildProcess command(
        {account_service_binary(), command_name, name, "--data-dir", data_dir.string()});
    auto status = command.stop(0, std::chrono::seconds(20));  // signal 0: only wait for the exit
    // A timeout, death by signal and a non-zero exit code all throw, with the child's error output
    // in the message. WEXITSTATUS means something only after WIFEXITED holds, hence the order.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error(command_name + " failed: " + command.stderr_text());
    return command.stdout_text();
}

}  // namespace

void AccountProcess::remove_account(const std::string& name) {
    run_subcommand("remove-account", name, data_.path());
}

std::string AccountProcess::add_account(const std::string& name) {
    auto credential = run_subcommand("add-account", name, data_.path());
    // Strips every trailing line end, so "abc\r\n" becomes "abc".
    while (!credential.empty() && (credential.back() == '\n' || credential.back() == '\r'))
        credential.pop_back();
    return credential;
}

}  // namespace maelstrand::test
