// What a hostile or broken client can make the services hold, through the real processes on
// loopback: memory for replies it never reads, connections and descriptors, bytes of uploads it
// never finishes or that break the limits, store rows, and requests the HTTP layer must refuse.
// Also what a crash in the middle of an upload leaves behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/crypto_backend.h"
#include "core/json_util.h"
#include "net/relay_client.h"
#include "tests/support/account_process.h"
#include "tests/support/proc_status.h"
#include "tests/support/process.h"
#include "tests/support/raw_socket.h"

#if defined(__SANITIZE_THREAD__)
#define MAELSTRAND_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MAELSTRAND_TSAN 1
#endif
#endif

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::LoopbackSocket;
using test::RelayProcess;
using test::TempDir;

constexpr const char* SESSION_A = "ABCDEFGHIJ";
constexpr const char* SESSION_B = "KLMNOPQR23";
constexpr const char* FILE_ID = "AbCdEfGhIjKlMnOpQrSt_-";
constexpr std::size_t MiB = 1 << 20;

std::string chunk_path(const std::string& session, const std::string& index) {
    return "/v1/sessions/" + session + "/files/" + FILE_ID + "/chunks/" + index;
}

std::string messages_path(const std::string& session) {
    return "/v1/sessions/" + session + "/messages";
}

std::string request_head(const std::string& method, const std::string& path,
                         const std::vector<std::string>& headers = {}) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: relay\r\n";
    for (const auto& header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// One request on a connection of its own that closes after the reply; the reply's text.
std::string round_trip(int port, const std::string& request) {
    LoopbackSocket socket(port);
    if (!socket.connected() || !socket.send_all(request))
        return {};
    return socket.read_to_end();
}

// One frame of a chunked body.
std::string chunk_frame(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

std::uint64_t folder_bytes(const fs::path& root) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec))
            bytes += it->file_size(size_ec);
    }
    return bytes;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A read-only look into the relay's database while it runs.
class RelayDatabase {
  public:
    explicit RelayDatabase(const fs::path& data_dir) {
        auto path = (data_dir / "relay.sqlite3").string();
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RelayDatabase() { sqlite3_close(db_); }
    RelayDatabase(const RelayDatabase&) = delete;
    RelayDatabase& operator=(const RelayDatabase&) = delete;

    std::int64_t number(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("bad query: ") + sqlite3_errmsg(db_));
        std::int64_t value = -1;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Starts relays and stops each the way an operator does: it must exit with status 0 and
// without a sanitizer report in its log.
class ServiceBounds : public ::testing::Test {
  protected:
    RelayProcess& start(std::vector<std::string> args = {},
                        std::map<std::string, std::string> env = {}) {
        relays_.push_back(std::make_unique<RelayProcess>(std::move(args), std::move(env)));
        return *relays_.back();
    }

    void TearDown() override {
        for (auto& relay : relays_) {
            auto status = relay->process().stop(SIGTERM, 20s);
            auto log = relay->process().stderr_text();
            ASSERT_TRUE(status.has_value()) << log;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        }
    }

  private:
    std::vector<std::unique_ptr<RelayProcess>> relays_;
};

// Fills a session with about 8 MiB of messages: one reply of all of them is the largest a
// client can ask for.
void post_large_messages(const std::string& url) {
    RelayClient client(url);
    const std::string pad(63'000, 'p');
    for (int i = 0; i < 128; ++i)
        client.post_message(SESSION_A, {{"n", i}, {"pad", pad}});
}

// ---- Replies a client never reads ----

TEST_F(ServiceBounds, RepliesThatNobodyReadsHoldBoundedMemory) {
    auto& relay = start({"--max-held-reply-bytes", std::to_string(16 * MiB)});
    post_large_messages(relay.url());
    auto before = test::peak_resident_kib(relay.process().pid());

    constexpr int READERS = 100;
    std::vector<std::unique_ptr<LoopbackSocket>> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.push_back(std::make_unique<LoopbackSocket>(relay.port()));
        ASSERT_TRUE(readers.back()->send_all(request_head("GET", messages_path(SESSION_A))));
    }
    // Each reply is built once its head has gone out; the readers then stop reading.
    for (auto& reader : readers)
        ASSERT_EQ(status_line(reader->read_until("\r\n\r\n")), "HTTP/1.1 200 OK");
    auto after = test::peak_resident_kib(relay.process().pid());
    // A reply cut short still lets the client go on from its last message.
    auto reply = round_trip(relay.port(),
                            request_head("GET", messages_path(SESSION_A), {"Connection: close"}));
    EXPECT_NE(reply.find("{\"seq\":1,"), std::string::npos);
#ifndef MAELSTRAND_TSAN  // its shadow memory grows with every byte the relay touches
    EXPECT_LT(after - before, 256 * 1024) << "KiB before " << before << ", after " << after;
#else
    (void)before;
    (void)after;
#endif
}

TEST_F(ServiceBounds, ConnectionsAreLimitedAndStalledWritesTimeOut) {
    auto& relay = start({"--max-connections", "4", "--write-timeout", "3", "--idle-timeout", "60"});
    const auto health = request_head("GET", "/health");
    // Four keep-alive connections, the first of which uploads what the others will fetch; no
    // connection is left closing, so exactly these four count.
    std::vector<std::unique_ptr<LoopbackSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<LoopbackSocket>(relay.port()));
        auto request = i > 0 ? health
                             : request_head("POST", chunk_path(SESSION_A, "0"),
                                            {"Content-Length: " + std::to_string(24 * MiB)}) +
                                   std::string(24 * MiB, 'c');
        ASSERT_TRUE(idle.back()->send_all(request));
        ASSERT_EQ(status_line(idle.back()->read_until("}")), "HTTP/1.1 200 OK");
    }
    // At the limit a newcomer is served in place of the connection idle the longest.
    LoopbackSocket newcomer(relay.port());
    ASSERT_TRUE(newcomer.send_all(health));
    EXPECT_EQ(status_line(newcomer.read_until("}")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle[0]->closed_by_peer(5s));

    // With every connection busy, a newcomer is told so and let go.
    std::vector<LoopbackSocket*> busy = {idle[1].get(), idle[2].get(), idle[3].get(), &newcomer};
    for (auto* reader : busy) {
        ASSERT_TRUE(reader->send_all(
            request_head("GET", chunk_path(SESSION_A, "0"), {"X-Maelstrand-Retain-Chunk: 1"})));
        ASSERT_EQ(status_line(reader->read_until("\r\n\r\n")), "HTTP/1.1 200 OK");
    }
    auto refused = round_trip(relay.port(), health);
    EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable") << refused;

    // A reader that stopped reading is let go after the write time-out, long before the idle
    // one: its reply ends short.
    EXPECT_TRUE(eventually([&] {
        return count_of(relay.process().stderr_text(), " aborted ") >= busy.size();
    })) << relay.process().stderr_text();
    for (auto* reader : busy)
        EXPECT_LT(reader->read_to_end().size(), 24 * MiB);
    EXPECT_EQ(status_line(
                  round_trip(relay.port(), request_head("GET", "/health", {"Connection: close"}))),
              "HTTP/1.1 200 OK");
}

// ---- Descriptors ----

TEST_F(ServiceBounds, AtTheDescriptorLimitIdleConnectionsMakeRoomWithoutALogFlood) {
    auto& relay = start();
    rlimit low{64, 0};
    rlimit old{};
    ASSERT_EQ(::prlimit(relay.process().pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    low.rlim_max = old.rlim_max;
    ASSERT_EQ(::prlimit(relay.process().pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<LoopbackSocket>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<LoopbackSocket>(relay.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    LoopbackSocket newcomer(relay.port(), 20s);
    ASSERT_TRUE(newcomer.send_all(request_head("GET", "/health")));
    EXPECT_EQ(status_line(newcomer.read_until("}")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle[0]->closed_by_peer(5s)) << "the oldest idle connection was not shed";
    auto log = relay.process().stderr_text();
    EXPECT_LE(count_of(log, "accept failed"), 3u) << log;
}

// ---- Uploads ----

TEST_F(ServiceBounds, AChunkedUploadStopsAtTheStorageLimitAsItArrives) {
    auto& relay = start({"--max-session-bytes", std::to_string(MiB), "--max-total-bytes",
                         std::to_string(2 * MiB), "--max-chunk-bytes", std::to_string(64 * MiB)});
    LoopbackSocket upload(relay.port());
    ASSERT_TRUE(upload.send_all(
        request_head("POST", chunk_path(SESSION_A, "0"), {"Transfer-Encoding: chunked"})));
    const std::string piece(64 * 1024, 'u');
    std::uint64_t largest = 0;
    for (int i = 0; i < 16 * 60 && upload.send_all(chunk_frame(piece)); ++i) {
        if (i % 16 == 0)
            largest = std::max(largest, folder_bytes(relay.data_dir()));
    }
    upload.send_all("0\r\n\r\n");
    auto reply = upload.read_until("\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 507 Insufficient Storage") << reply;
    // The limit, one read of the body and the database: never the 60 MiB that were sent.
    EXPECT_LT(largest, 4 * MiB);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(relay.data_dir() / "tmp"); }));

    // Over the chunk size limit it is 413 as with a declared length.
    auto& small = start({"--max-chunk-bytes", "4096"});
    auto oversize = round_trip(small.port(), request_head("POST", chunk_path(SESSION_A, "0"),
                                                          {"Transfer-Encoding: chunked"}) +
                                                 chunk_frame(std::string(5000, 'c')) + "0\r\n\r\n");
    EXPECT_EQ(status_line(oversize), "HTTP/1.1 413 Payload Too Large") << oversize;
}

TEST_F(ServiceBounds, ATrickledBodyEndsAtItsDeadline) {
    auto& relay = start({"--body-timeout", "2", "--idle-timeout", "60"});
    LoopbackSocket upload(relay.port());
    ASSERT_TRUE(upload.send_all(
        request_head("POST", chunk_path(SESSION_A, "0"), {"Transfer-Encoding: chunked"})));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        // One byte now and then: each would re-arm a time-out that counts only silence.
        if (!upload.send_all(chunk_frame("x")))
            break;
        closed = upload.closed_by_peer(300ms);
    }
    EXPECT_TRUE(closed || upload.closed_by_peer(1s));
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
}

TEST_F(ServiceBounds, ARefusedLargeUploadStillReachesTheClientAsItsStatus) {
    TempDir dir;
    const std::string key = "k3y-" + hex_lower(random_bytes(16));
    { std::ofstream(dir / "key") << key << "\n"; }
    auto& relay = start(
        {"--access-key-file", (dir / "key").string(), "--max-session-bytes", std::to_string(MiB)});
    const std::string body(20 * MiB, 'b');
    const std::string length = "Content-Length: " + std::to_string(body.size());
    const std::string keyed = "X-Maelstrand-Relay-Key: " + key;
    struct Case {
        std::string name;
        std::string head;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no key", request_head("POST", chunk_path(SESSION_A, "0"), {length}),
         "HTTP/1.1 401 Unauthorized"},
        {"over the message limit", request_head("POST", messages_path(SESSION_A), {length, keyed}),
         "HTTP/1.1 413 Payload Too Large"},
        {"over the session limit",
         request_head("POST", chunk_path(SESSION_A, "0"), {length, keyed}),
         "HTTP/1.1 507 Insufficient Storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A client that writes its whole body before it looks at the reply.
        LoopbackSocket client(relay.port());
        ASSERT_TRUE(client.send_all(c.head));
        EXPECT_TRUE(client.send_all(body)) << "send failed: " << std::strerror(client.last_error());
        EXPECT_EQ(status_line(client.read_until("\r\n\r\n")), c.status);
    }
}

// ---- Limits the store keeps ----

TEST_F(ServiceBounds, EveryChunkAndMessageCostsTowardTheLimitsAndChunksPerSessionAreCapped) {
    auto& tiny = start({"--max-total-bytes", "1"});
    RelayClient client(tiny.url());
    auto status_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const RelayError& e) {
            return e.status();
        }
        return 200;
    };
    EXPECT_EQ(status_of([&] { client.upload_chunk(SESSION_A, FILE_ID, 0, {}); }), 507);
    EXPECT_EQ(status_of([&] { client.post_message(SESSION_A, json::object()); }), 507);

    auto& capped = start({"--max-chunks-per-session", "3"});
    RelayClient capped_client(capped.url());
    for (std::uint64_t index : {0, 1, 2})
        capped_client.upload_chunk(SESSION_A, FILE_ID, index, {});
    EXPECT_EQ(status_of([&] { capped_client.upload_chunk(SESSION_A, FILE_ID, 3, {}); }), 507);
    EXPECT_EQ(status_of([&] { capped_client.upload_chunk(SESSION_A, FILE_ID, 0, {1}); }), 200)
        << "a replacement adds no chunk";
    EXPECT_EQ(status_of([&] { capped_client.upload_chunk(SESSION_B, FILE_ID, 0, {}); }), 200)
        << "the cap is per session";
    capped_client.delete_chunk(SESSION_A, FILE_ID, 1);
    EXPECT_EQ(status_of([&] { capped_client.upload_chunk(SESSION_A, FILE_ID, 3, {}); }), 200);
}

TEST_F(ServiceBounds, IdleSessionsLeaveNoRowsAndKeepNumberingUpwards) {
    auto& relay = start({"--session-idle-ttl", "1", "--sweep-interval", "1"});
    RelayClient client(relay.url());
    client.post_message(SESSION_A, {{"n", 1}});
    client.post_message(SESSION_A, {{"n", 2}});
    client.get_messages(SESSION_B);  // a request alone must not leave a row behind either
    RelayDatabase db(relay.data_dir());
    ASSERT_TRUE(eventually([&] { return db.number("SELECT COUNT(*) FROM sessions") == 0; }))
        << db.number("SELECT COUNT(*) FROM sessions") << " session rows left";
    EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_GT(client.post_message(SESSION_A, {{"n", 3}}).at("seq").get<std::int64_t>(), 2);
}

// ---- Crashes ----

TEST_F(ServiceBounds, PostsReachTheDatabaseFileByThemselvesAndAKilledRelayKeepsEveryOne) {
    auto& relay = start();
    RelayClient client(relay.url());
    // About 19 MB of messages: more log than wakes the store's checkpoint, less than would
    // make a commit copy the log itself, so only the checkpoint thread moves them.
    const std::string pad(63'000, 'p');
    constexpr int POSTS = 300;
    for (int i = 0; i < POSTS; ++i)
        client.post_message(SESSION_A, {{"n", i}, {"pad", pad}});
    const auto database = relay.data_dir() / "relay.sqlite3";
    EXPECT_TRUE(eventually([&] { return fs::file_size(database) > POSTS * pad.size(); }))
        << fs::file_size(database) << " bytes in the database file";

    relay.kill_hard();
    ASSERT_TRUE(relay.process().wait(20s).has_value());
    relay.restart();
    RelayClient again(relay.url());
    std::vector<std::int64_t> numbers;
    for (std::int64_t after = 0;;) {
        auto messages = again.get_messages(SESSION_A, after);
        if (messages.empty())
            break;
        for (const auto& message : messages) {
            EXPECT_EQ(message.at("pad").get<std::string>().size(), pad.size());
            numbers.push_back(message.at("n").get<std::int64_t>());
        }
        after = messages.back().at("seq").get<std::int64_t>();
    }
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(POSTS));
    for (int i = 0; i < POSTS; ++i)
        EXPECT_EQ(numbers[static_cast<std::size_t>(i)], i);
}

TEST_F(ServiceBounds, AnUploadCutShortByACrashLeavesTheAcknowledgedChunkAndItsAccounting) {
    auto& relay = start();
    auto acknowledged = pattern_bytes(1000, 1);
    RelayClient(relay.url()).upload_chunk(SESSION_A, FILE_ID, 0, acknowledged);

    // The relay dies between storing the new bytes and recording them.
    relay.restart({{"MAELSTRAND_RELAY_FAULT", "chunk-stored"}});
    auto reply = round_trip(
        relay.port(), request_head("POST", chunk_path(SESSION_A, "0"), {"Content-Length: 5000"}) +
                          std::string(5000, 'n'));
    EXPECT_EQ(reply.find("HTTP/1.1 2"), std::string::npos) << reply;
    ASSERT_TRUE(relay.process().wait(20s).has_value());

    relay.restart({});
    EXPECT_EQ(RelayClient(relay.url()).download_chunk(SESSION_A, FILE_ID, 0, true), acknowledged);
    RelayDatabase db(relay.data_dir());
    std::uint64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(relay.data_dir() / "chunks"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u) << "a file that no row names";
    EXPECT_EQ(folder_bytes(relay.data_dir() / "chunks"),
              static_cast<std::uint64_t>(db.number("SELECT SUM(size) FROM chunks")));
}

// ---- Requests the HTTP layer refuses ----

TEST_F(ServiceBounds, TransferEncodingsOtherThanChunkedAreRefusedOnBothServices) {
    auto& relay = start();
    test::AccountProcess account;
    auto account_port = std::stoi(account.url().substr(account.url().rfind(':') + 1));
    // The "body" is a request of its own: it must never run.
    const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const std::string encoding : {"chunked, gzip", "identity", "xchunked", "gzip, chunked"}) {
        for (auto [port, path] : {std::pair{relay.port(), messages_path(SESSION_A)},
                                  std::pair{account_port, std::string("/v1/contacts/refresh")}}) {
            SCOPED_TRACE(encoding + " to " + path);
            auto reply = round_trip(
                port, request_head("POST", path, {"Transfer-Encoding: " + encoding}) + smuggled);
            EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << reply;
            EXPECT_EQ(count_of(reply, "HTTP/1.1 "), 1u) << reply;
        }
    }
}

// ---- The memory store ----

TEST(MemoryStore, SpoolsUnderTheSystemTemporaryFolderAndRemovesItAtExit) {
    TempDir home;
    TempDir temp_root;
    ChildProcess relay({MAELSTRAND_RELAY_BIN, "--store", "memory", "--port", "0"},
                       {{"HOME", home.path().string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"TMPDIR", temp_root.path().string()}});
    auto url = test::wait_for_listening_url(relay, 20s);
    RelayClient client(url);
    client.upload_chunk(SESSION_A, FILE_ID, 0, pattern_bytes(2 * MiB, 3));
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 0, true), pattern_bytes(2 * MiB, 3));
    EXPECT_TRUE(fs::is_empty(home.path())) << "the memory store wrote into the home folder";
    EXPECT_FALSE(fs::is_empty(temp_root.path()));

    auto status = relay.stop(SIGTERM, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << relay.stderr_text();
    EXPECT_TRUE(fs::is_empty(temp_root.path()));
}

}  // namespace
}  // namespace maelstrand
