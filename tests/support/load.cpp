#include "tests/support/load.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <thread>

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

class LoadRun {
  public:
    LoadRun(const std::string& relay_url, const LoadPlan& plan, const fs::path& work_dir)
        : relay_url_(relay_url),
          plan_(plan),
          work_dir_(work_dir),
          deadline_(Clock::now() + plan.timeout) {}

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
        std::string id;
    };

    std::chrono::milliseconds time_left() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }
    void fault(std::string text) { report_.faults.push_back(std::move(text)); }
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

    // All pairs meet at once, as users on one relay would.
    void pair_all() {
        const auto started = Clock::now();
        pairs_.resize(static_cast<std::size_t>(plan_.pairs));
        std::vector<std::string> failures(pairs_.size());
        std::vector<std::thread> threads;
        for (std::size_t p = 0; p < pairs_.size(); ++p) {
            threads.emplace_back([&, p] {
                try {
                    pairs_[p] = std::make_unique<PairedClients>(relay_url_, SessionOptions{},
                                                                relay_only_options());
                } catch (const std::exception& error) {
                    failures[p] = first_line(error.what());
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
            if (static_cast<int>(transfers_.size()) == plan_.transfers)
                break;
            Transfer transfer;
            transfer.pair = p;
            transfer.source = work_dir_ / "sources" / ("load-" + std::to_string(p) + ".bin");
            make_file(transfer.source, plan_.file_bytes, 1000u + static_cast<unsigned>(p));
            transfer.sha256 = file_sha256(transfer.source);
            transfers_.push_back(std::move(transfer));
        }
        transfers_started_ = Clock::now();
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
        for (int k = 0; k < plan_.lines_per_client; ++k) {
            for (int p : paired()) {
                for (int s = 0; s < 2; ++s) {
                    std::string text = line_text(p, s, k);
                    sent_at_[text] = Clock::now();
                    side(p, s).session->send_chat(text);
                    ++report_.lines_sent;
                }
            }
        }
        for (int p : paired()) {
            for (int s = 0; s < 2; ++s)
                wait_until_posted(p, s);
        }
    }

    static bool is_send_failure(const RecordedEvent& e) {
        return e.type == "error" && e.text().starts_with("Message send failed: ");
    }

    // Ends once every line of the client was posted or failed; each "chat_sent" must come in
    // the order the lines were sent.
    void wait_until_posted(int p, int s) {
        const auto total = static_cast<std::size_t>(plan_.lines_per_client);
        std::size_t outcomes = 0;
        auto ended = [&](const RecordedEvent& e) {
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
                    log.wait_for(
                        [&](const RecordedEvent& e) {
                            return e.type == "chat" && message_text(e) == expected.back();
                        },
                        time_left());
                }
                std::vector<std::string> got;
                for (const auto& e : log.of_type("chat")) {
                    got.push_back(message_text(e));
                    if (auto sent = sent_at_.find(got.back()); sent != sent_at_.end()) {
                        report_.chat_latency_ms.push_back(millis(e.at - sent->second));
                        last_delivery = std::max(last_delivery, e.at);
                    }
                }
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
            report_.transfer_bytes += plan_.file_bytes;
        }
        report_.transfer_seconds = seconds(last_end - transfers_started_);
    }

    void check_errors() {
        for (int p : paired()) {
            for (int s = 0; s < 2; ++s) {
                for (const auto& e : side(p, s).events.of_type("error"))
                    fault("pair " + std::to_string(p) + " side " + std::to_string(s) + ": " +
                          e.text());
            }
        }
    }

    void stop_all() {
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
    std::vector<std::unique_ptr<PairedClients>> pairs_;
    std::vector<Transfer> transfers_;
    std::map<std::string, Clock::time_point> sent_at_;
    Clock::time_point transfers_started_;
    Clock::time_point chat_started_;
};

}  // namespace

LoadReport run_load(const std::string& relay_url, const LoadPlan& plan,
                    const std::filesystem::path& work_dir) {
    return LoadRun(relay_url, plan, work_dir).run();
}

}  // namespace maelstrand::test
