// End-to-end relay transfer benchmark: a relay process, two paired sessions in this process, and
// one large file sent through the relay in the streaming hash-last mode (the usual case).
//
// Prints the transfer rate, the peak memory of this process (both sides live here) and of the
// relay, and the single-core SHA-256 rate measured in the same run. The whole-file hash is the
// serial floor of a transfer on each side, so the ratio of the two rates says how close the
// transfer comes to that limit.
//
// Usage: bench_relay_transfer [--mib 1024]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "engine/session.h"
#include "engine/transfer_files.h"
#include "tests/support/pairing.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"

using namespace maelstrand;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1048576;

void make_file(const fs::path& path, std::int64_t size) {
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> piece(MiB / 8);
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t left = size; left > 0; left -= MiB) {
        for (auto& word : piece)
            word = random();
        out.write(reinterpret_cast<const char*>(piece.data()), std::min(left, MiB));
    }
}

std::string file_sha256(const fs::path& path) {
    FileReader reader(path);
    Sha256 digest;
    Bytes block(8 * MiB);
    while (std::size_t n = reader.read(block.data(), block.size()))
        digest.update(block.data(), n);
    return digest.finish_hex();
}

// Single-core SHA-256 over an in-memory buffer, in MB/s.
double sha256_rate(std::int64_t bytes) {
    Bytes buffer(64 * MiB, 0x5a);
    Sha256 digest;
    auto start = steady_clock::now();
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(buffer.size())) {
        digest.update(buffer.data(), buffer.size());
    }
    digest.finish();
    return bytes / 1e6 / duration<double>(steady_clock::now() - start).count();
}

double seconds_since(steady_clock::time_point start) {
    return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t mib = 1024;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::stoll(argv[i + 1]);
    }
    const std::int64_t size = mib * MiB;
    try {
        test::TempDir dir;
        fs::path source = dir / "payload.bin";
        make_file(source, size);
        fs::create_directory(dir / "received");

        test::RelayProcess relay;
        test::PairedClients pair(relay.url());
        auto& alice = pair.alice();
        auto& bob = pair.bob();

        auto start = steady_clock::now();
        alice.session->send_file(source);
        auto offered = bob.events.wait_for_type("file_offer", minutes(5));
        if (!offered)
            throw std::runtime_error("no offer arrived");
        json offer = offered->payload["offer"];
        bob.session->download_offer(offer, dir / "received");
        const std::string id = offer["file_id"];
        auto done = bob.events.wait_for(
            [&](const test::RecordedEvent& e) {
                return (e.type == "received" || e.type == "error" || e.type == "cancelled") &&
                       json_text(e.payload, "id") == id;
            },
            minutes(30));
        const double elapsed = seconds_since(start);
        if (!done || done->type != "received") {
            throw std::runtime_error("transfer failed:\n" + bob.events.dump());
        }
        const long relay_peak = test::peak_resident_kib(relay.process().pid());
        const long own_peak = test::peak_resident_kib(getpid());
        pair.stop();
        // Measured after the peaks were read, so that its buffer does not count in them.
        const double hash_rate = sha256_rate(size);
        const bool intact =
            file_sha256(done->payload["path"].get<std::string>()) == file_sha256(source);

        auto count_logs = [](const test::EventLog& log, const std::string& prefix) {
            int count = 0;
            for (const auto& e : log.of_type("log"))
                count += e.text().rfind(prefix, 0) == 0;
            return count;
        };
        const int chunk_waits = count_logs(bob.events, "Waiting for chunk ");
        const int window_waits = count_logs(alice.events, "Waiting for receiver cleanup");

        const double rate = size / 1e6 / elapsed;
        std::printf(
            "relay transfer (streaming, hash last): %lld MiB in %.2f s = %.1f MB/s, "
            "chunk %lld MiB, received file %s\n",
            static_cast<long long>(mib), elapsed, rate,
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
        return intact ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_relay_transfer: %s\n", error.what());
        return 1;
    }
}
