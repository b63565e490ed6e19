// End-to-end relay transfer benchmark: a relay process, a sending session in a process of its own
// and a receiving one in this process, and one large file sent through the relay in the
// streaming hash-last mode (the usual case). The receiver announces no direct path, so that the
// relay carries the file.
//
// Prints the transfer rate, the peak memory of the sender, of the receiver and of the relay,
// and the single-core SHA-256 rate measured in the same run. The whole-file hash is the
// serial floor of a transfer on each side, so the ratio of the two rates says how close the
// transfer comes to that limit.
//
// The download folder's rate for writing a new file, measured first, is printed too; writing
// it also gives the transfer the footing of a machine that has been running a while (see
// file_write_rate).
//
// Then `--files` files of 1 MiB go the same way, each send_file right after the one before,
// and the rate at which they arrive is printed in files per second.
//
// Usage: bench_relay_transfer [--mib 1024] [--files 200]
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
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

// The sending side in a child process of its own, so that each side's peak memory is its own.
// It is forked before this process starts any thread, and waits for its orders (the relay, the
// pair code, the file) on a pipe; it reports when it called send_file, whether the send ended
// as sent, and its peak memory.
class SenderProcess {
  public:
    struct Report {
        double sent_at = 0;  // seconds on the steady clock, which both processes share
        bool sent = false;
        long peak_kib = -1;
        int window_waits = 0;  // times the sender waited at the relay window
    };

    SenderProcess() {
        int orders[2];
        int report[2];
        if (::pipe(orders) != 0 || ::pipe(report) != 0)
            throw std::runtime_error("no pipe for the sender process");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("cannot fork the sender process");
        if (pid_ == 0) {
            ::close(orders[1]);
            ::close(report[0]);
            int code = 1;
            try {
                code = serve(orders[0], report[1]);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "sender: %s\n", error.what());
            }
            std::_Exit(code);
        }
        ::close(orders[0]);
        ::close(report[1]);
        orders_ = orders[1];
        report_ = report[0];
    }
    ~SenderProcess() {
        ::close(orders_);
        ::close(report_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SenderProcess(const SenderProcess&) = delete;
    SenderProcess& operator=(const SenderProcess&) = delete;

    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

    void send(const std::string& relay_url, const PairCode& code, const fs::path& source) {
        const std::string text = relay_url + "\n" + code.display() + "\n" + source.string() + "\n";
        if (::write(orders_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the sender process took no orders");
    }

    // After the send ended; the child has exited once this returns.
    Report report() {
        std::string text;
        char block[256];
        for (ssize_t got; (got = ::read(report_, block, sizeof block)) > 0;)
            text.append(block, static_cast<std::size_t>(got));
        if (pid_ > 0)
            ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        const int status = status_;
        Report report;
        int sent = 0;
        if (std::sscanf(text.c_str(), "%lf %d %ld %d", &report.sent_at, &sent, &report.peak_kib,
                        &report.window_waits) != 4)
            throw std::runtime_error("the sender process reported nothing (status " +
                                     std::to_string(status) + ")");
        report.sent = sent == 1;
        return report;
    }

  private:
    static double steady_seconds() {
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

    static int serve(int orders, int report) {
        std::string text;
        char block[1024];
        for (ssize_t got; std::count(text.begin(), text.end(), '\n') < 3 &&
                          (got = ::read(orders, block, sizeof block)) > 0;)
            text.append(block, static_cast<std::size_t>(got));
        std::istringstream lines(text);
        std::string url, code, source;
        if (!std::getline(lines, url) || !std::getline(lines, code) || !std::getline(lines, source))
            return 1;
        test::EventLog events;
        auto session =
            SecureSession::create(url, parse_pair_code(code), "Alice", events.sink(), "", "", {});
        session->start();
        bool sent = false;
        double sent_at = 0;
        if (events.wait_for_type("peer", std::chrono::seconds(30))) {
            sent_at = steady_seconds();
            const std::string id = session->send_file(source);
            auto done = test::wait_for_final(events, id, minutes(30));
            sent = done && done->type == "transfer";
            if (!sent)
                std::fprintf(stderr, "sender:\n%s\n", events.dump().c_str());
        }
        const long peak = test::peak_resident_kib(getpid());
        int window_waits = 0;
        for (const auto& e : events.of_type("log"))
            window_waits += e.text().rfind("Waiting for receiver cleanup", 0) == 0;
        session->stop();
        session->wait_for_threads(30);
        const std::string line = std::to_string(sent_at) + " " + (sent ? "1" : "0") + " " +
                                 std::to_string(peak) + " " + std::to_string(window_waits) + "\n";
        return ::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                              : 1;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int orders_ = -1;
    int report_ = -1;
};

}  // namespace

int run(int argc, char** argv, const test::RelayVariant& variant) {
    std::printf("---- %s\n", variant.label);
    {
        const std::int64_t mib = test::int_option(argc, argv, "--mib", 1024);
        const std::int64_t size = mib * MiB;
        test::PayloadFolder files(size);
        const fs::path& source = files.source;
        // The receiver and the relay write into the memory of a deleted file, as a machine
        // that has been running a while does (see file_write_rate).
        const double write_rate = test::file_write_rate(files.received, size);
        SenderProcess sender;  // before the relay's process and any thread

        test::RelayProcess relay(variant.args);
        test::reset_peak_resident(getpid());  // the payload's making is no part of it
        const PairCode code = generate_pair_code();
        test::TestClient bob;
        bob.session = SecureSession::create(relay.url(), code, "Bob", bob.events.sink(), "", "",
                                            test::relay_only_options());
        bob.session->start();
        sender.send(relay.url(), code, source);
        auto offer = test::wait_for_offer(bob.events, source.filename().string(), minutes(1));
        if (!offer)
            throw std::runtime_error("no offer arrived:\n" + bob.events.dump());
        const std::string id = json_text(*offer, "file_id");
        bob.session->download_offer(*offer, files.received);
        // A sender that ended without sending leaves nothing to wait for.
        std::optional<test::RecordedEvent> outcome;
        while (!outcome && sender.running())
            outcome = test::wait_for_final(bob.events, id, seconds(1));
        if (!outcome)
            outcome = test::wait_for_final(bob.events, id, seconds(1));
        const double received_at = duration<double>(steady_clock::now().time_since_epoch()).count();
        if (!outcome || outcome->type != "received")
            throw std::runtime_error("transfer failed:\n" + bob.events.dump());
        const long relay_peak = test::peak_resident_kib(relay.process().pid());
        const long receiver_peak = test::peak_resident_kib(getpid());
        const SenderProcess::Report sent = sender.report();
        bob.session->stop();
        bob.session->wait_for_threads(30);
        // Measured after the peaks were read, so that its buffer does not count in them.
        const double hash_rate = test::sha256_rate(size);
        const bool intact =
            sent.sent && test::file_sha256(outcome->payload["path"].get<std::string>()) ==
                             test::file_sha256(source);
        const double seconds_from_send = received_at - sent.sent_at;

        auto count_logs = [](const test::EventLog& log, const std::string& prefix) {
            int count = 0;
            for (const auto& e : log.of_type("log"))
                count += e.text().rfind(prefix, 0) == 0;
            return count;
        };
        const int chunk_waits = count_logs(bob.events, "Waiting for chunk ");

        const double rate = static_cast<double>(size) / 1e6 / seconds_from_send;
        std::printf(
            "relay transfer (streaming, hash last): %lld MiB in %.2f s = %.1f MB/s, "
            "chunk %lld MiB, received file %s\n",
            static_cast<long long>(mib), seconds_from_send, rate,
            static_cast<long long>(choose_chunk_size(size) / MiB),
            intact ? "identical" : "DIFFERENT");
        std::printf(
            "peak memory: sender %.1f MiB, receiver %.1f MiB (bound 3 x chunk + 64 MiB = %lld "
            "MiB), relay %.1f MiB\n",
            sent.peak_kib / 1024.0, receiver_peak / 1024.0,
            static_cast<long long>(3 * choose_chunk_size(size) / MiB + 64), relay_peak / 1024.0);
        std::printf(
            "receiver waited for a chunk not yet uploaded %d time(s) (0.75 s each); "
            "sender waited at the window %d time(s)\n",
            chunk_waits, sent.window_waits);
        std::printf("single-core SHA-256: %.1f MB/s; transfer / SHA-256 = %.3f\n", hash_rate,
                    rate / hash_rate);
        std::printf(
            "writing a new file of the same size into the download folder first: %.1f MB/s\n",
            write_rate);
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
