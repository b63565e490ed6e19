// Session benchmarks against the real relay process:
//   1. pairing time: from the second session's start() until both ends emitted "ready";
//   2. relay load: N pairs of clients polling every 0.8 s while chatting, with the latency of
//      every relay request (p50, p99), the error count, exact-once delivery of every chat
//      envelope, and the relay's peak memory.
// Usage: bench_session [--pairs 50,200,500] [--seconds 20] [--pairing-trials 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "session/session.h"
#include "tests/support/events.h"
#include "tests/support/figures.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"

using namespace maelstrand;
using namespace std::chrono;

namespace {

// Times how long two sessions need to find each other through a relay started with the variant's
// arguments. Each trial uses a fresh pair code and two new sessions on the same relay, and yields
// one entry in seconds. trials must be at least 1, because the summary takes the largest entry;
// main skips the call otherwise.
void bench_pairing(int trials, const test::RelayVariant& variant) {
    test::RelayProcess relay(variant.args);
    std::vector<double> seconds;
    for (int i = 0; i < trials; ++i) {
        PairCode code = generate_pair_code();
        // Declared before the sessions that write into them through their sinks, so the logs are
        // destroyed after a and b.
        test::EventLog a_events, b_events;
        auto a = SecureSession::create(relay.url(), code, "A", a_events.sink());
        auto b = SecureSession::create(relay.url(), code, "B", b_events.sink());
        a->start();
        // The wait grows by 137 ms per trial so that B arrives at a different point of A's polling
        // each time. Against a 0.8 s pause, waits of 1000, 1137 and 1274 ms fall 200, 337 and 474
        // ms into a cycle.
        std::this_thread::sleep_for(milliseconds(1000 + 137 * i));  // A waits alone a while
        auto t0 = steady_clock::now();
        b->start();
        // The second wait runs only if the first succeeds, so a trial blocks for at most about 60
        // s.
        bool ok = a_events.wait_for_type("ready", std::chrono::seconds(30)) &&
                  b_events.wait_for_type("ready", std::chrono::seconds(30));
        // A trial that timed out is recorded as well, so it shows up in the worst figure instead
        // of vanishing from it.
        seconds.push_back(duration<double>(steady_clock::now() - t0).count());
        if (!ok)
            std::printf("pairing trial %d did not complete\n", i);
        // Both ends are told to stop before either is waited for, so they wind down side by side.
        a->stop();
        b->stop();
        a->wait_for_threads(10);
        b->wait_for_threads(10);
    }
    double worst = *std::max_element(seconds.begin(), seconds.end());
    // The worst time is also given in poll pauses: 1.2 s with a pause of 0.8 s prints as 1.50
    // cycles.
    std::printf(
        "pairing (%s): %d trials, median %.3f s, worst %.3f s (%.2f poll cycles of %.1f s)\n",
        variant.label, trials, test::percentile(seconds, 0.5), worst, worst / POLL_PAUSE_SECONDS,
        POLL_PAUSE_SECONDS);
}

// One end of a simulated pair: polls like a session and posts an envelope-sized message every
// few cycles, counting what arrives from its partner.
struct LoadClient {
    std::string id = new_client_id();
    // Highest sequence number seen so far; each poll passes it on to ask for what came after.
    std::int64_t last_seq = 0;
    long received = 0;
    long sent = 0;
    long errors = 0;
    // Latencies in milliseconds, one entry per request, with failed requests included.
    std::vector<double> poll_ms;
    std::vector<double> post_ms;
};

// Runs one client thread per end of each pair for about run_seconds, then compares what was sent
// with what arrived. Clients 2k and 2k+1 share room k. The relay is started anew for each call, so
// its peak memory belongs to this load alone.
void bench_load(int pairs, int run_seconds) {
    test::RelayProcess relay;
    // Sized once before the threads start, since each thread keeps a reference to its own element.
    std::vector<LoadClient> clients(static_cast<std::size_t>(pairs) * 2);
    std::vector<std::string> rooms;
    for (int i = 0; i < pairs; ++i)
        rooms.push_back(generate_pair_code().session_id);
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    // Encrypted once and copied for every post, which keeps encryption out of the client loops.
    // The key is thrown away, as the clients only count envelopes and never open them.
    json envelope = encrypt_control(random_bytes(32), "ROOMROOMRO", "SENDERAA",
                                    {{"kind", "chat"},
                                     {"payload",
                                      {{"id", new_file_id()},
                                       {"text", std::string(120, 'x')},
                                       {"display_name", "Load"},
                                       {"sent_at", unix_now()}}}});
    for (std::size_t c = 0; c < clients.size(); ++c) {
        // c is captured by value because the loop goes on changing it. A thread writes only to
        // clients[c], and the main thread reads the results after the joins, so the counters need
        // no lock.
        threads.emplace_back([&, c] {
            LoadClient& me = clients[c];
            const std::string& room = rooms[c / 2];
            RelayClient relay_client(relay.url());
            // Runs one request and records its duration whether or not it throws. The catch also
            // keeps an exception from leaving the thread function, which would end the whole
            // process.
            auto timed = [&](std::vector<double>& latencies, auto&& request) {
                auto t0 = steady_clock::now();
                try {
                    request();
                } catch (const std::exception&) {
                    ++me.errors;
                }
                latencies.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            };
            // Spread the clients over one poll period, as real users would be.
            std::this_thread::sleep_for(milliseconds((c * 7919) % 800));
            // The flag is read once per cycle, so a client finishes its current poll, post and
            // pause before it ends.
            for (int cycle = 0; running; ++cycle) {
                timed(me.poll_ms, [&] {
                    json got = relay_client.get_messages(room, me.last_seq, me.id);
                    for (auto& m : got) {
                        me.last_seq = std::max(me.last_seq, m["seq"].get<std::int64_t>());
                        ++me.received;
                    }
                });
                // Each client posts on every third cycle, offset by its index: client 0 on cycles
                // 0, 3, 6 and client 1 on cycles 1, 4, 7.
                if (cycle % 3 == static_cast<int>(c % 3)) {
                    json message = envelope;
                    message["sender"] = me.id;
                    timed(me.post_ms, [&] {
                        relay_client.post_message(room, message);
                        // Reached only when the post did not throw, so a failed post counts as an
                        // error and not as sent.
                        ++me.sent;
                    });
                }
                std::this_thread::sleep_for(milliseconds(800));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(run_seconds));
    running = false;
    for (auto& t : threads)
        t.join();
    // A last fetch for every client once all posting has ended, so every message is counted.
    RelayClient final_client(relay.url());
    // These fetches are not timed, and a failure here ends the benchmark through main's handler.
    for (std::size_t c = 0; c < clients.size(); ++c) {
        json got = final_client.get_messages(rooms[c / 2], clients[c].last_seq, clients[c].id);
        clients[c].received += static_cast<long>(got.size());
    }

    std::vector<double> all, polls, posts;
    long errors = 0, lost = 0;
    for (std::size_t c = 0; c < clients.size(); ++c) {
        auto& me = clients[c];
        // Flipping the lowest bit gives the other end of the pair: 0 and 1, 2 and 3, and so on.
        auto& partner = clients[c ^ 1];
        polls.insert(polls.end(), me.poll_ms.begin(), me.poll_ms.end());
        posts.insert(posts.end(), me.post_ms.begin(), me.post_ms.end());
        errors += me.errors;
        // The absolute difference makes both missing and repeated envelopes count: 7 sent and 6 or
        // 8 received each add 1.
        lost += std::labs(partner.sent - me.received);
    }
    all = polls;
    all.insert(all.end(), posts.begin(), posts.end());
    long requests = static_cast<long>(all.size());
    std::printf(
        "load: %d pairs (%zu clients), %d s, %ld requests (%.0f/s): all p50 %.2f ms p99 %.2f ms; "
        "polls p99 %.2f ms; posts p99 %.2f ms; max %.2f ms; errors %ld, delivery mismatches %ld, "
        "relay peak RSS %.1f MiB\n",
        pairs, clients.size(), run_seconds, requests, requests / double(run_seconds),
        test::percentile(all, 0.5), test::percentile(all, 0.99), test::percentile(polls, 0.99),
        test::percentile(posts, 0.99), test::percentile(all, 1.0), errors, lost,
        test::peak_resident_kib(relay.process().pid()) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> pairs = {50, 200, 500};
    int run_seconds = 20;
    int trials = 5;
    // Arguments are read as flag and value pairs; a last flag without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--pairs")
            pairs = test::parse_int_list(argv[i + 1]);
        if (flag == "--seconds")
            run_seconds = std::stoi(argv[i + 1]);
        if (flag == "--pairing-trials")
            trials = std::stoi(argv[i + 1]);
    }
    try {
        // Pairing is measured on every relay variant, the load only on the default relay. With
        // --pairing-trials 0 the pairing part is left out.
        for (const auto& variant : test::RELAY_VARIANTS) {
            if (trials > 0)
                bench_pairing(trials, variant);
        }
        for (int n : pairs)
            bench_load(n, run_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
