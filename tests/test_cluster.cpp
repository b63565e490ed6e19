// Relay nodes behind nginx, configured by the shipped nginx file: sessions spread over the
// nodes and keep every delivery; a node lost mid-run costs its own sessions a short pause and
// no other session anything.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "net/relay_client.h"
#include "tests/support/cluster.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/load.h"
#include "tests/support/pairing.h"
#include "tests/support/transfers.h"

namespace maelstrand {
namespace {

using namespace std::chrono_literals;
using test::RelayCluster;

class Cluster : public ::testing::Test {
  protected:
    void SetUp() override {
        if (test::nginx_binary().empty())
            GTEST_SKIP() << "nginx is not installed (apt-get install nginx): no cluster tests";
    }
};

TEST_F(Cluster, HealthNamesTheNodeAndAccountsAnswerBehindTheSameProxy) {
    RelayCluster cluster;
    auto health = RelayClient(cluster.url()).health();
    std::set<std::string> names;
    for (int i = 0; i < cluster.node_count(); ++i)
        names.insert(RelayCluster::node_name(i));
    EXPECT_TRUE(names.count(json_text(health, "node"))) << health.dump();
    EXPECT_EQ(json_text(RelayClient(cluster.node(1).url()).health(), "node"), "relay-2");
    EXPECT_EQ(json_text(RelayClient(cluster.account_url()).health(), "service"),
              "maelstrand-account");
}

TEST_F(Cluster, PairsSpreadOverEveryNodeAndEveryDeliveryHolds) {
    RelayCluster cluster;
    test::TempDir work;
    test::LoadPlan plan;
    plan.pairs = 200;
    plan.lines_per_client = 3;
    plan.transfers = 20;
    plan.file_bytes = 96 * 1024;
    plan.timeout = 120s;
    auto report = test::run_load(cluster.url(), plan, work.path());
    for (const auto& fault : report.faults)
        ADD_FAILURE() << fault;
    EXPECT_EQ(report.lines_delivered, 200L * 2 * 3);
    EXPECT_EQ(report.transfer_bytes, 20 * plan.file_bytes);
    std::set<std::string> all;
    for (int i = 0; i < cluster.node_count(); ++i) {
        auto sessions = cluster.sessions_of(i);
        EXPECT_GE(sessions.size(), 20u) << RelayCluster::node_name(i) << " holds too few";
        for (const auto& id : sessions)
            EXPECT_TRUE(all.insert(id).second) << id << " reached two nodes";
    }
    EXPECT_EQ(all.size(), 200u);
}

// One pair, its node, and the lines each side has sent so far.
struct Pair {
    std::unique_ptr<test::PairedClients> clients;
    int node = -1;
    std::vector<std::string> sent[2];
    std::size_t errors_before_loss[2] = {0, 0};
    test::TestClient& side(int s) { return s == 0 ? clients->alice() : clients->bob(); }
};

std::string chat_text(const test::RecordedEvent& e) {
    return e.payload.contains("message") ? json_text(e.payload.at("message"), "text") : "";
}

std::vector<std::string> chat_lines(const test::EventLog& log) {
    std::vector<std::string> lines;
    for (const auto& e : log.of_type("chat"))
        lines.push_back(chat_text(e));
    return lines;
}

// Both sides of every pair send one line; each arrives within `bound`.
void exchange(std::vector<Pair>& pairs, const std::string& round, std::chrono::seconds bound) {
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int s = 0; s < 2; ++s) {
            auto text = round + " pair " + std::to_string(p) + " side " + std::to_string(s);
            pairs[p].sent[s].push_back(text);
            pairs[p].side(s).session->send_chat(text);
        }
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int s = 0; s < 2; ++s) {
            const auto& text = pairs[p].sent[s].back();
            auto got = pairs[p].side(1 - s).events.wait_for(
                [&](const test::RecordedEvent& e) {
                    return e.type == "chat" && chat_text(e) == text;
                },
                bound);
            EXPECT_TRUE(got) << text << " (node " << pairs[p].node << ") did not arrive";
        }
    }
}

TEST_F(Cluster, LosingANodeMovesOnlyItsSessionsAndTheyMeetAgain) {
    RelayCluster cluster;
    SessionOptions options;
    options.hello_period_seconds = 1.0;
    std::vector<Pair> pairs(18);
    for (auto& pair : pairs)
        pair.clients = std::make_unique<test::PairedClients>(cluster.url(), options, options);
    exchange(pairs, "before", 20s);
    std::map<int, int> per_node;
    for (auto& pair : pairs) {
        auto node = cluster.node_of(pair.side(0).session->pair_code().session_id);
        ASSERT_TRUE(node);
        pair.node = *node;
        ++per_node[*node];
    }
    ASSERT_EQ(per_node.size(), 3u) << "every node should hold some of the pairs";
    for (auto& pair : pairs) {
        for (int s = 0; s < 2; ++s)
            pair.errors_before_loss[s] = pair.side(s).events.of_type("error").size();
    }

    const int lost = pairs.front().node;
    cluster.node(lost).kill_hard();
    auto killed_at = std::chrono::steady_clock::now();
    // Bounded by a few hello periods and nginx's retry of the lost node, with room for a
    // loaded machine.
    exchange(pairs, "after loss", 30s);
    double met_again =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    RecordProperty("seconds_to_meet_again", std::to_string(met_again));

    // Once nginx tries the node again, its sessions move back to it, where their old numbers
    // still are.
    cluster.node(lost).restart();
    auto moved_back = [&] {
        for (auto& pair : pairs) {
            if (pair.node == lost &&
                cluster.has_seen(lost, pair.side(0).session->pair_code().session_id))
                return true;
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!moved_back() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(moved_back()) << "no session came back to the restarted node";
    exchange(pairs, "after return", 30s);

    test::TempDir sources;
    test::TempDir downloads;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        if (pairs[p].node != lost)
            continue;
        auto source = sources.path() / ("moved-" + std::to_string(p) + ".bin");
        test::make_file(source, 300 * 1024, 7u + static_cast<unsigned>(p));
        auto& bob = pairs[p].side(1);
        pairs[p].side(0).session->send_file(source);
        auto offer = test::wait_for_offer(bob.events, source.filename().string(), 30s);
        ASSERT_TRUE(offer) << bob.events.dump();
        auto id = json_text(*offer, "file_id");
        bob.session->download_offer(*offer, downloads.path() / std::to_string(p));
        auto done = test::wait_for_final(bob.events, id, 60s);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->type, "received") << done->text();
        EXPECT_EQ(test::file_sha256(done->payload["path"].get<std::string>()),
                  test::file_sha256(source));
    }

    for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int s = 0; s < 2; ++s) {
            // Every line once and in order, on the moved pairs too.
            EXPECT_EQ(chat_lines(pairs[p].side(1 - s).events), pairs[p].sent[s]) << "pair " << p;
            if (pairs[p].node != lost) {
                EXPECT_EQ(pairs[p].side(s).events.of_type("error").size(),
                          pairs[p].errors_before_loss[s])
                    << "a session of another node noticed the loss:\n"
                    << pairs[p].side(s).events.dump();
            }
        }
    }
}

// Chunk requests on their way to the cluster: those of chunk HELD_FROM and later are held back
// while `holding`, so that a download stands still part-way; every chunk request is counted by
// (method, file id, index) and by whether the node was lost already.
class ChunkGate {
  public:
    static constexpr std::int64_t HELD_FROM = 8;

    test::FaultRule rule() {
        return [this](const test::Request& request) {
            auto files = request.target.find("/files/");
            auto chunks = request.target.find("/chunks/");
            if (files == std::string::npos || chunks == std::string::npos)
                return test::Fault::none;
            std::string file_id = request.target.substr(files + 7, chunks - files - 7);
            std::int64_t index = std::atoll(request.target.c_str() + chunks + 8);
            std::unique_lock lock(mutex_);
            ++counts_[{request.method, file_id, index, lost_}];
            changed_.notify_all();
            if (request.method == "GET" && index >= HELD_FROM) {
                ++held_;
                changed_.notify_all();
                changed_.wait_for(lock, 60s, [&] { return !holding_; });
            }
            return test::Fault::none;
        };
    }
    // Returns once a download waits at a held chunk.
    bool wait_held(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return held_ > 0; });
    }
    void node_lost() {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Requests of (method, file id) for chunks below `below`, after the node was lost.
    int after_loss(const std::string& method, const std::string& file_id, std::int64_t below) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [key, count] : counts_) {
            if (key.method == method && key.file_id == file_id && key.index < below && key.lost)
                n += count;
        }
        return n;
    }
    ~ChunkGate() { release(); }

    // Lets the held requests go when a test ends early, before the proxy that waits for them.
    struct Releaser {
        ChunkGate& gate;
        ~Releaser() { gate.release(); }
    };

  private:
    struct Key {
        std::string method;
        std::string file_id;
        std::int64_t index;
        bool lost;
        auto operator<=>(const Key&) const = default;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, int> counts_;
    bool holding_ = true;
    bool lost_ = false;
    int held_ = 0;
};

// Two files in flight through the relay, both downloads standing at chunk HELD_FROM + 1 with
// the chunks before it in their partial files: a small one whose sender has uploaded everything
// and waits for the receipt, and a larger one whose sender waits at its window.
struct InFlight {
    std::filesystem::path source;
    std::string id;
};

void hold_two_transfers(test::TestClient& alice, test::TestClient& bob, ChunkGate& gate,
                        const std::filesystem::path& sources,
                        const std::filesystem::path& downloads, std::vector<InFlight>& files) {
    for (std::int64_t chunks : {24, 48}) {
        InFlight file{sources / ("in-flight-" + std::to_string(chunks) + ".bin"), ""};
        test::make_file(file.source, chunks * CHUNK_SIZE - 1000, static_cast<unsigned>(chunks));
        file.id = alice.session->send_file(file.source);
        auto offer = test::wait_for_offer(bob.events, file.source.filename().string(), 30s);
        ASSERT_TRUE(offer) << bob.events.dump();
        bob.session->download_offer(*offer, downloads);
        files.push_back(file);
    }
    for (const auto& file : files) {
        ASSERT_TRUE(bob.events.wait_for(
            [&](const test::RecordedEvent& e) {
                return e.type == "transfer" && json_text(e.payload, "id") == file.id &&
                       e.payload.value("bytes_done", json(0)) == ChunkGate::HELD_FROM * CHUNK_SIZE;
            },
            30s))
            << bob.events.dump();
    }
    ASSERT_TRUE(gate.wait_held(30s));
    // No upload is on its way when the relay goes: the first sender waits for its receipt, the
    // second at its window after chunk HELD_FROM + 32 (the window's 32 after the chunks taken).
    struct Wait {
        const char* text;
        std::int64_t bytes_before;  // the progress shown before it
    };
    const Wait waits[] = {{"Waiting for the receiver to confirm", 0},
                          {"Waiting for receiver cleanup before uploading more chunks",
                           (ChunkGate::HELD_FROM + 32) * CHUNK_SIZE}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool progressed = waits[i].bytes_before == 0;
        ASSERT_TRUE(alice.events.wait_for(
            [&](const test::RecordedEvent& e) {
                if (json_text(e.payload, "id") != files[i].id)
                    return false;
                if (e.type == "transfer" &&
                    e.payload.value("bytes_done", json(0)) == waits[i].bytes_before)
                    progressed = true;
                return progressed && e.type == "log" &&
                       e.text().find(waits[i].text) != std::string::npos;
            },
            30s))
            << alice.events.dump();
    }
}

// After the relay lost their chunks: the sender sees it at its next hello and uploads what was
// not taken again; once the held downloads go on, both files arrive intact, both sides report
// them done, and neither side went back to the chunks the partial files held.
void expect_resumed(test::TestClient& alice, test::TestClient& bob, ChunkGate& gate,
                    const std::vector<InFlight>& files, const std::filesystem::path& downloads) {
    for (const auto& file : files) {
        ASSERT_TRUE(alice.events.wait_for(
            [&](const test::RecordedEvent& e) {
                return e.type == "log" && json_text(e.payload, "id") == file.id &&
                       e.text().find("The relay moved") != std::string::npos;
            },
            30s))
            << alice.events.dump();
    }
    gate.release();
    for (const auto& file : files) {
        auto done = test::wait_for_final(bob.events, file.id, 60s);
        ASSERT_TRUE(done) << bob.events.dump();
        ASSERT_EQ(done->type, "received") << done->text();
        EXPECT_EQ(test::file_sha256(done->payload["path"].get<std::string>()),
                  test::file_sha256(file.source));
        auto sent = test::wait_for_final(alice.events, file.id, 30s);
        ASSERT_TRUE(sent);
        EXPECT_EQ(json_text(sent->payload, "phase"), PHASE_DONE) << sent->text();
        EXPECT_EQ(gate.after_loss("GET", file.id, ChunkGate::HELD_FROM), 0);
        EXPECT_EQ(gate.after_loss("POST", file.id, 1), 0);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads),
                            std::filesystem::directory_iterator()),
              2)
        << "only the two files are left in the download folder";
}

SessionOptions relay_only_options() {
    SessionOptions options;
    options.hello_period_seconds = 1.0;
    options.capabilities.erase(DIRECT_TRANSFER_CAPABILITY);  // as --compat relay-only
    return options;
}

// Transfers in flight when their node dies resume on the next node; pairs of the other nodes
// see nothing, and the moved pair goes on after the node came back empty.
TEST_F(Cluster, TransfersInFlightOnALostNodeResumeFromTheirPartialFiles) {
    RelayCluster cluster;
    ChunkGate gate;
    test::FaultProxy proxy(cluster.url(), gate.rule());
    ChunkGate::Releaser releaser{gate};
    const SessionOptions options = relay_only_options();
    std::vector<Pair> pairs(1);
    pairs[0].clients = std::make_unique<test::PairedClients>(proxy.url(), options, options);
    for (int i = 0; i < 6; ++i) {
        pairs.emplace_back();
        pairs.back().clients =
            std::make_unique<test::PairedClients>(cluster.url(), options, options);
    }
    exchange(pairs, "before", 20s);
    for (auto& pair : pairs) {
        auto node = cluster.node_of(pair.side(0).session->pair_code().session_id);
        ASSERT_TRUE(node);
        pair.node = *node;
        for (int s = 0; s < 2; ++s)
            pair.errors_before_loss[s] = pair.side(s).events.of_type("error").size();
    }
    const int lost = pairs[0].node;
    auto& alice = pairs[0].side(0);
    auto& bob = pairs[0].side(1);
    test::TempDir sources;
    test::TempDir downloads;
    std::vector<InFlight> files;
    ASSERT_NO_FATAL_FAILURE(
        hold_two_transfers(alice, bob, gate, sources.path(), downloads.path(), files));

    gate.node_lost();
    cluster.node(lost).kill_hard();
    ASSERT_NO_FATAL_FAILURE(expect_resumed(alice, bob, gate, files, downloads.path()));
    exchange(pairs, "after loss", 30s);

    cluster.node(lost).restart();
    const auto& session_id = alice.session->pair_code().session_id;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!cluster.has_seen(lost, session_id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(cluster.has_seen(lost, session_id));
    exchange(pairs, "after return", 30s);
    auto again = alice.session->send_file(files[0].source);
    auto offer = bob.events.wait_for(
        [&](const test::RecordedEvent& e) {
            return e.type == "file_offer" && json_text(e.payload, "id") == again;
        },
        30s);
    ASSERT_TRUE(offer);
    bob.session->download_offer(offer->payload["offer"], downloads.path() / "again");
    auto done = test::wait_for_final(bob.events, again, 60s);
    ASSERT_TRUE(done) << alice.events.dump() << bob.events.dump();
    EXPECT_EQ(done->type, "received") << done->text();

    for (std::size_t p = 1; p < pairs.size(); ++p) {
        for (int s = 0; s < 2; ++s) {
            EXPECT_EQ(chat_lines(pairs[p].side(1 - s).events), pairs[p].sent[s]) << "pair " << p;
            if (pairs[p].node != lost) {
                EXPECT_EQ(pairs[p].side(s).events.of_type("error").size(),
                          pairs[p].errors_before_loss[s])
                    << pairs[p].side(s).events.dump();
            }
        }
    }
}

// A node that comes back empty under its old name numbers its messages from the start again; a
// relay alone that loses its store does the same.
TEST(RelayStartedOver, SessionsGoOnFromItsNewNumbers) {
    test::RelayProcess relay({"--store", "memory"});
    SessionOptions options;
    options.hello_period_seconds = 1.0;
    std::vector<Pair> pairs(1);
    pairs[0].clients = std::make_unique<test::PairedClients>(relay.url(), options, options);
    for (int round = 0; round < 5; ++round)
        exchange(pairs, "before " + std::to_string(round), 20s);
    relay.restart();
    exchange(pairs, "after", 20s);
    for (int s = 0; s < 2; ++s)
        EXPECT_EQ(chat_lines(pairs[0].side(1 - s).events), pairs[0].sent[s]);
}

// A lone relay that loses its store (restarted, kept in memory) loses the transfers' chunks
// the same way, and they resume the same way.
TEST(RelayStartedOver, TransfersInFlightResumeFromTheirPartialFiles) {
    test::RelayProcess relay({"--store", "memory"});
    ChunkGate gate;
    test::FaultProxy proxy(relay.url(), gate.rule());
    ChunkGate::Releaser releaser{gate};
    const SessionOptions options = relay_only_options();
    test::PairedClients clients(proxy.url(), options, options);
    test::TempDir sources;
    test::TempDir downloads;
    std::vector<InFlight> files;
    ASSERT_NO_FATAL_FAILURE(hold_two_transfers(clients.alice(), clients.bob(), gate, sources.path(),
                                               downloads.path(), files));
    gate.node_lost();
    relay.restart();
    expect_resumed(clients.alice(), clients.bob(), gate, files, downloads.path());
}

}  // namespace
}  // namespace maelstrand
