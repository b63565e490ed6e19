// Load benchmark against the real relay process: many paired sessions in this process chatting
// at once while files travel between some of them through the relay. Prints the pairing time,
// the chat latency (send_chat to the peer's event: p50, p99, max), the chat rate, the aggregate
// transfer rate, the relay's peak memory, and every delivery fault (a line lost, repeated or out
// of order, a file altered, an error event).
// Usage: bench_load [--pairs 500] [--lines 10] [--transfers 20] [--file-mib 32]
#include <sys/resource.h>

#include <cstdio>

#include "tests/support/figures.h"
#include "tests/support/load.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"

using namespace maelstrand;

namespace {

// A thousand sessions keep a thousand connections open; take every descriptor allowed.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void print_report(const test::LoadPlan& plan, test::LoadReport& report, long relay_peak_kib) {
    std::printf("pairs: %d (%d sessions) paired in %.2f s\n", plan.pairs, plan.pairs * 2,
                report.pairing_seconds);
    std::printf(
        "chat: %ld of %ld lines delivered in order in %.2f s (%.0f lines/s), latency p50 %.1f ms, "
        "p99 %.1f ms, max %.1f ms\n",
        report.lines_delivered, report.lines_sent, report.chat_seconds,
        report.chat_seconds > 0 ? static_cast<double>(report.lines_delivered) / report.chat_seconds
                                : 0.0,
        test::percentile(report.chat_latency_ms, 0.5),
        test::percentile(report.chat_latency_ms, 0.99),
        test::percentile(report.chat_latency_ms, 1.0));
    std::printf("transfers: %d x %.0f MiB, %.0f MiB intact in %.2f s (%.1f MB/s together)\n",
                plan.transfers, static_cast<double>(plan.file_bytes) / test::MiB,
                static_cast<double>(report.transfer_bytes) / test::MiB, report.transfer_seconds,
                report.transfer_seconds > 0
                    ? static_cast<double>(report.transfer_bytes) / 1e6 / report.transfer_seconds
                    : 0.0);
    std::printf("relay peak RSS: %.1f MiB\n", static_cast<double>(relay_peak_kib) / 1024.0);
    std::printf("faults: %zu\n", report.faults.size());
    for (std::size_t i = 0; i < report.faults.size() && i < 20; ++i)
        std::printf("  %s\n", report.faults[i].c_str());
}

}  // namespace

int main(int argc, char** argv) {
    test::LoadPlan plan;
    plan.pairs = static_cast<int>(test::int_option(argc, argv, "--pairs", 500));
    plan.lines_per_client = static_cast<int>(test::int_option(argc, argv, "--lines", 10));
    plan.transfers = static_cast<int>(test::int_option(argc, argv, "--transfers", 20));
    plan.file_bytes = test::int_option(argc, argv, "--file-mib", 32) * test::MiB;
    plan.timeout = std::chrono::seconds(1800);
    raise_descriptor_limit();
    try {
        int status = 0;
        for (const auto& variant : test::RELAY_VARIANTS) {
            std::printf("---- %s\n", variant.label);
            test::RelayProcess relay(variant.args);
            test::TempDir work;
            test::LoadReport report = test::run_load(relay.url(), plan, work.path());
            print_report(plan, report, test::peak_resident_kib(relay.process().pid()));
            status |= report.faults.empty() ? 0 : 1;
        }
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
