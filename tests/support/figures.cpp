/*
 * Small helpers for benchmark programs: they read options and number lists from the command line,
 * pick percentiles from samples, and run one measurement per relay variant. int_option() builds on
 * text_option(), with an empty text standing for a missing flag. The variants run one after
 * another, each in a forked child whose exit code is folded into a single status.
 */
#include "tests/support/figures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <system_error>

namespace maelstrand::test {

double percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Ten values with `p` 0.95 give index 9 (9.5 cut down); `p` 1 would give 10, which the minimum
    // brings back to 9.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

std::vector<int> parse_int_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::stoi(item));
    return out;
}

std::string text_option(int argc, char** argv, const std::string& flag,
                        const std::string& fallback) {
    // Stops one short of the end, so a flag without a value after it yields the fallback. The
    // first occurrence wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == flag)
            return argv[i + 1];
    }
    return fallback;
}

std::int64_t int_option(int argc, char** argv, const std::string& flag, std::int64_t fallback) {
    std::string text = text_option(argc, argv, flag, "");
    return text.empty() ? fallback : std::stoll(text);
}

int run_each_relay_variant(const std::function<int(const RelayVariant&)>& run) {
    int status = 0;
    for (const RelayVariant& variant : RELAY_VARIANTS) {
        // What is buffered now would otherwise be written by the child as well.
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (child == 0) {
            int code = 1;
            try {
                code = run(variant);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: %s\n", variant.label, error.what());
            }
            // _exit() does not flush stdio, so the child's buffered output has to be written here.
            std::fflush(nullptr);
            ::_exit(code);
        }
        int child_status = 0;
        while (::waitpid(child, &child_status, 0) < 0) {
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        // A child killed by a signal has no exit code and counts as failed too.
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0)
            status = 1;
    }
    return status;
}

}  // namespace maelstrand::test
