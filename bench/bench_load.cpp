// Load benchmark against the real relay process: many paired sessions chatting at once while
// files travel between some of them through the relay. The sessions are spread over several
// processes, so that the figures are the relay's and the sessions', not those of one process
// that runs thousands of them.
//
// Two rounds for each relay variant (one that holds requests, one with --no-wait):
//   paced: every client sends one line every --interval-ms, the clients spread evenly over
//          the interval; the latency of a line under a steady load;
//   burst: every client sends all its lines back to back at once; how many lines a second the
//          relay carries, and how long the last of them queue.
// Each prints the pairing time, the chat latency (send_chat to the peer's event: p50, p99,
// max), the chat rate, the aggregate transfer rate (paced round), the relay's peak resident
// memory and its peak of open descriptors, and every delivery fault (a line lost, repeated or
// out of order, a file altered, an error event).
// Usage: bench_load [--pairs 1000] [--processes 4] [--lines 10] [--interval-ms 1000]
//                   [--burst-pairs 500] [--transfers 20] [--file-mib 32] [--store sqlite]
//                   [--meeting-at-once 0] [--relay-threads 2]
// --burst-pairs 0 skips the burst round; --store chooses the relay's store (sqlite or memory);
// --meeting-at-once bounds the pairs of each process that meet at the same time (0: all).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "services/http/server.h"
#include "tests/support/figures.h"
#include "tests/support/load.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"

using namespace maelstrand;

namespace {

void raise_hard_descriptor_limit(long wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max >= static_cast<rlim_t>(wanted))
        return;
    limit.rlim_max = static_cast<rlim_t>(wanted);
    setrlimit(RLIMIT_NOFILE, &limit);  // refused without the privilege: the limit stays
}

long open_descriptors(pid_t pid) {
    long count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

void print_report(const char* round, const test::LoadPlan& plan, test::LoadReport& report,
                  long relay_peak_kib, long relay_peak_fds) {
    std::printf("%s: %d pairs (%d sessions) paired in %.2f s\n", round, plan.pairs, plan.pairs * 2,
                report.pairing_seconds);
    std::printf(
        "  chat: %ld of %ld lines delivered in order in %.2f s (%.0f lines/s), latency p50 %.1f "
        "ms, p99 %.1f ms, max %.1f ms\n",
        report.lines_delivered, report.lines_sent, report.chat_seconds,
        report.chat_seconds > 0 ? static_cast<double>(report.lines_delivered) / report.chat_seconds
                                : 0.0,
        test::percentile(report.chat_latency_ms, 0.5),
        test::percentile(report.chat_latency_ms, 0.99),
        test::percentile(report.chat_latency_ms, 1.0));
    if (plan.transfers > 0) {
        std::printf("  transfers: %d x %.0f MiB, %.0f MiB intact in %.2f s (%.1f MB/s together)\n",
                    plan.transfers, static_cast<double>(plan.file_bytes) / test::MiB,
                    static_cast<double>(report.transfer_bytes) / test::MiB, report.transfer_seconds,
                    report.transfer_seconds > 0
                        ? static_cast<double>(report.transfer_bytes) / 1e6 / report.transfer_seconds
                        : 0.0);
    }
    std::printf("  relay: peak RSS %.1f MiB, peak open descriptors %ld\n",
                static_cast<double>(relay_peak_kib) / 1024.0, relay_peak_fds);
    std::printf("  faults: %zu\n", report.faults.size());
    for (std::size_t i = 0; i < report.faults.size() && i < 20; ++i)
        std::printf("    %s\n", report.faults[i].c_str());
    std::fflush(stdout);
}

// One round on a relay of its own, so that each round's peaks are its own.
int run_round(const char* round, const test::RelayVariant& variant, const test::LoadPlan& plan,
              int processes, const std::string& store, int relay_threads, long descriptors) {
    // Every session keeps two connections (its poll thread's, which holds the poll and posts
    // the hellos, and its sending thread's), and every transfer a few more for its chunks.
    // Beyond what the descriptors allow, the relay sheds idle connections (a session's sending
    // thread opens its own again for its next post).
    const long wanted = 4L * plan.pairs + 8L * plan.transfers + 1000L;
    const long connections = std::min(wanted, descriptors - 1000L);
    std::vector<std::string> args = variant.args;
    args.insert(args.end(), {"--max-connections", std::to_string(connections), "--store", store,
                             "--threads", std::to_string(relay_threads)});
    test::RelayProcess relay(args);
    test::TempDir work;
    const pid_t relay_pid = relay.process().pid();
    std::atomic<long> peak_fds{0};
    test::LoadReport report = test::run_load_in_processes(
        relay.url(), plan, processes, work.path(), [&](const std::atomic<bool>& done) {
            while (!done) {
                peak_fds = std::max(peak_fds.load(), open_descriptors(relay_pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    print_report(round, plan, report, test::peak_resident_kib(relay_pid), peak_fds);
    return report.faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    test::LoadPlan paced;
    paced.pairs = static_cast<int>(test::int_option(argc, argv, "--pairs", 1000));
    paced.lines_per_client = static_cast<int>(test::int_option(argc, argv, "--lines", 10));
    paced.line_interval =
        std::chrono::milliseconds(test::int_option(argc, argv, "--interval-ms", 1000));
    paced.transfers = static_cast<int>(test::int_option(argc, argv, "--transfers", 20));
    paced.file_bytes = test::int_option(argc, argv, "--file-mib", 32) * test::MiB;
    paced.timeout = std::chrono::seconds(1800);
    paced.pairs_meeting_at_once =
        static_cast<int>(test::int_option(argc, argv, "--meeting-at-once", 0));
    test::LoadPlan burst = paced;
    burst.pairs = static_cast<int>(test::int_option(argc, argv, "--burst-pairs", 500));
    burst.line_interval = std::chrono::milliseconds(0);
    burst.transfers = 0;
    const int processes = static_cast<int>(test::int_option(argc, argv, "--processes", 4));
    const std::string store = test::text_option(argc, argv, "--store", "sqlite");
    const int relay_threads = static_cast<int>(test::int_option(argc, argv, "--relay-threads", 2));
    // Thousands of pairs need more descriptors than a usual hard limit allows: a privileged run
    // raises it, and the relay and the load processes inherit it.
    raise_hard_descriptor_limit(1L << 16);
    const auto descriptors = static_cast<long>(http::raise_descriptor_limit());
    try {
        int status = 0;
        for (const auto& variant : test::RELAY_VARIANTS) {
            std::printf("---- %s\n", variant.label);
            status |=
                run_round("paced", variant, paced, processes, store, relay_threads, descriptors);
            if (burst.pairs > 0)
                status |= run_round("burst", variant, burst, processes, store, relay_threads,
                                    descriptors);
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
