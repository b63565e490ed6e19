// End-to-end relay transfer benchmark: a relay process, two paired sessions in this process, and
// one large file sent through the relay in the streaming hash-last mode (the usual case). The
// receiver announces no direct path, so that the relay carries the file.
//
// Prints the transfer rate, the peak memory of this process (both sides live here) and of the
// relay, and the single-core SHA-256 rate measured in the same run. The whole-file hash is the
// serial floor of a transfer on each side, so the ratio of the two rates says how close the
// transfer comes to that limit.
//
// Then `--files` files of 1 MiB go the same way, each send_file right after the one before,
// and the rate at which they arrive is printed in files per second.
//
// Usage: bench_relay_transfer [--mib 1024] [--files 200]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "session/session.h"
#include "tests/support/figures.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

using namespace maelstrand;
using namespace std::chrono;
namespace fs = std::filesystem;
using test::MiB;

namespace {

// Sends `count` files of 1 MiB from alice, one send_file call after another, while bob
// downloads each offer as it arrives; returns the seconds from the first send_file to the last
// "received" and fails unless every file arrived intact.
double send_small_files(const std::string& relay_url, int count) {
    test::TempDir dir;
    const fs::path received = dir / "received";
    fs::create_directory(received);
    std::vector<fs::path> sources;
    for (int i = 0; i < count; ++i) {
        sources.push_back(dir / ("small-" + std::to_string(i) + ".bin"));
        test::make_file(sources.back(), MiB, static_cast<unsigned>(i));
    }
    test::PairedClients pair(relay_url, {}, test::relay_only_options());
    const auto started = steady_clock::now();
    for (const fs::path& source : sources)
        pair.alice().session->send_file(source);
    std::vector<std::string> ids;
    for (const fs::path& source : sources) {
        auto offer = test::wait_for_offer(pair.bob().events, source.filename().string(), 5min);
        if (!offer)
            throw std::runtime_error("no offer of " + source.filename().string() + " arrived");
        ids.push_back(json_text(*offer, "file_id"));
        pair.bob().session->download_offer(*offer, received);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto done = test::wait_for_final(pair.bob().events, ids[i], 5min);
        if (!done || done->type != "received" ||
            test::file_sha256(done->payload["path"].get<std::string>()) !=
                test::file_sha256(sources[i])) {
            throw std::runtime_error("small file " + std::to_string(i) + " did not arrive intact");
        }
    }
    const double seconds = duration<double>(steady_clock::now() - started).count();
    pair.stop();
    return seconds;
}

}  // namespace

int run(int argc, char** argv, const test::RelayVariant& variant) {
    std::printf("---- %s\n", variant.label);
    {
        const std::int64_t mib = test::int_option(argc, argv, "--mib", 1024);
        const std::int64_t size = mib * MiB;
        test::PayloadFolder files(size);
        const fs::path& source = files.source;

        test::RelayProcess relay(variant.args);
        test::PairedClients pair(relay.url(), {}, test::relay_only_options());
        test::ReceivedFile received =
            test::send_and_receive(pair, source, files.received, minutes(30));
        if (received.outcome.type != "received") {
            throw std::runtime_error("transfer failed:\n" + pair.bob().events.dump());
        }
        const long relay_peak = test::peak_resident_kib(relay.process().pid());
        const long own_peak = test::peak_resident_kib(getpid());
        pair.stop();
        // Measured after the peaks were read, so that its buffer does not count in them.
        const double hash_rate = test::sha256_rate(size);
        const bool intact =
            test::file_sha256(received.outcome.payload["path"].get<std::string>()) ==
            test::file_sha256(source);

        auto count_logs = [](const test::EventLog& log, const std::string& prefix) {
            int count = 0;
            for (const auto& e : log.of_type("log"))
                count += e.text().rfind(prefix, 0) == 0;
            return count;
        };
        const int chunk_waits = count_logs(pair.bob().events, "Waiting for chunk ");
        const int window_waits = count_logs(pair.alice().events, "Waiting for receiver cleanup");

        const double rate = static_cast<double>(size) / 1e6 / received.seconds_from_send;
        std::printf(
            "relay transfer (streaming, hash last): %lld MiB in %.2f s = %.1f MB/s, "
            "chunk %lld MiB, received file %s\n",
            static_cast<long long>(mib), received.seconds_from_send, rate,
            static_cast<long long>(choose_chunk_size(size) / MiB),
            intact ? "identical" : "DIFFERENT");
        std::printf("peak memory: this process (sender + receiver) %.1f MiB, relay %.1f MiB\n",
                    own_peak / 1024.0, relay_peak / 1024.0);
        std::printf(
            "receiver waited for a chunk not yet uploaded %d time(s) (0.75 s each); "
            "sender waited at the window %d time(s)\n",
            chunk_waits, window_waits);
        std::printf("single-core SHA-256: %.1f MB/s; transfer / SHA-256 = %.3f\n", hash_rate,
                    rate / hash_rate);
        const int small_files = static_cast<int>(test::int_option(argc, argv, "--files", 200));
        if (small_files > 0) {
            test::reset_peak_resident(getpid());
            const double seconds = send_small_files(relay.url(), small_files);
            std::printf(
                "%d files of 1 MiB sent one after another: %.2f s, %.1f files/s, peak memory of "
                "this process %.1f MiB\n",
                small_files, seconds, small_files / seconds,
                test::peak_resident_kib(getpid()) / 1024.0);
        }
        return intact ? 0 : 1;
    }
}

int main(int argc, char** argv) {
    try {
        return test::run_each_relay_variant(
            [&](const test::RelayVariant& variant) { return run(argc, argv, variant); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_relay_transfer: %s\n", error.what());
        return 1;
    }
}
