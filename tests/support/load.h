// Test support: many paired sessions at once on one relay, chatting while some of them send
// files, with every delivery checked: each chat line reaches the peer exactly once and in the
// order it was sent, each file arrives intact, and no session reports an error. The load test
// runs it small; the load benchmark runs it large and prints its figures.
//
// Lines go back to back (every client's lines at once: the relay's throughput under a burst) or
// paced, each client one line every `line_interval`, the clients spread evenly over it (the
// latency of a line under a steady load).
//
// Threading: run_load() works on the caller's thread, apart from one short-lived thread per
// pair while the pairs meet; the sessions' own threads do the rest. It returns after every
// session it made has stopped. run_load_in_processes() forks, and must be called while this
// process has no other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace maelstrand::test {

struct LoadPlan {
    int pairs = 30;
    int lines_per_client = 5;  // chat lines each side of every pair sends, back to back
    int transfers = 3;         // files sent alongside, alice to bob of the first pairs
    std::int64_t file_bytes = 3 * MiB;
    std::chrono::seconds timeout{120};           // bound of every wait
    std::chrono::milliseconds line_interval{0};  // 0: each client's lines back to back
    int pairs_meeting_at_once = 0;               // 0: all pairs meet at the same moment
};

struct LoadReport {
    // Every lost, repeated, reordered or altered delivery and every error event, one text each.
    std::vector<std::string> faults;
    long lines_sent = 0;
    long lines_delivered = 0;
    std::vector<double> chat_latency_ms;  // send_chat call to the peer's "chat" event
    double pairing_seconds = 0;           // until every pair was paired
    double chat_seconds = 0;              // first line sent to last line delivered
    double transfer_seconds = 0;          // first send_file to the last file received
    std::int64_t transfer_bytes = 0;      // bytes of the files received intact
};

// Runs `plan` against the relay at `relay_url`; files are made and received under `work_dir`.
LoadReport run_load(const std::string& relay_url, const LoadPlan& plan,
                    const std::filesystem::path& work_dir);

// The same plan spread over `processes` child processes (the pairs and the transfers divided
// among them, so that no one process of thousands of sessions bounds the figures), each
// reporting back through a pipe; the reports merged. `watch` runs on a thread of this process
// while the children run and is asked to end when `done` turns true. A child that fails or
// reports nothing is a fault of the report.
LoadReport run_load_in_processes(const std::string& relay_url, const LoadPlan& plan, int processes,
                                 const std::filesystem::path& work_dir,
                                 const std::function<void(const std::atomic<bool>& done)>& watch);

}  // namespace maelstrand::test
