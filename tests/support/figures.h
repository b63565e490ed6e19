// Test support for benchmarks: order statistics of measured values, the comma-separated
// number lists of their command lines and their integer options.
//
// Threading: free functions without shared state; run_each_relay_variant() forks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace maelstrand::test {

// The value below which the fraction `p` (0 to 1) of `values` lies; 0 for no values. Sorts
// `values`.
double percentile(std::vector<double>& values, double p);

// "50,200,500" -> {50, 200, 500}. Fails with std::invalid_argument for an item that is not a
// number.
std::vector<int> parse_int_list(const std::string& text);

// The value after `flag` ("--mib 256") on a command line, else `fallback`. Fails with
// std::invalid_argument when the value is not a number.
std::int64_t int_option(int argc, char** argv, const std::string& flag, std::int64_t fallback);
// The same for a text value.
std::string text_option(int argc, char** argv, const std::string& flag,
                        const std::string& fallback);

// The relays a benchmark compares in one run: one that holds requests until there is
// something to answer, and the same relay with that switched off.
struct RelayVariant {
    const char* label;
    std::vector<std::string> args;
};
inline const std::vector<RelayVariant> RELAY_VARIANTS = {{"relay that waits", {}},
                                                         {"relay with --no-wait", {"--no-wait"}}};

// Runs `run` once for each of RELAY_VARIANTS, each in a child process of its own, so that no
// variant's figures carry what another left behind in the process (the heap the allocator keeps,
// the peak resident size). Call it while this process has no other thread. An exception in a
// run is printed and counts as a failure. 0 when every run returned 0.
int run_each_relay_variant(const std::function<int(const RelayVariant&)>& run);

}  // namespace maelstrand::test
