/*
 * Drives many paired sessions through one relay and turns their event logs into a report of
 * faults, counts and timings. LoadRun handles one process's share in a fixed order: pair, start
 * the files, chat, check, stop. Its waits for events share one deadline, and most failures are
 * collected as fault texts so that the other pairs carry on. The multi-process form forks children
 * that each make such a run on a part of the plan, then merges the JSON reports they send through
 * pipes.
 */
#include "tests/support/load.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/unique_fd.h"

#include "tests/support/pairing.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

namespace maelstrand::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string line_text(int pair, int side, int k) {
    return "load line " + std::to_string(pair) + "/" + std::to_string(side) + "/" +
           std::to_string(k);
}

std::string message_text(const RecordedEvent& e) {
    return e.payload.contains("message") ? json_text(e.payload.at("message"), "text") : "";
}

// Good for one run: run() moves the report out at its end. Pairs keep their index throughout, even
// when others fail to meet, so fault texts, file names and line texts all refer to the same
// number.
class LoadRun {
  public:
    LoadRun(const std::string& relay_url, const LoadPlan& plan, const fs::path& work_dir)
        : relay_url_(relay_url),
          plan_(plan),
          work_dir_(work_dir),
          deadline_(Clock::now() + plan.timeout) {}

    // Files are started before the chat so that both load the relay together. The error check
    // comes after the waits, to include errors raised meanwhile, and before stopping, so that
    // errors logged during shutdown are not counted. Stopping is last because it destroys the
    // clients whose logs the checks read.
    LoadReport run() {
        pair_all();
        start_transfers();
        chat();
        check_chat();
        check_transfers();
        check_errors();
        stop_all();
        return std::move(report_);
    }

  private:
    struct Transfer {
        int pair = 0;
        fs::path source;
        std::string sha256;
        // Stays empty when no offer arrived; check_transfers() then skips the entry, since that
        // fault is already recorded.
        std::string id;
    };

    // What remains of the whole run's time, not a fresh timeout for each wait: if pairing took 20
    // of 120 seconds, the next wait gets at most 100. Past the deadline it is zero, not negative.
    std::chrono::milliseconds time_left() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }
    void fault(std::string text) { report_.faults.push_back(std::move(text)); }
    // `s` is 0 for alice and 1 for bob, so `1 - s` is the peer. The pair must have met: take its
    // index from paired(), as the slot is null otherwise.
    TestClient& side(int pair, int s) {
        return s == 0 ? pairs_[pair]->alice() : pairs_[pair]->bob();
    }
    std::vector<int> paired() const {
        std::vector<int> indexes;
        for (int p = 0; p < static_cast<int>(pairs_.size()); ++p) {
            if (pairs_[p])
                indexes.push_back(p);
        }
        return indexes;
    }

    // The pairs meet at once, as users on one relay would, or a bounded number at a time (the
    // rest as soon as one has met), so that thousands of sessions are held without all of
    // them knocking at the same moment.
    void pair_all() {
        const auto started = Clock::now();
        // Sized before the threads start, so the vector does not move while they run and each
        // thread fills slots of its own without a lock.
        pairs_.resize(static_cast<std::size_t>(plan_.pairs));
        std::vector<std::string> failures(pairs_.size());
        std::vector<std::thread> threads;
        std::atomic<std::size_t> next{0};
        // With no limit set there is one thread per pair; with 100 pairs and a limit of 10, ten
        // threads share the work.
        const std::size_t meeting = plan_.pairs_meeting_at_once > 0
                                        ? static_cast<std::size_t>(plan_.pairs_meeting_at_once)
                                        : pairs_.size();
        for (std::size_t t = 0; t < std::min(meeting, pairs_.size()); ++t) {
            threads.emplace_back([&] {
                // The shared counter hands each index to exactly one thread, which takes another
                // as soon as its pair has met or failed.
                for (std::size_t p = next++; p < pairs_.size(); p = next++) {
                    try {
                        pairs_[p] = std::make_unique<PairedClients>(relay_url_, SessionOptions{},
                                                                    relay_only_options());
                    } catch (const std::exception& error) {
                        // Kept per slot and turned into faults only after the join, because
                        // report_ has no lock.
                        failures[p] = first_line(error.what());
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (std::size_t p = 0; p < failures.size(); ++p) {
            if (!failures[p].empty())
                fault("pair " + std::to_string(p) + ": " + failures[p]);
        }
        report_.pairing_seconds = seconds(Clock::now() - started);
    }

    void start_transfers() {
        fs::create_directories(work_dir_ / "sources");
        for (int p : paired()) {
            // Only pairs that met are used: for three transfers with pair 1 missing, the files go
            // to pairs 0, 2 and 3.
            if (static_cast<int>(transfers_.size()) == plan_.transfers)
                break;
            Transfer transfer;
            transfer.pair = p;
            transfer.source = work_dir_ / "sources" / ("load-" + std::to_string(p) + ".bin");
            // The seed depends on the pair, so files swapped between pairs would differ in their
            // hashes.
            make_file(transfer.source, plan_.file_bytes, 1000u + static_cast<unsigned>(p));
            transfer.sha256 = file_sha256(transfer.source);
            transfers_.push_back(std::move(transfer));
        }
        // The clock starts after all files are made and hashed, which keeps that work out of the
        // transfer time.
        transfers_started_ = Clock::now();
        // All files are offered before the first offer is awaited, so that the transfers overlap
        // instead of running in turn.
        for (auto& transfer : transfers_)
            side(transfer.pair, 0).session->send_file(transfer.source);
        for (auto& transfer : transfers_) {
            TestClient& bob = side(transfer.pair, 1);
            auto offer =
                wait_for_offer(bob.events, transfer.source.filename().string(), time_left());
            if (!offer) {
                fault("pair " + std::to_string(transfer.pair) + ": no offer arrived");
                continue;
            }
            transfer.id = json_text(*offer, "file_id");
            bob.session->download_offer(*offer,
                                        work_dir_ / ("in-" + std::to_string(transfer.pair)));
        }
    }

    // Every client sends all its lines back to back, line k of every client at about the same
    // time; the session alone keeps each side's lines in their order.
    void chat() {
        chat_started_ = Clock::now();
        const std::vector<int> indexes = paired();
        const std::size_t clients = indexes.size() * 2;
        const auto interval = plan_.line_interval;
        for (int k = 0; k < plan_.lines_per_client; ++k) {
            for (std::size_t c = 0; c < clients; ++c) {
                // Paced lines keep to a timetable rather than to the time sending took.
                if (interval.count() > 0) {
                    std::this_thread::sleep_until(chat_started_ + interval * k +
                                                  interval * static_cast<long>(c) /
                                                      static_cast<long>(clients));
                }
                const int p = indexes[c / 2];
                const int s = static_cast<int>(c % 2);
                std::string text = line_text(p, s, k);
                // Taken before the call, so that the latency includes the time spent in
                // send_chat().
                sent_at_[text] = Clock::now();
                side(p, s).session->send_chat(text);
                ++report_.lines_sent;
            }
        }
        for (int p : paired()) {
            for (int s = 0; s < 2; ++s)
                wait_until_posted(p, s);
        }
    }

    // The prefix tells a failed line from other error events, which must not count as the outcome
    // of a line.
    static bool is_send_failure(const RecordedEvent& e) {
        return e.type == "error" && e.text().starts_with("Message send failed: ");
    }

    // Ends once every line of the client was posted or failed; each "chat_sent" must come in
    // the order the lines were sent.
    void wait_until_posted(int p, int s) {
        const auto total = static_cast<std::size_t>(plan_.lines_per_client);
        std::size_t outcomes = 0;
        auto ended = [&](const RecordedEvent& e) {
            // The count lives across calls of the predicate, so it relies on wait_for() passing
            // each event to it once.
            outcomes += e.type == "chat_sent" || is_send_failure(e);
            return outcomes >= total;
        };
        if (!side(p, s).events.wait_for(ended, time_left())) {
            fault("pair " + std::to_string(p) + " side " + std::to_string(s) +
                  ": not every line was posted");
        }
        std::vector<std::string> posted;
        for (const auto& e : side(p, s).events.of_type("chat_sent"))
            posted.push_back(message_text(e));
        std::vector<std::string> in_order;
        for (int k = 0; k < plan_.lines_per_client; ++k) {
            if (std::find(posted.begin(), posted.end(), line_text(p, s, k)) != posted.end())
                in_order.push_back(line_text(p, s, k));
        }
        if (posted != in_order) {
            fault("pair " + std::to_string(p) + " side " + std::to_string(s) +
                  ": lines were posted out of order");
        }
    }

    void check_chat() {
        Clock::time_point last_delivery = chat_started_;
        for (int p : paired()) {
            for (int s = 0; s < 2; ++s) {
                // What the relay accepted from the peer, in the order it was posted.
                std::vector<std::string> expected;
                for (const auto& e : side(p, 1 - s).events.of_type("chat_sent"))
                    expected.push_back(message_text(e));
                EventLog& log = side(p, s).events;
                if (!expected.empty()) {
                    // Waits for the peer's last line only, as the earlier ones should have come
                    // before it. The result is not needed: a missing line shows up when the lists
                    // are compared below.
                    log.wait_for(
                        [&](const RecordedEvent& e) {
                            return e.type == "chat" && message_text(e) == expected.back();
                        },
                        time_left());
                }
                std::vector<std::string> got;
                for (const auto& e : log.of_type("chat")) {
                    got.push_back(message_text(e));
                    // A text that was not sent in this run has no send time and adds no latency;
                    // the comparison below reports it.
                    if (auto sent = sent_at_.find(got.back()); sent != sent_at_.end()) {
                        report_.chat_latency_ms.push_back(millis(e.at - sent->second));
                        last_delivery = std::max(last_delivery, e.at);
                    }
                }
                // Counts by position, so a gap also costs the lines after it: with 0, 1, 2
                // expected and 0, 2 received, only one line counts as delivered.
                for (std::size_t k = 0; k < got.size() && k < expected.size(); ++k)
                    report_.lines_delivered += got[k] == expected[k];
                if (got != expected) {
                    fault("pair " + std::to_string(p) + " side " + std::to_string(s) + " got " +
                          std::to_string(got.size()) + " lines, not the " +
                          std::to_string(expected.size()) + " of its peer in order");
                }
            }
        }
        report_.chat_seconds = seconds(last_delivery - chat_started_);
    }

    void check_transfers() {
        // Starting from the start time makes the duration zero when there is nothing to wait for.
        Clock::time_point last_end = transfers_started_;
        for (const auto& transfer : transfers_) {
            if (transfer.id.empty())
                continue;
            const std::string who = "transfer of pair " + std::to_string(transfer.pair);
            auto done = wait_for_final(side(transfer.pair, 1).events, transfer.id, time_left());
            if (!done) {
                fault(who + " did not end");
                continue;
            }
            last_end = std::max(last_end, done->at);
            if (done->type != "received") {
                fault(who + ": " + done->text());
                continue;
            }
            if (file_sha256(done->payload["path"].get<std::string>()) != transfer.sha256) {
                fault(who + " arrived altered");
                continue;
            }
            // Reached only by a file that was received with a matching hash, so altered or failed
            // transfers add no bytes.
            report_.transfer_bytes += plan_.file_bytes;
        }
        report_.transfer_seconds = seconds(last_end - transfers_started_);
    }

    void check_errors() {
        for (int p : paired()) {
            for (int s = 0; s < 2; ++s) {
                // Failed chat lines become faults here; wait_until_posted() merely counts them as
                // finished.
                for (const auto& e : side(p, s).events.of_type("error"))
                    fault("pair " + std::to_string(p) + " side " + std::to_string(s) + ": " +
                          e.text());
            }
        }
    }

    void stop_all() {
        // Every session is told to stop before the first pair is checked for threads that did not
        // end, so the pairs can wind down side by side.
        for (int p : paired()) {
            side(p, 0).session->stop();
            side(p, 1).session->stop();
        }
        for (int p : paired()) {
            if (!pairs_[p]->stop())
                fault("pair " + std::to_string(p) + ": a session thread did not end");
        }
        pairs_.clear();
    }

    const std::string relay_url_;
    const LoadPlan plan_;
    const fs::path work_dir_;
    const Clock::time_point deadline_;
    LoadReport report_;
    // Indexed by pair number; null where the pair did not meet.
    std::vector<std::unique_ptr<PairedClients>> pairs_;
    std::vector<Transfer> transfers_;
    std::map<std::string, Clock::time_point> sent_at_;
    Clock::time_point transfers_started_;
    Clock::time_point chat_started_;
};

// The keys must match those merge_report() reads, since at() throws on a missing one. Latencies
// travel as single values because percentiles of separate processes could not be combined
// afterwards.
json report_json(const LoadReport& report) {
    return {{"faults", report.faults},
            {"lines_sent", report.lines_sent},
            {"lines_delivered", report.lines_delivered},
            {"chat_latency_ms", report.chat_latency_ms},
            {"pairing_seconds", report.pairing_seconds},
            {"chat_seconds", report.chat_seconds},
            {"transfer_seconds", report.transfer_seconds},
            {"transfer_bytes", report.transfer_bytes}};
}

// Counts and bytes add up, but durations take the longest, because the processes run at the same
// time: two children with 100 lines each in 4 and 6 seconds give 200 lines in 6 seconds.
void merge_report(LoadReport& into, const json& part) {
    for (const auto& fault : part.at("faults"))
        into.faults.push_back(fault.get<std::string>());
    into.lines_sent += part.at("lines_sent").get<long>();
    into.lines_delivered += part.at("lines_delivered").get<long>();
    for (const auto& ms : part.at("chat_latency_ms"))
        into.chat_latency_ms.push_back(ms.get<double>());
    into.pairing_seconds = std::max(into.pairing_seconds, part.at("pairing_seconds").get<double>());
    into.chat_seconds = std::max(into.chat_seconds, part.at("chat_seconds").get<double>());
    into.transfer_seconds =
        std::max(into.transfer_seconds, part.at("transfer_seconds").get<double>());
    into.transfer_bytes += part.at("transfer_bytes").get<std::int64_t>();
}

// Everything from `fd` until its writer closes it.
std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error ends the text just as the end of the pipe does; a report cut short then
        // fails to parse in the caller and becomes a fault.
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        // A pipe may accept only part of the text, so the next write goes on from here.
        done += static_cast<std::size_t>(put);
    }
}

struct LoadChild {
    pid_t pid = -1;
    UniqueFd report;  // the read end of the child's pipe
};

// The child's whole life: its share of the plan, its report down the pipe, its exit.
[[noreturn]] void run_child(const std::string& relay_url, const LoadPlan& plan,
                            const fs::path& work_dir, UniqueFd out) {
    // Stays 1 unless the run has finished without an exception and its report has been handed to
    // the pipe.
    int code = 1;
    try {
        LoadReport report = run_load(relay_url, plan, work_dir);
        write_all(out.get(), report_json(report).dump());
        code = 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "load process: %s\n", error.what());
    }
    out.reset();
    // _exit() skips stdio's own flush as well as the exit handlers and static destructors
    // inherited from the parent, so output is flushed by hand.
    std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace

LoadReport run_load_in_processes(const std::string& relay_url, const LoadPlan& plan, int processes,
                                 const fs::path& work_dir,
                                 const std::function<void(const std::atomic<bool>& done)>& watch) {
    // At least one process, even for a plan without pairs, and no more processes than pairs, so
    // that none is left without a pair.
    processes = std::clamp(processes, 1, std::max(1, plan.pairs));
    std::vector<LoadChild> children;
    LoadReport merged;
    for (int i = 0; i < processes; ++i) {
        LoadPlan part = plan;
        // The first processes take the remainder: 10 pairs over 4 processes become 3, 3, 2 and 2.
        part.pairs = plan.pairs / processes + (i < plan.pairs % processes ? 1 : 0);
        part.transfers = plan.transfers / processes + (i < plan.transfers % processes ? 1 : 0);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        // Each child numbers its pairs from 0 again, so without separate folders their source
        // files would have the same names.
        const fs::path folder = work_dir / ("process-" + std::to_string(i));
        fs::create_directories(folder);
        std::fflush(nullptr);  // or the child would write it again
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
            read_end.reset();
            // The pipes of the children before this one are the parent's, not this child's.
            for (auto& child : children)
                child.report.reset();
            run_child(relay_url, part, folder, std::move(write_end));
        }
        // The parent's write end closes as this round of the loop ends. If it stayed open,
        // read_all() would wait forever, as a pipe ends only when its last writer is gone.
        children.push_back({pid, std::move(read_end)});
    }
    std::atomic<bool> done{false};
    // Started after the last fork, because a forked child gets only the forking thread and could
    // inherit a lock that another thread held.
    std::thread watcher([&] {
        try {
            watch(done);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "load watch: %s\n", error.what());
        }
    });
    for (std::size_t i = 0; i < children.size(); ++i) {
        // Read before waiting for the exit: a child whose report is larger than the pipe's buffer
        // blocks in write until someone reads, so waiting first could hang both.
        std::string text = read_all(children[i].report.get());
        children[i].report.reset();
        int status = 0;
        while (::waitpid(children[i].pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The last argument turns off exceptions, so an empty or broken report gives a discarded
        // value and is recorded as a fault.
        json part = json::parse(text, nullptr, false);
        if (part.is_discarded() || !part.is_object() || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            merged.faults.push_back("load process " + std::to_string(i) + " reported nothing");
            continue;
        }
        merge_report(merged, part);
    }
    // Set once every child has been waited for. The join returns only when `watch` does, so
    // `watch` has to look at the flag regularly.
    done = true;
    watcher.join();
    return merged;
}

LoadReport run_load(const std::string& relay_url, const LoadPlan& plan,
                    const std::filesystem::path& work_dir) {
    return LoadRun(relay_url, plan, work_dir).run();
}

}  // namespace maelstrand::test
