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
    std::vector<std::string> argv = {
        account_service_binary(), "--listen", "127.0.0.1", "--port", "0", "--data-dir",
        data_.path().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_.emplace(argv);
    url_ = wait_for_listening_url(*process_, std::chrono::seconds(20));
}

std::string AccountProcess::add_account(const std::string& name) {
    ChildProcess command(
        {account_service_binary(), "add-account", name, "--data-dir", data_.path().string()});
    auto status = command.stop(0, std::chrono::seconds(20));  // signal 0: only wait for the exit
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("add-account failed: " + command.stderr_text());
    auto credential = command.stdout_text();
    while (!credential.empty() && (credential.back() == '\n' || credential.back() == '\r'))
        credential.pop_back();
    return credential;
}

}  // namespace maelstrand::test
