// Relay cluster benchmark: many concurrent pairs through one relay node against three nodes
// behind nginx (the shipped configuration), in one run and as a ratio; the time nginx adds to
// one request; and the time from a node's death until the pairs it held exchange lines again.
// Usage: bench_cluster [--pairs 300] [--lines 10] [--transfers 30] [--file-mib 8]
//                      [--requests 2000] [--loss-pairs 24]
#include <chrono>
#include <cstdio>
#include <memory>

#include "net/relay_client.h"
#include "services/http/server.h"
#include "tests/support/cluster.h"
#include "tests/support/figures.h"
#include "tests/support/load.h"
#include "tests/support/pairing.h"

using namespace maelstrand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both rates stay zero when their phase recorded no time, and main reads a zero rate of one node
// as "no ratio to give".
struct Rates {
    double lines_per_second = 0;
    double megabytes_per_second = 0;
    std::size_t faults = 0;
};

Rates load_rates(const std::string& url, const test::LoadPlan& plan) {
    test::TempDir work;
    auto report = test::run_load(url, plan, work.path());
    Rates rates;
    // The check avoids a division by zero. With 300 pairs and 10 lines a side, 6000 delivered
    // lines in 2 s give 3000 lines/s.
    if (report.chat_seconds > 0)
        rates.lines_per_second = static_cast<double>(report.lines_delivered) / report.chat_seconds;
    // A megabyte is 1e6 bytes here, although the file size option counts MiB: 30 files of 8 MiB
    // are 251.7 MB, so 2 s give 125.8 MB/s.
    if (report.transfer_seconds > 0)
        rates.megabytes_per_second =
            static_cast<double>(report.transfer_bytes) / 1e6 / report.transfer_seconds;
    // The full count decides the exit status, while only the first ten texts are printed.
    rates.faults = report.faults.size();
    for (std::size_t i = 0; i < report.faults.size() && i < 10; ++i)
        std::printf("  fault: %s\n", report.faults[i].c_str());
    return rates;
}

// The median time of one message poll of an empty session, on a kept-alive connection.
double median_poll_ms(const std::string& url, int requests) {
    // One client serves every request, so that opening the connection does not weigh on each
    // sample.
    RelayClient client(url);
    std::vector<double> took;
    for (int i = 0; i < requests; ++i) {
        auto started = Clock::now();
        client.get_messages("BENCHAAAAA", 0);
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    return test::percentile(took, 0.5);
}

// An event without a message gives an empty text instead of the exception that at() would throw,
// so a wait predicate can call this on whatever arrives.
std::string chat_text(const test::RecordedEvent& e) {
    return e.payload.contains("message") ? json_text(e.payload.at("message"), "text") : "";
}

// Seconds from a node's death until every pair it held has exchanged a line both ways, with the
// sessions' own hello period.
double seconds_to_meet_again(int pair_count) {
    test::RelayCluster cluster;
    std::vector<std::unique_ptr<test::PairedClients>> pairs;
    for (int i = 0; i < pair_count; ++i)
        pairs.push_back(std::make_unique<test::PairedClients>(cluster.url()));
    // The first poll of every session has reached a node once the pairs met.
    auto lost = cluster.node_of(pairs.front()->alice().session->pair_code().session_id);
    if (!lost)
        throw std::runtime_error("the first pair's node is not known");
    // These pointers borrow from `pairs`, which must outlive them; the clients are on the heap, so
    // their addresses hold.
    std::vector<test::PairedClients*> moved;
    for (auto& pair : pairs) {
        if (cluster.has_seen(*lost, pair->alice().session->pair_code().session_id))
            moved.push_back(pair.get());
    }
    // The clock starts before the kill, so the time the kill itself takes is part of the result.
    auto killed_at = Clock::now();
    cluster.node(*lost).kill_hard();
    // All lines go out before the first wait, so the pairs recover side by side and the result is
    // the slowest pair's time: recoveries after 2, 5 and 3 s give about 5 s, not 10.
    for (auto* pair : moved) {
        pair->alice().session->send_chat("after the loss, from alice");
        pair->bob().session->send_chat("after the loss, from bob");
    }
    for (auto* pair : moved) {
        // Each side's log is searched for the other side's line, so a pair counts only once both
        // directions work.
        for (auto [log, text] : {std::pair{&pair->bob().events, "after the loss, from alice"},
                                 std::pair{&pair->alice().events, "after the loss, from bob"}}) {
            // A named copy, because a C++17 lambda cannot capture a structured binding.
            std::string expected = text;
            // The 60 s apply to each wait anew, not to the whole loop; one timeout throws and ends
            // the benchmark with status 1.
            if (!log->wait_for(
                    [&](const test::RecordedEvent& e) {
                        return e.type == "chat" && chat_text(e) == expected;
                    },
                    60s))
                throw std::runtime_error("a moved pair did not meet again within 60 s");
        }
    }
    std::printf("node loss: %zu of %d pairs were on the lost node\n", moved.size(), pair_count);
    // The value is computed before the locals are destroyed, so taking down the pairs and the
    // cluster is not counted.
    return std::chrono::duration<double>(Clock::now() - killed_at).count();
}

}  // namespace

int main(int argc, char** argv) {
    // A machine without nginx skips the benchmark with status 0 and does not count as a failure.
    if (test::nginx_binary().empty()) {
        std::fprintf(stderr, "nginx is not installed: no cluster benchmark\n");
        return 0;
    }
    // Both runs get this same plan; otherwise their ratio would mean nothing.
    test::LoadPlan plan;
    plan.pairs = static_cast<int>(test::int_option(argc, argv, "--pairs", 300));
    plan.lines_per_client = static_cast<int>(test::int_option(argc, argv, "--lines", 10));
    plan.transfers = static_cast<int>(test::int_option(argc, argv, "--transfers", 30));
    plan.file_bytes = test::int_option(argc, argv, "--file-mib", 8) * test::MiB;
    plan.timeout = std::chrono::seconds(1800);
    int requests = static_cast<int>(test::int_option(argc, argv, "--requests", 2000));
    int loss_pairs = static_cast<int>(test::int_option(argc, argv, "--loss-pairs", 24));
    // This comes before any relay starts, because child processes inherit the limit.
    http::raise_descriptor_limit();
    try {
        Rates one;
        Rates three;
        double direct_ms = 0;
        double proxied_ms = 0;
        {
            // The single relay leaves scope before the cluster is built, so that the two do not
            // compete for the machine. The poll is timed after the load on both, which keeps the
            // two medians comparable.
            test::RelayProcess relay;
            one = load_rates(relay.url(), plan);
            direct_ms = median_poll_ms(relay.url(), requests);
        }
        {
            test::RelayCluster cluster;
            three = load_rates(cluster.url(), plan);
            proxied_ms = median_poll_ms(cluster.url(), requests);
        }
        std::printf("%d pairs, %d lines each side, %d x %.0f MiB files\n", plan.pairs,
                    plan.lines_per_client, plan.transfers,
                    static_cast<double>(plan.file_bytes) / test::MiB);
        std::printf("one node:            %8.0f lines/s  %7.1f MB/s\n", one.lines_per_second,
                    one.megabytes_per_second);
        std::printf("three nodes + nginx: %8.0f lines/s  %7.1f MB/s\n", three.lines_per_second,
                    three.megabytes_per_second);
        std::printf("ratio (three / one): %8.2f lines    %7.2f bytes\n",
                    one.lines_per_second > 0 ? three.lines_per_second / one.lines_per_second : 0,
                    one.megabytes_per_second > 0
                        ? three.megabytes_per_second / one.megabytes_per_second
                        : 0);
        // The difference of two medians, such as 0.350 - 0.200 = +0.150 ms; noise can make it
        // negative.
        std::printf("median poll: %.3f ms direct, %.3f ms through nginx (+%.3f ms)\n", direct_ms,
                    proxied_ms, proxied_ms - direct_ms);
        // The argument is evaluated before this line is printed, so the function's own "node loss"
        // line comes out first.
        std::printf("node death to its pairs meeting again: %.2f s\n",
                    seconds_to_meet_again(loss_pairs));
        // Any fault in either load run gives status 1; a failed reunion never gets here, because
        // it throws.
        return one.faults + three.faults == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
