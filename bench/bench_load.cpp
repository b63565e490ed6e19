// Load benchmark against the real relay process: many paired sessions in this process chatting
// at once while files travel between some of them through the relay. Prints the pairing time,
// the chat latency (send_chat to the peer's event: p50, p99, max), the chat rate, the aggregate
// transfer rate, the relay's peak memory, and every delivery fault (a line lost, repeated or out
// of order, a file altered, an error event).
// Usage: bench_load [--pairs 500] [--lines 10] [--transfers 20] [--file-mib 32]
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>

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

void print_report(const test::LoadSpec& spec, test::LoadReport& report, long relay_peak_kib) {
    std::printf("pairs: %d (%d sessions) paired in %.2f s\n", spec.pairs, spec.pairs * 2,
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
                spec.transfers, static_cast<double>(spec.file_bytes) / test::MiB,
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
    test::LoadSpec spec;
    spec.pairs = 500;
    spec.lines_per_client = 10;
    spec.transfers = 20;
    spec.file_bytes = 32 * test::MiB;
    spec.timeout = std::chrono::seconds(1800);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int value = std::stoi(argv[i + 1]);
        if (flag == "--pairs")
            spec.pairs = value;
        else if (flag == "--lines")
            spec.lines_per_client = value;
        else if (flag == "--transfers")
            spec.transfers = value;
        else if (flag == "--file-mib")
            spec.file_bytes = value * test::MiB;
    }
    raise_descriptor_limit();
    try {
        test::RelayProcess relay;
        test::TempDir work;
        test::LoadReport report = test::run_load(relay.url(), spec, work.path());
        print_report(spec, report, test::peak_resident_kib(relay.process().pid()));
        return report.faults.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
