// End-to-end direct transfer benchmark: a relay process for the control messages, two paired
// sessions in this process on one computer, and one large file sent over the direct TCP path
// (streaming, hash last: the usual case between two clients of this version).
//
// Prints three rates: the stream itself (the receiver's rate over its frames, from the
// acceptance line to the last frame), the download as the receiver's user sees it (from
// download_offer to "received", which adds the connection and the final hash that reaches the
// receiver through the relay), and the whole send (from send_file, which adds the offer's trip
// through the relay). Also the peak memory of this process, which holds both sides, and the
// single-core SHA-256 rate measured in the same run: each side hashes the whole file, so that
// rate is the floor a transfer cannot pass, and the ratios say how close the transfer comes.
//
// The download folder's own rate for writing a new file is printed too, before the transfer and
// after it: on a slow disk it, not the transfer, is the limit. The first also gives the transfer
// the footing of the scp copy (see file_write_rate). The files live in the temporary folder
// (TMPDIR on a tmpfs keeps the disk out of the figures).
//
// And what a user would pick instead: when sshd is installed, the same file goes through scp to
// a private sshd on a loopback port (AES-256-GCM), and the whole send is compared with it.
//
// Usage: bench_direct_transfer [--mib 1024]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "session/session.h"
#include "tests/support/figures.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"
#include "tests/support/ssh_copy.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

using namespace maelstrand;
using namespace std::chrono;
namespace fs = std::filesystem;
using test::MiB;

namespace {

// The rate the receiver reported with its last frame, in MB/s.
double stream_rate(const test::EventLog& receiver, const std::string& id) {
    double rate = 0;
    for (const auto& e : receiver.of_type("transfer")) {
        if (json_text(e.payload, "id") == id && e.text().rfind("Direct streaming ", 0) == 0)
            rate = e.payload["rate_bps"].get<double>() / 1e6;
    }
    return rate;
}

}  // namespace

int run(int argc, char** argv, const test::RelayVariant& variant) {
    std::printf("---- %s\n", variant.label);
    {
        const std::int64_t mib = test::int_option(argc, argv, "--mib", 1024);
        const std::int64_t size = mib * MiB;
        test::PayloadFolder files(size);
        const fs::path& source = files.source;
        // The transfer writes into the memory of a deleted file, as the scp copy after it does.
        const double first_write_rate = test::file_write_rate(files.received, size);

        test::RelayProcess relay(variant.args);
        test::PairedClients pair(relay.url());
        test::ReceivedFile received =
            test::send_and_receive(pair, source, files.received, minutes(30));
        const std::string id = json_text(received.offer, "file_id");
        auto sent = test::wait_for_final(pair.alice().events, id, minutes(1));
        if (received.outcome.type != "received" || !sent ||
            sent->text() != "Sent payload.bin directly.") {
            throw std::runtime_error("the file did not travel directly:\n" +
                                     pair.alice().events.dump() + pair.bob().events.dump());
        }
        const long own_peak = test::peak_resident_kib(getpid());
        const std::size_t relay_chunks = test::stored_chunk_files(relay.data_dir());
        pair.stop();
        // Measured after the peak was read, so that its buffer does not count in it.
        const double hash_rate = test::sha256_rate(size);
        const double write_rate = test::file_write_rate(files.received, size);
        const fs::path received_path = received.outcome.payload["path"].get<std::string>();
        const bool intact = test::file_sha256(received_path) == test::file_sha256(source);
        fs::remove(received_path);  // room for the copy scp makes
        std::optional<double> scp_seconds;
        if (auto programs = test::find_ssh_programs()) {
            test::PrivateSshd sshd(*programs);
            const fs::path copy = files.received / "scp-copy.bin";
            scp_seconds = sshd.copy(source, copy, minutes(30));
            if (fs::file_size(copy) != static_cast<std::uintmax_t>(size))
                throw std::runtime_error("scp did not copy the whole file");
            fs::remove(copy);
        }

        const double megabytes = static_cast<double>(size) / 1e6;
        const double stream = stream_rate(pair.bob().events, id);
        const double download = megabytes / received.seconds_from_download;
        const double whole = megabytes / received.seconds_from_send;
        std::printf(
            "direct transfer (streaming, hash last, loopback): %lld MiB, chunk %lld MiB, "
            "received file %s, chunks left on the relay %zu\n",
            static_cast<long long>(mib), static_cast<long long>(choose_chunk_size(size) / MiB),
            intact ? "identical" : "DIFFERENT", relay_chunks);
        std::printf("stream:   %.1f MB/s (frames, receiver side)\n", stream);
        std::printf("download: %.1f MB/s (%.2f s from download_offer to received)\n", download,
                    received.seconds_from_download);
        std::printf("send:     %.1f MB/s (%.2f s from send_file to received)\n", whole,
                    received.seconds_from_send);
        std::printf("peak memory (VmHWM) of this process, sender and receiver together: %.1f MiB\n",
                    own_peak / 1024.0);
        std::printf(
            "single-core SHA-256: %.1f MB/s; stream / SHA-256 = %.3f, download / SHA-256 = %.3f, "
            "send / SHA-256 = %.3f\n",
            hash_rate, stream / hash_rate, download / hash_rate, whole / hash_rate);
        std::printf(
            "writing a new file of the same size into the download folder: %.1f MB/s before the "
            "transfer, %.1f MB/s after it\n",
            first_write_rate, write_rate);
        if (scp_seconds) {
            const double scp = megabytes / *scp_seconds;
            std::printf(
                "scp (AES-256-GCM, private sshd on loopback): %.1f MB/s (%.2f s); "
                "send / scp = %.2f\n",
                scp, *scp_seconds, whole / scp);
        } else {
            std::printf("scp: skipped (no sshd installed)\n");
        }
        return intact && relay_chunks == 0 ? 0 : 1;
    }
}

int main(int argc, char** argv) {
    try {
        return test::run_each_relay_variant(
            [&](const test::RelayVariant& variant) { return run(argc, argv, variant); });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_direct_transfer: %s\n", error.what());
        return 1;
    }
}
