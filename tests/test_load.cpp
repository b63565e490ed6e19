// The relay under many paired sessions at once, chatting while files travel beside them: every
// line arrives exactly once and in order, every file arrives intact. Nothing here is timed; the
// figures of a large run come from bench/bench_load.
#include <gtest/gtest.h>

#include "tests/support/load.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

TEST(RelayLoad, EveryLineArrivesOnceAndInOrderAndEveryFileIntact) {
    test::RelayProcess relay;
    test::TempDir work;
    test::LoadPlan plan;
    plan.pairs = 30;
    plan.lines_per_client = 5;
    plan.transfers = 3;
    plan.file_bytes = 3 * test::MiB;
    plan.timeout = std::chrono::seconds(300);
    test::LoadReport report = test::run_load(relay.url(), plan, work.path());
    for (const auto& fault : report.faults)
        ADD_FAILURE() << fault;
    EXPECT_EQ(report.lines_sent, 30 * 2 * 5);
    EXPECT_EQ(report.lines_delivered, report.lines_sent);
    EXPECT_EQ(report.transfer_bytes, 3 * plan.file_bytes);
}

// Paced lines, the pairs and files spread over two processes: what each process saw comes back
// whole, and nothing a process lost or could not report passes unseen.
TEST(RelayLoad, APlanSpreadOverProcessesReportsEveryLineAndFile) {
    test::RelayProcess relay;
    test::TempDir work;
    test::LoadPlan plan;
    plan.pairs = 6;
    plan.lines_per_client = 3;
    plan.line_interval = std::chrono::milliseconds(30);
    plan.transfers = 2;
    plan.file_bytes = test::MiB;
    plan.timeout = std::chrono::seconds(300);
    std::atomic<bool> watched{false};
    test::LoadReport report = test::run_load_in_processes(
        relay.url(), plan, 2, work.path(), [&](const std::atomic<bool>&) { watched = true; });
    for (const auto& fault : report.faults)
        ADD_FAILURE() << fault;
    EXPECT_TRUE(watched);
    EXPECT_EQ(report.lines_sent, 6 * 2 * 3);
    EXPECT_EQ(report.lines_delivered, report.lines_sent);
    EXPECT_EQ(report.chat_latency_ms.size(), static_cast<std::size_t>(report.lines_sent));
    EXPECT_EQ(report.transfer_bytes, 2 * plan.file_bytes);
}

}  // namespace
}  // namespace maelstrand
