// What real failures do to chat and file transfers: a relay killed without warning in the
// middle of a transfer and started again, a relay path that drops connections and answers 500,
// and a download folder that runs out of space. Real relay process, real sessions, real files.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "session/relay_download.h"
#include "session/session.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;
using test::MiB;
using test::RecordedEvent;

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::size_t count_starting_with(const std::vector<std::string>& texts, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

template <class Predicate>
std::size_t count_events(const test::EventLog& log, Predicate predicate) {
    auto all = log.all();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), predicate));
}

// How often the relay deleted each chunk of `file_id`, from its access log.
std::map<std::int64_t, int> chunk_deletes(test::RelayProcess& relay, const std::string& file_id) {
    std::map<std::int64_t, int> deletes;
    for (const auto& [method, index] : test::chunk_requests(relay, file_id))
        deletes[index] += method == "DELETE";
    return deletes;
}

std::optional<RecordedEvent> wait_for_received(test::EventLog& log, const std::string& id,
                                               std::chrono::milliseconds timeout) {
    return log.wait_for(
        [&](const RecordedEvent& e) { return e.type == "received" && e.payload["id"] == id; },
        timeout);
}

// One file sent from Alice to Bob and its checks, shared by the fault scenarios below.
struct Delivery {
    Delivery(test::PairedClients& pair, const fs::path& source, fs::path destination)
        : pair(pair), source(source), destination(std::move(destination)) {}

    // Alice sends, Bob is offered the file and starts the download.
    void start() {
        id = pair.alice().session->send_file(source);
        auto offered = pair.bob().events.wait_for(
            [&](const test::RecordedEvent& e) {
                return e.type == "file_offer" && json_text(e.payload, "id") == id;
            },
            60s);
        ASSERT_TRUE(offered) << pair.alice().events.dump();
        offer = offered->payload["offer"];
        download();
    }
    void download() { pair.bob().session->download_offer(offer, destination); }

    // Bob saved an intact copy and Alice reported the send as done.
    void expect_delivered(std::chrono::milliseconds timeout = 120s) {
        auto done = wait_for_received(pair.bob().events, id, timeout);
        ASSERT_TRUE(done) << pair.bob().events.dump();
        EXPECT_EQ(test::file_sha256(done->payload["path"].get<std::string>()),
                  test::file_sha256(source));
        auto sent = test::wait_for_final(pair.alice().events, id, timeout);
        ASSERT_TRUE(sent) << pair.alice().events.dump();
        EXPECT_EQ(sent->text(), "Sent " + source.filename().string() + ".");
    }

    // Bob's download ended with an error; returns it.
    RecordedEvent expect_failed(std::chrono::milliseconds timeout = 60s) {
        auto failed = test::wait_for_final(pair.bob().events, id, timeout);
        if (!failed)
            ADD_FAILURE() << "the download did not end:\n" << pair.bob().events.dump();
        else
            EXPECT_EQ(failed->type, "error") << failed->payload.dump();
        return failed.value_or(RecordedEvent{});
    }

    fs::path partial() const { return _partial_path(destination, source.filename().string(), id); }

    test::PairedClients& pair;
    fs::path source;
    fs::path destination;
    json offer;
    std::string id;
};

// ---- The relay process dies ----

class RelayCrashTest : public ::testing::Test {
  protected:
    test::RelayProcess relay;
    test::TempDir sources;
    test::TempDir downloads;
};

// Whatever the relay confirmed before SIGKILL is there after the restart: messages with their
// numbers, chunks byte for byte, and the numbering goes on above them.
TEST_F(RelayCrashTest, EverythingTheRelayConfirmedSurvivesAHardKill) {
    const std::string session_id = generate_pair_code().session_id;
    const std::string file_id = new_file_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, int> confirmed_messages;  // seq -> n
    std::map<int, Bytes> confirmed_chunks;
    std::atomic<bool> stop{false};

    std::thread writer([&] {
        RelayClient client(relay.url());
        try {
            for (int n = 0; !stop; ++n) {
                json reply = client.post_message(session_id, {{"sender", "probe"}, {"n", n}});
                {
                    std::lock_guard lock(mutex);
                    confirmed_messages[reply["seq"].get<std::int64_t>()] = n;
                }
                Bytes chunk = random_bytes(65536 + static_cast<std::size_t>(n));
                client.upload_chunk(session_id, file_id, n, chunk);
                {
                    std::lock_guard lock(mutex);
                    confirmed_chunks[n] = std::move(chunk);
                }
                changed.notify_all();
            }
        } catch (const std::exception&) {
            // The kill: whatever was not confirmed may or may not be stored.
        }
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return confirmed_chunks.size() >= 40; }));
    }
    relay.kill_hard();  // while the writer is still posting and uploading
    stop = true;
    writer.join();
    relay.restart();

    RelayClient reader(relay.url());
    std::map<std::int64_t, int> stored;
    for (std::int64_t after = 0;;) {
        json page = reader.get_messages(session_id, after);
        if (page.empty())
            break;
        for (const auto& message : page) {
            after = message["seq"].get<std::int64_t>();
            stored[after] = message["n"].get<int>();
        }
    }
    ASSERT_FALSE(confirmed_messages.empty());
    for (const auto& [seq, n] : confirmed_messages) {
        ASSERT_TRUE(stored.count(seq)) << "confirmed message " << n << " (seq " << seq << ") lost";
        EXPECT_EQ(stored[seq], n) << seq;
    }
    for (const auto& [index, bytes] : confirmed_chunks) {
        EXPECT_EQ(reader.download_chunk(session_id, file_id, index, true), bytes) << index;
    }
    json next = reader.post_message(session_id, {{"sender", "probe"}, {"n", -1}});
    EXPECT_GT(next["seq"].get<std::int64_t>(), stored.rbegin()->first)
        << "the message numbers went back after the restart";
}

// A relay that stays away past the receiver's patience ends the download resumable.
TEST_F(RelayCrashTest, ADownloadCutByALongOutageResumesOnceTheRelayIsBack) {
    // A small window paces the sender by the receiver's acknowledgements, so the transfer is
    // still under way when the relay dies.
    SessionOptions sender;
    sender.relay_window_chunks = 4;
    SessionOptions receiver = test::relay_only_options();
    receiver.relay_outage_seconds = 1;
    // Without receipts the sender waits on, as the receiver resumes in the same session; with
    // them its failure would end the send as well.
    receiver.capabilities.erase(RECEIPT_CAPABILITY);
    test::PairedClients pair(relay.url(), sender, receiver);
    test::make_file(sources / "crash.bin", 12 * MiB, 11);
    Delivery file(pair, sources / "crash.bin", downloads.path());
    ASSERT_NO_FATAL_FAILURE(file.start());
    ASSERT_TRUE(pair.bob().events.wait_for(
        [&](const RecordedEvent& e) {
            return test::is_transfer_event(e, file.id) &&
                   e.text().starts_with("Downloaded crash.bin: ");
        },
        60s))
        << pair.bob().events.dump();

    relay.kill_hard();
    RecordedEvent failed = file.expect_failed();
    relay.restart();
    EXPECT_TRUE(failed.text().starts_with("File download failed: Could not download chunk "))
        << failed.text();
    EXPECT_NE(failed.text().find("Could not reach relay at " + relay.url() + ": "),
              std::string::npos)
        << failed.text();
    EXPECT_EQ(failed.payload["resumable"], true);
    const std::int64_t kept = failed.payload.value("bytes_done", std::int64_t{0});
    EXPECT_GT(kept, 0);
    EXPECT_EQ(kept % MiB, 0);
    ASSERT_TRUE(fs::exists(file.partial()));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file.partial())), kept);

    file.download();
    file.expect_delivered();
    EXPECT_TRUE(contains(test::transfer_texts(pair.bob().events, file.id), "Resuming crash.bin."))
        << pair.bob().events.dump();
    EXPECT_FALSE(fs::exists(file.partial()));
}

// A relay restarted in the middle of a transfer: gone past the retries of one chunk, past
// several rounds of them, or for ten seconds. Both sides carry on by themselves and agree on the
// outcome.
TEST_F(RelayCrashTest, TransfersOutlastARelayRestart) {
    struct Case {
        const char* name;
        const char* back_after;     // the log line on the receiver that proves the outage lasted
        std::size_t rounds;         // how many of them
        std::chrono::seconds down;  // and the least time the relay stays away
    };
    for (const Case& c :
         {Case{"short", "Retrying download chunk", 1, 0s},
          Case{"long", "Relay unavailable; trying again to download", 3, 0s},
          Case{"ten seconds", "Relay unavailable; trying again to download", 1, 10s}}) {
        SCOPED_TRACE(c.name);
        SessionOptions sender;
        sender.relay_window_chunks = 4;
        test::PairedClients pair(relay.url(), sender, test::relay_only_options());
        test::make_file(sources / "restart.bin", 12 * MiB, 12);
        Delivery file(pair, sources / "restart.bin", downloads.path());
        ASSERT_NO_FATAL_FAILURE(file.start());
        ASSERT_TRUE(pair.bob().events.wait_for(
            [&](const RecordedEvent& e) {
                return test::is_transfer_event(e, file.id) &&
                       e.text().starts_with("Downloaded restart.bin: ");
            },
            60s))
            << pair.bob().events.dump();

        relay.kill_hard();
        const auto killed_at = std::chrono::steady_clock::now();
        std::size_t seen = 0;  // the log calls the test once per event
        ASSERT_TRUE(pair.bob().events.wait_for(
            [&](const RecordedEvent& e) {
                if (e.type == "log" && e.text().starts_with(c.back_after))
                    ++seen;
                return seen >= c.rounds;
            },
            60s))
            << pair.bob().events.dump();
        // The length of the outage is what this case is about, not a wait for a state.
        std::this_thread::sleep_until(killed_at + c.down);
        relay.restart();
        file.expect_delivered();
        EXPECT_EQ(test::count_finals(pair.bob().events, file.id), 1u);
        EXPECT_EQ(test::count_finals(pair.alice().events, file.id), 1u);
        EXPECT_FALSE(fs::exists(file.partial()));
        fs::remove(downloads / "restart.bin");
    }
}

// ---- A relay path that drops connections and answers 500 ----

class RelayFaultTest : public ::testing::Test {
  protected:
    // Pairs two sessions that reach the real relay only through a proxy playing `rule`.
    test::PairedClients& pair_through(test::FaultRule rule,
                                      SessionOptions bob = test::relay_only_options()) {
        proxy_ = std::make_unique<test::FaultProxy>(relay.url(), std::move(rule));
        pair_ = std::make_unique<test::PairedClients>(proxy_->url(), SessionOptions{}, bob);
        return *pair_;
    }

    test::RelayProcess relay;
    test::TempDir sources;
    test::TempDir downloads;
    std::unique_ptr<test::FaultProxy> proxy_;
    std::unique_ptr<test::PairedClients> pair_;  // stops before the proxy goes
};

TEST_F(RelayFaultTest, DroppedConnectionsAndErrorRepliesAreRetriedWhereItIsSafe) {
    SessionOptions legacy_receiver;  // the sender then uploads everything before its offer
    legacy_receiver.capabilities = {};
    auto& pair = pair_through(
        test::first_fault({test::fault_first("GET", "/chunks/1", 1, Fault::drop),
                           test::fault_first("GET", "/chunks/2", 3, Fault::error_500),
                           test::fault_first("POST", "/chunks/0", 2, Fault::error_500)}),
        legacy_receiver);
    test::make_file(sources / "faulty.bin", 3 * MiB, 5);
    Delivery file(pair, sources / "faulty.bin", downloads.path());
    ASSERT_NO_FATAL_FAILURE(file.start());
    EXPECT_FALSE(file.offer.contains("streaming"));
    file.expect_delivered();

    // The client sends a chunk download again at once on a new connection, which the transfer
    // never notices; an error reply reaches the transfer's own retries, one request each.
    EXPECT_EQ(proxy_->count("GET", "/chunks/1"), 2);
    EXPECT_EQ(proxy_->count("GET", "/chunks/2"), 4);
    EXPECT_EQ(proxy_->count("POST", "/chunks/0"), 3);
    auto bob_logs = test::log_texts(pair.bob().events);
    EXPECT_EQ(count_starting_with(bob_logs, "Retrying download chunk 2/3"), 0u);
    for (const char* text :
         {"Retrying download chunk 3/3 (2/4).", "Retrying download chunk 3/3 (3/4).",
          "Retrying download chunk 3/3 (4/4)."}) {
        EXPECT_TRUE(contains(bob_logs, text)) << text << "\n" << pair.bob().events.dump();
    }
    auto alice_logs = test::log_texts(pair.alice().events);
    EXPECT_EQ(count_starting_with(alice_logs, "Retrying upload chunk"), 2u);
    EXPECT_TRUE(contains(alice_logs, "Retrying upload chunk 1/3 (2/4)."));
    EXPECT_TRUE(contains(alice_logs, "Retrying upload chunk 1/3 (3/4)."));
}

// A streaming send keeps two uploads in flight: faults that hit both at once are retried as
// those of one upload, the file arrives intact, and the receiver takes each chunk off the relay
// (which acknowledges it to the sender) only after it fetched it.
TEST_F(RelayFaultTest, FaultsOfUploadsInFlightTogetherAreRetriedAndEachChunkIsReleasedOnce) {
    auto& pair =
        pair_through(test::first_fault({test::fault_first("POST", "/chunks/2", 1, Fault::drop),
                                        test::fault_first("POST", "/chunks/3", 2, Fault::error_500),
                                        test::fault_first("POST", "/chunks/4", 3, Fault::drop)}));
    test::make_file(sources / "lanes.bin", 8 * MiB, 6);
    Delivery file(pair, sources / "lanes.bin", downloads.path());
    ASSERT_NO_FATAL_FAILURE(file.start());
    EXPECT_TRUE(file.offer.contains("streaming"));
    file.expect_delivered();

    // A dropped connection is sent again at once by the client; what still fails reaches the
    // transfer's retries, one request each.
    EXPECT_EQ(proxy_->count("POST", "/chunks/2"), 2);
    EXPECT_EQ(proxy_->count("POST", "/chunks/3"), 3);
    EXPECT_EQ(proxy_->count("POST", "/chunks/4"), 4);
    auto alice_logs = test::log_texts(pair.alice().events);
    EXPECT_EQ(count_starting_with(alice_logs, "Retrying upload chunk"), 3u)
        << pair.alice().events.dump();
    for (const char* text : {"Retrying upload chunk 4/8 (2/4).", "Retrying upload chunk 4/8 (3/4).",
                             "Retrying upload chunk 5/8 (2/4)."}) {
        EXPECT_TRUE(contains(alice_logs, text)) << text << "\n" << pair.alice().events.dump();
    }

    std::set<std::int64_t> fetched;
    std::map<std::int64_t, int> deleted;
    for (const auto& [method, index] : test::chunk_requests(relay, file.id)) {
        if (method == "GET")
            fetched.insert(index);
        if (method == "DELETE") {
            EXPECT_TRUE(fetched.count(index))
                << "chunk " << index << " deleted before it was fetched";
            ++deleted[index];
        }
    }
    EXPECT_EQ(fetched.size(), 8u);
    EXPECT_EQ(deleted, (std::map<std::int64_t, int>{
                           {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
}

// Transient faults of the message posts, at the start and in the control messages: the post
// goes again with the same bytes, and the receiver keeps one copy. Each case ends paired,
// with the chat line shown once on each side and the file delivered.
TEST_F(RelayFaultTest, LostMessagePostsAreSentAgainAndSeenOnce) {
    enum class When { at_start, with_offer, with_chat };
    struct Case {
        const char* name;
        const char* body_part;  // which posts the fault is for
        Fault fault;
        When when;
    };
    const Case cases[] = {
        {"first hello dropped", "\"type\":\"hello\"", Fault::drop, When::at_start},
        {"intro answered 500", "\"type\":\"secure\"", Fault::error_500, When::at_start},
        {"offer post dropped", "\"type\":\"secure\"", Fault::drop, When::with_offer},
        {"chat stored, reply lost", "\"type\":\"secure\"", Fault::lose_reply, When::with_chat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto armed = std::make_shared<std::atomic<bool>>(c.when == When::at_start);
        auto left = std::make_shared<std::atomic<int>>(1);
        auto& pair = pair_through([=](const test::Request& request) {
            if (*armed && request.is("POST", "/messages") &&
                request.body.find(c.body_part) != std::string::npos && left->fetch_sub(1) > 0)
                return c.fault;
            return Fault::none;
        });

        test::make_file(sources / "control.bin", 1 * MiB + 5, 7);
        *armed = c.when == When::with_offer;
        Delivery file(pair, sources / "control.bin", downloads.path());
        ASSERT_NO_FATAL_FAILURE(file.start());
        file.expect_delivered();

        *armed = c.when == When::with_chat;
        pair.alice().session->send_chat("once only");
        auto is_line = [](const RecordedEvent& e) {
            return (e.type == "chat" || e.type == "chat_sent") &&
                   e.payload["message"]["text"] == "once only";
        };
        ASSERT_TRUE(pair.bob().events.wait_for(is_line, 30s)) << pair.bob().events.dump();
        ASSERT_TRUE(pair.alice().events.wait_for(is_line, 30s)) << pair.alice().events.dump();
        // Bob's later messages arrive after any second copy of the line; one more round trip
        // proves none was shown.
        pair.bob().session->send_chat("after");
        ASSERT_TRUE(pair.alice().events.wait_for(
            [](const RecordedEvent& e) {
                return e.type == "chat" && e.payload["message"]["text"] == "after";
            },
            30s));
        pair.alice().session->send_chat("after too");
        ASSERT_TRUE(pair.bob().events.wait_for(
            [](const RecordedEvent& e) {
                return e.type == "chat" && e.payload["message"]["text"] == "after too";
            },
            30s));
        EXPECT_LE(left->load(), 0) << "the fault never struck";
        EXPECT_EQ(count_events(pair.bob().events, is_line), 1u) << pair.bob().events.dump();
        EXPECT_EQ(count_events(pair.alice().events, is_line), 1u) << pair.alice().events.dump();
        pair_.reset();
        fs::remove(downloads / "control.bin");
    }
}

// A streaming download retries error replies as an upload does, one request each.
TEST_F(RelayFaultTest, AStreamingDownloadRetriesErrorReplies) {
    auto& pair = pair_through(test::fault_first("GET", "/chunks/1", 2, Fault::error_500));
    test::make_file(sources / "stream.bin", 3 * MiB, 6);
    Delivery file(pair, sources / "stream.bin", downloads.path());
    ASSERT_NO_FATAL_FAILURE(file.start());
    file.expect_delivered();
    EXPECT_EQ(proxy_->count("GET", "/chunks/1"), 3);
    auto bob_logs = test::log_texts(pair.bob().events);
    EXPECT_TRUE(contains(bob_logs, "Retrying download chunk 2/3 (2/4)."));
    EXPECT_TRUE(contains(bob_logs, "Retrying download chunk 2/3 (3/4)."));
    EXPECT_EQ(count_starting_with(bob_logs, "Retrying download chunk 2/3 (4/4)"), 0u);
}

// ---- The download folder fills up ----

// A download folder on a tmpfs of its own, so that filling it touches no real disk.
class FullDownloadFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!mount_folder("size=3584k", 0)) {
            GTEST_SKIP() << "cannot mount a size-limited tmpfs (" << std::strerror(errno)
                         << "); this test needs root";
        }
        mounted_ = true;
    }
    void TearDown() override {
        pair_.reset();  // no session thread may still write into the folder
        if (mounted_) {
            EXPECT_EQ(::umount2(folder.path().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }
    bool mount_folder(const std::string& size, unsigned long flags) {
        const std::string options = size + ",mode=0700";
        return ::mount("tmpfs", folder.path().c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
    }

    test::RelayProcess relay;
    test::TempDir sources;
    test::TempDir folder;
    bool mounted_ = false;
    std::unique_ptr<test::PairedClients> pair_;
};

TEST_F(FullDownloadFolderTest, ADownloadThatRunsOutOfSpaceKeepsItsPartAndResumesLater) {
    pair_ = std::make_unique<test::PairedClients>(relay.url(), SessionOptions{},
                                                  test::relay_only_options());
    auto& pair = *pair_;
    const std::string keep_text = "a file that was here before";
    std::ofstream(folder / "keep.txt") << keep_text;
    // 6 chunks of 1 MiB into 3.5 MiB: the fourth chunk does not fit, not even at a chunk edge.
    test::make_file(sources / "full.bin", 6 * MiB, 8);
    Delivery file(pair, sources / "full.bin", folder.path());
    ASSERT_NO_FATAL_FAILURE(file.start());

    RecordedEvent failed = file.expect_failed();
    const std::string no_space = std::system_category().message(ENOSPC);
    EXPECT_TRUE(failed.text().starts_with("File download failed: ")) << failed.text();
    EXPECT_NE(failed.text().find(no_space), std::string::npos) << failed.text();
    EXPECT_EQ(failed.payload["resumable"], true);
    EXPECT_EQ(failed.payload["bytes_done"], 3 * MiB);
    EXPECT_EQ(test::read_whole_file(folder / "keep.txt"), keep_text);
    // The relay no longer holds the chunks before the failed one, so the partial file is the
    // only copy of them: it must end at the last whole chunk, or the retry throws it away.
    ASSERT_TRUE(fs::exists(file.partial()));
    ASSERT_EQ(fs::file_size(file.partial()), static_cast<std::uintmax_t>(3 * MiB))
        << "a chunk written in part was left in the partial file";
    // The sender learns why and ends as well, taking its chunks off the relay.
    auto sent = test::wait_for_final(pair.alice().events, file.id, 60s);
    ASSERT_TRUE(sent) << pair.alice().events.dump();
    EXPECT_EQ(sent->type, "error");
    EXPECT_TRUE(sent->text().starts_with(
        "File send failed: The receiver could not save the file: Could not write "))
        << sent->text();
    EXPECT_NE(sent->text().find(no_space), std::string::npos) << sent->text();
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), 0u);
    // The receiver released (and so acknowledged) only the chunks it had written: those the
    // sender's clean-up deleted a second time. Every later one the sender alone deleted.
    const auto deletes = chunk_deletes(relay, file.id);
    EXPECT_GE(deletes.size(), 4u);  // the chunk that did not fit was on the relay too
    for (const auto& [index, count] : deletes)
        EXPECT_EQ(count, index < 3 ? 2 : 1) << "chunk " << index;

    // With room again, the file sent anew goes on from the chunks kept.
    ASSERT_TRUE(mount_folder("size=16m", MS_REMOUNT)) << std::strerror(errno);
    Delivery again(pair, sources / "full.bin", folder.path());
    ASSERT_NO_FATAL_FAILURE(again.start());
    again.expect_delivered(60s);
    EXPECT_TRUE(contains(test::transfer_texts(pair.bob().events, again.id), "Resuming full.bin."))
        << pair.bob().events.dump();
    EXPECT_FALSE(fs::exists(file.partial()));
    EXPECT_EQ(test::read_whole_file(folder / "keep.txt"), keep_text);
}

}  // namespace
}  // namespace maelstrand
