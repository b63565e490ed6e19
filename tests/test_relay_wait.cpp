// Waiting requests of the relay as a client meets them: the real maelstrand-relay process on a
// loopback port, a message poll or chunk download that asks to wait, answered when there is
// something to give, when it arrives, or at the end of the hold; and what a held request leaves
// behind when its client goes away or the relay stops.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "net/relay_client.h"
#include "tests/support/process.h"
#include "tests/support/raw_socket.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LoopbackSocket;
using test::RelayProcess;

constexpr const char* SESSION = "ABCDEFGHIJ";
constexpr const char* FILE_ID = "AbCdEfGhIjKlMnOpQrSt_-";
// Far longer than any answer that does not wait for the hold: a reply well inside it proves
// that the event, not the hold's end, answered.
constexpr double LONG_HOLD = 25.0;
constexpr auto WELL_INSIDE_THE_HOLD = 10s;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

long open_descriptors(pid_t pid) {
    long count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

long thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

json message_from(const std::string& sender, int number) {
    return {{"type", "secure"}, {"sender", sender}, {"n", number}};
}

// A held poll sent by hand, so that the test can walk away from it.
std::string held_poll_request(std::int64_t after, int wait_seconds) {
    return std::string("GET /v1/sessions/") + SESSION + "/messages?after=" + std::to_string(after) +
           "&wait=" + std::to_string(wait_seconds) + " HTTP/1.1\r\nHost: relay\r\n\r\n";
}

template <class Result>
bool ready_within(std::future<Result>& future, std::chrono::steady_clock::duration within) {
    return future.wait_for(within) == std::future_status::ready;
}

class RelayWait : public ::testing::Test {
  protected:
    RelayProcess& start(std::vector<std::string> args = {}) {
        relay_.emplace(std::move(args));
        return *relay_;
    }
    std::optional<RelayProcess> relay_;
};

TEST_F(RelayWait, HealthAnnouncesTheLongestHoldUnlessSwitchedOff) {
    auto& relay = start({"--max-wait", "12"});
    RelayClient client(relay.url());
    EXPECT_EQ(client.health().value("wait", 0), 12);
    EXPECT_EQ(client.wait_seconds(), 12.0);

    auto& plain = start({"--no-wait"});
    RelayClient old_style(plain.url());
    EXPECT_FALSE(old_style.health().contains("wait"));
    EXPECT_EQ(old_style.wait_seconds(), 0.0);
    // Switched off, a poll that asks to wait is answered at once, as by a relay that never
    // heard of waiting.
    auto poll = std::async(std::launch::async, [&] {
        return old_style.get_messages(SESSION, 0, std::nullopt, LONG_HOLD);
    });
    ASSERT_TRUE(ready_within(poll, WELL_INSIDE_THE_HOLD));
    EXPECT_EQ(poll.get(), json::array());
}

TEST_F(RelayWait, AHeldPollAnswersWithWhatIsThereOrWhatArrivesAndNothingAfterTheHold) {
    auto& relay = start();
    RelayClient client(relay.url());
    RelayClient peer(relay.url());
    ASSERT_GT(client.health().value("wait", 0), 0);

    std::int64_t first = peer.post_message(SESSION, message_from("peer", 1)).at("seq");
    json there = client.get_messages(SESSION, 0, "me", LONG_HOLD);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].at("seq"), first);

    // The poll's own messages do not answer it; the peer's next one does, and only that one.
    auto poll = std::async(std::launch::async,
                           [&] { return client.get_messages(SESSION, first, "me", LONG_HOLD); });
    peer.post_message(SESSION, message_from("me", 2));
    EXPECT_FALSE(ready_within(poll, 300ms));
    std::int64_t third = peer.post_message(SESSION, message_from("peer", 3)).at("seq");
    ASSERT_TRUE(ready_within(poll, WELL_INSIDE_THE_HOLD));
    json arrived = poll.get();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].at("seq"), third);
    EXPECT_EQ(arrived[0].at("n"), 3);

    // Nothing new within the hold: an empty list once it is over.
    EXPECT_EQ(client.get_messages(SESSION, third, "me", 0.3), json::array());
}

TEST_F(RelayWait, AHeldChunkDownloadAnswersWhenTheChunkIsStoredOr404AfterTheHold) {
    auto& relay = start();
    RelayClient receiver(relay.url());
    RelayClient sender(relay.url());
    ASSERT_GT(receiver.health().value("wait", 0), 0);

    Bytes chunk = to_bytes("encrypted chunk bytes");
    auto download = std::async(std::launch::async, [&] {
        return receiver.download_chunk(SESSION, FILE_ID, 0, true, LONG_HOLD);
    });
    EXPECT_FALSE(ready_within(download, 300ms));
    // Another chunk of the same file does not answer it.
    sender.upload_chunk(SESSION, FILE_ID, 1, to_bytes("other"));
    EXPECT_FALSE(ready_within(download, 300ms));
    sender.upload_chunk(SESSION, FILE_ID, 0, chunk);
    ASSERT_TRUE(ready_within(download, WELL_INSIDE_THE_HOLD));
    EXPECT_EQ(download.get(), chunk);
    // Retained as asked: a plain download still finds it.
    EXPECT_EQ(receiver.download_chunk(SESSION, FILE_ID, 0, true), chunk);

    int status = 0;
    try {
        receiver.download_chunk(SESSION, FILE_ID, 7, true, 0.3);
    } catch (const RelayError& error) {
        status = error.status();
    }
    EXPECT_EQ(status, 404);
}

TEST_F(RelayWait, RefusesMalformedHolds) {
    auto& relay = start();
    for (const char* wait : {"abc", "-1", "", "1e999x"}) {
        LoopbackSocket socket(relay.port());
        ASSERT_TRUE(socket.send_all(std::string("GET /v1/sessions/") + SESSION +
                                    "/messages?after=0&wait=" + wait +
                                    " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"));
        auto reply = socket.read_to_end();
        EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << "wait=" << wait << ": " << reply;
    }
}

TEST_F(RelayWait, BoundsHeldRequestsPerSessionAndForgetsThoseWhoseClientLeft) {
    auto& relay = start({"--max-waits-per-session", "4", "--threads", "2"});
    RelayClient client(relay.url());
    client.health();
    const pid_t pid = relay.process().pid();
    const long descriptors_before = open_descriptors(pid);
    const long threads_before = thread_count(pid);
    ASSERT_GT(descriptors_before, 0);
    ASSERT_GT(threads_before, 0);

    std::vector<std::unique_ptr<LoopbackSocket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<LoopbackSocket>(relay.port(), 500ms));
        ASSERT_TRUE(held.back()->send_all(held_poll_request(0, 25)));
    }
    // Each held request costs its connection and no thread.
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid) >= descriptors_before + 4; }));
    EXPECT_EQ(thread_count(pid), threads_before);
    for (auto& socket : held)
        EXPECT_EQ(socket->read_until("\r\n\r\n"), "") << "answered before anything arrived";

    int status = 0;
    try {
        client.get_messages(SESSION, 0, std::nullopt, LONG_HOLD);
    } catch (const RelayError& error) {
        status = error.status();
    }
    EXPECT_EQ(status, 429);
    // Other sessions are not affected.
    EXPECT_EQ(client.get_messages("KLMNOPQR23", 0, std::nullopt, 0.2), json::array());
    // Without waiting the session is served as always.
    EXPECT_EQ(client.get_messages(SESSION, 0), json::array());

    // Clients that walk away release their holds at once, not at the hold's end.
    held.clear();
    ASSERT_TRUE(eventually([&] { return open_descriptors(pid) <= descriptors_before + 1; }));
    EXPECT_EQ(thread_count(pid), threads_before);
    auto poll = std::async(std::launch::async, [&] {
        return client.get_messages(SESSION, 0, std::nullopt, LONG_HOLD);
    });
    EXPECT_FALSE(ready_within(poll, 300ms)) << "still refused after its holders left";
    RelayClient(relay.url()).post_message(SESSION, message_from("peer", 1));
    ASSERT_TRUE(ready_within(poll, WELL_INSIDE_THE_HOLD));
    EXPECT_EQ(poll.get().size(), 1u);
}

TEST_F(RelayWait, StoppingTheRelayAnswersHeldRequestsAtOnce) {
    auto& relay = start();
    RelayClient client(relay.url());
    client.health();
    auto poll = std::async(std::launch::async,
                           [&] { return client.get_messages(SESSION, 0, "me", LONG_HOLD); });
    auto download = std::async(std::launch::async, [&] {
        int status = 0;
        try {
            client.download_chunk(SESSION, FILE_ID, 0, true, LONG_HOLD);
        } catch (const RelayError& error) {
            status = error.status();
        }
        return status;
    });
    LoopbackSocket raw(relay.port());
    ASSERT_TRUE(raw.send_all(held_poll_request(0, 25)));
    EXPECT_FALSE(ready_within(poll, 300ms));

    auto started = std::chrono::steady_clock::now();
    auto exit = relay.process().stop(SIGTERM, 20s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << relay.process().stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, WELL_INSIDE_THE_HOLD);
    ASSERT_TRUE(ready_within(poll, 5s));
    EXPECT_EQ(poll.get(), json::array());
    ASSERT_TRUE(ready_within(download, 5s));
    EXPECT_EQ(download.get(), 404);
    EXPECT_NE(raw.read_to_end().find("Connection: close"), std::string::npos);
}

// Every poll of a session holds for a different time (up to its next hello); all of them must
// go on the one kept-alive connection, not each on a new one.
TEST_F(RelayWait, HeldPollsOfDifferentLengthsShareOneConnection) {
    auto& relay = start();
    RelayClient client(relay.url());
    client.health();
    for (double hold : {0.2, 0.35, 0.25, 0.3})
        EXPECT_EQ(client.get_messages(SESSION, 0, "me", hold), json::array());
    const std::string poll_line = std::string("GET /v1/sessions/") + SESSION + "/messages";
    std::vector<std::string> clients;
    ASSERT_TRUE(eventually([&] {
        clients.clear();
        std::istringstream log(relay.process().stderr_text());
        for (std::string line; std::getline(log, line);) {
            if (line.find(poll_line) == std::string::npos)
                continue;
            auto from = line.find("from=");
            clients.push_back(line.substr(from, line.find(' ', from) - from));
        }
        return clients.size() == 4;
    }));
    for (const auto& from : clients)
        EXPECT_EQ(from, clients.front());
}

TEST_F(RelayWait, TheClientEndsItsHeldRequestsWhenToldTo) {
    auto& relay = start();
    RelayClient client(relay.url());
    client.health();
    auto poll = std::async(std::launch::async,
                           [&] { return client.get_messages(SESSION, 0, "me", LONG_HOLD); });
    EXPECT_FALSE(ready_within(poll, 300ms));
    client.interrupt_waits();
    ASSERT_TRUE(ready_within(poll, 5s));
    EXPECT_THROW(poll.get(), RelayError);
    // Requests that do not wait go on as before.
    EXPECT_EQ(client.get_messages(SESSION, 0), json::array());
    EXPECT_TRUE(client.health().is_object());
}

}  // namespace
}  // namespace maelstrand
