// The relay service as its clients meet it: the real maelstrand-relay process on a loopback
// port, reached through the engine's RelayClient and, where a test needs the raw status, body
// or headers, through libcurl directly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/crypto_backend.h"
#include "core/json_util.h"
#include "core/unique_fd.h"
#include "net/relay_client.h"
#include "tests/support/process.h"
#include "tests/support/raw_socket.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::LoopbackSocket;
using test::RelayProcess;
using test::TempDir;

// The valid identifiers used throughout. The refusal test turns away nine or eleven characters,
// lower case and the digits 1 and 8, so both session names keep to ten characters made of capitals
// and, in SESSION_B, the digits 2 and 3.
constexpr const char* SESSION_A = "ABCDEFGHIJ";
constexpr const char* SESSION_B = "KLMNOPQR23";
// Mixes both letter cases with an underscore and a hyphen, so the ordinary tests also show that
// these characters are accepted in a file name.
constexpr const char* FILE_ID = "AbCdEfGhIjKlMnOpQrSt_-";

// What came back from one request. A status of 0 means no response code was recorded, and
// content_type stays empty when the reply had no such header.
struct Reply {
    long status = 0;
    std::string body;
    std::string content_type;
};

// One libcurl handle, so one keep-alive connection, for requests whose raw reply matters.
class RawHttp {
  public:
    // A null handle makes the constructor throw, so send() can use the handle without checking it.
    RawHttp() : curl_(curl_easy_init(), curl_easy_cleanup) {
        if (!curl_)
            throw std::runtime_error("curl_easy_init failed");
    }

    // Performs one request and waits for the reply. An HTTP error such as 404 is an ordinary
    // return value; only a failure of the transfer itself throws. A null body means no body at
    // all, while a pointer to an empty string still sends a body of length 0.
    Reply send(const std::string& method, const std::string& url, const std::string* body,
               const std::vector<std::string>& headers = {}) {
        CURL* curl = curl_.get();
        // Drops the options of the previous request, so a GET after a POST does not resend the old
        // body. The reset keeps live connections, which is what makes keep-alive work across
        // calls.
        curl_easy_reset(curl);
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr,
                                                                         curl_slist_free_all);
        // The append returns the head of the list, so ownership is released before the call and
        // taken back after it. Without the release, reset() would free the list it had just been
        // given.
        for (const auto& header : headers)
            list.reset(curl_slist_append(list.release(), header.c_str()));
        Reply reply;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process
        // with several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send "..", do not resolve it
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        // Replaces just the method word. Whether a body is sent is decided by the POSTFIELDS
        // option below, which is how a PUT or DELETE can go out without one.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body) {
            // libcurl keeps this pointer and does not copy the bytes, so the body must live until
            // the transfer ends. The explicit size lets a body contain zero bytes, where libcurl
            // would otherwise measure it with strlen.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RawHttp::collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        auto rc = curl_easy_perform(curl);
        if (rc != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(rc));
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // The string belongs to the handle and is overwritten by later use, so it is copied into
        // the reply. It stays null when the server sent no Content-Type.
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type)
            reply.content_type = type;
        return reply;
    }

    Reply get(const std::string& url, const std::vector<std::string>& headers = {}) {
        return send("GET", url, nullptr, headers);
    }
    Reply post(const std::string& url, const std::string& body,
               const std::vector<std::string>& headers = {}) {
        return send("POST", url, &body, headers);
    }
    Reply del(const std::string& url, const std::vector<std::string>& headers = {}) {
        return send("DELETE", url, nullptr, headers);
    }

  private:
    // Appends one piece of the body; libcurl may call this many times for a single reply.
    // Returning anything other than the number of bytes offered would make libcurl abort the
    // transfer.
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

std::string messages_url(const RelayProcess& relay, const std::string& session) {
    return relay.url() + "/v1/sessions/" + session + "/messages";
}

// The index is text and nothing is escaped, so tests can put "-1", ".." or "%2F" into the path
// exactly as written.
std::string chunk_url(const RelayProcess& relay, const std::string& session,
                      const std::string& file, const std::string& index) {
    return relay.url() + "/v1/sessions/" + session + "/files/" + file + "/chunks/" + index;
}

// Checks the form shared by the relay's refusals: the status, a plain text type and a body that is
// not empty. The type is compared as a prefix, so "text/plain; charset=utf-8" passes too. The
// checks do not stop the test, and the context tells which case of a loop failed.
void expect_text_error(const Reply& reply, long status, const std::string& context) {
    EXPECT_EQ(reply.status, status) << context << ": " << reply.body;
    EXPECT_EQ(reply.content_type.rfind("text/plain", 0), 0u) << context;
    EXPECT_FALSE(reply.body.empty()) << context;
}

// Makes repeatable content in which neighbouring bytes differ, so lost or reordered pieces show up
// in a comparison. With seed 1 it begins 1, 32, 63; at index 9 the sum is 280, which wraps to 24.
// Another seed changes the byte at each position, which tells a replacement from the upload before
// it.
Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// Keeps the order of the reply, so comparing the result also checks the sorting. A message without
// a number throws and fails the test.
std::vector<std::int64_t> seqs_of(const json& messages) {
    std::vector<std::int64_t> seqs;
    for (const auto& message : messages)
        seqs.push_back(message.at("seq").get<std::int64_t>());
    return seqs;
}

// Polls about every 20 ms until the condition holds or the time is up. The condition may run many
// times, so it must be repeatable. The steady clock keeps the wait unaffected by changes to the
// system time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so the condition runs at least once even with a timeout of
    // zero, and a change during the final sleep still counts.
    return condition();
}

// Turns the client's exception into a status that can be compared. A result of 0 means the call
// returned normally; exceptions of other types pass through and fail the test.
int relay_status(const std::function<void()>& call) {
    try {
        call();
    } catch (const RelayError& e) {
        return e.status();
    }
    return 0;
}

// Starts relays and, when the test ends, stops each the way an operator does: it must exit
// with status 0 and without a sanitizer report in its log.
class RelayTest : public ::testing::Test {
  protected:
    // The relays are held by pointer, so a reference returned earlier stays valid when a later
    // call makes the vector grow.
    RelayProcess& start(std::vector<std::string> args = {}) {
        relays_.push_back(std::make_unique<RelayProcess>(std::move(args)));
        return *relays_.back();
    }

    // The log is read after the stop, so it includes what the relay wrote while shutting down. A
    // relay that the test has already stopped comes through here as well, so stop() has to report
    // its exit status again.
    void TearDown() override {
        for (auto& relay : relays_) {
            auto status = relay->process().stop(SIGTERM, std::chrono::seconds(20));
            auto log = relay->process().stderr_text();
            // A relay that did not exit in time has no status to examine, so the check ends the
            // teardown here instead of reading an empty optional.
            ASSERT_TRUE(status.has_value()) << log;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        }
    }

  private:
    std::vector<std::unique_ptr<RelayProcess>> relays_;
};

// Every contract test runs against both stores.
class RelayContract : public RelayTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // Puts the store choice in front of the test's own options: for the sqlite run,
    // {"--messages-per-reply", "2"} becomes --store sqlite --messages-per-reply 2.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        extra.insert(extra.begin(), {"--store", GetParam()});
        return extra;
    }
};

using RelayService = RelayTest;

TEST_P(RelayContract, HealthAnswersWithAJsonObject) {
    auto& relay = start(args());
    RelayClient client(relay.url());
    auto health = client.health();
    ASSERT_TRUE(health.is_object());
    // The default is false, so a reply that lacks the field fails as well.
    EXPECT_EQ(health.value("ok", false), true);
}

// Posts to the two sessions in turn. A counter shared between them would give 1, 3, 5 and 2, 4 in
// place of 1, 2, 3 and 1, 2.
TEST_P(RelayContract, NumbersMessagesPerSessionFromOne) {
    auto& relay = start(args());
    RelayClient client(relay.url());
    std::vector<std::int64_t> a, b;
    for (int i = 0; i < 3; ++i) {
        a.push_back(client.post_message(SESSION_A, {{"sender", "X"}, {"n", i}}).at("seq"));
        if (i < 2)
            b.push_back(client.post_message(SESSION_B, {{"n", i}}).at("seq"));
    }
    EXPECT_EQ(a, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(b, (std::vector<std::int64_t>{1, 2}));
}

// Eight threads share one client and post 25 messages each. Each thread waits for a reply before
// it posts again, so its own numbers must rise. Together the 200 numbers must be distinct.
TEST_P(RelayContract, ConcurrentSendersGetDistinctIncreasingNumbers) {
    auto& relay = start(args());
    constexpr int THREADS = 8;
    constexpr int EACH = 25;
    std::vector<std::vector<std::int64_t>> seen(THREADS);
    {
        RelayClient client(relay.url());
        // Declared after the client, so leaving the block joins the threads before the client is
        // destroyed. The join also makes it sound to read the results below without a lock.
        std::vector<std::jthread> senders;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is captured by value because the loop variable moves on while the
            // thread runs. Each thread appends to its own vector, so no lock is needed.
            senders.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    auto reply = client.post_message(SESSION_A, {{"sender", std::to_string(t)}});
                    seen[t].push_back(reply.at("seq").get<std::int64_t>());
                }
            });
        }
    }
    std::set<std::int64_t> all;
    for (const auto& own : seen) {
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        all.insert(own.begin(), own.end());
    }
    ASSERT_EQ(all.size(), std::size_t(THREADS * EACH));
    // 200 distinct integers with lowest 1 and highest 200 leave no room for a gap.
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), THREADS * EACH);
}

TEST_P(RelayContract, ReturnsMessagesAfterANumberLeavingOutTheExcludedSender) {
    auto& relay = start(args());
    RelayClient client(relay.url());
    client.post_message(SESSION_A, {{"sender", "MEMEMEME"}, {"text", "mine"}});
    client.post_message(SESSION_A, {{"sender", "PEERPEER"}, {"text", "hello"}});
    // Carries a number of its own, which the relay must overwrite with 3. It also has no sender,
    // so excluding a sender must not remove it.
    client.post_message(SESSION_A, {{"text", "no sender"}, {"seq", 99}});
    client.post_message(SESSION_A, {{"sender", "PEERPEER"}, {"nested", {{"a", {1, 2}}}}});

    auto all = client.get_messages(SESSION_A);
    EXPECT_EQ(seqs_of(all), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(all[1], json({{"seq", 2}, {"sender", "PEERPEER"}, {"text", "hello"}}));
    EXPECT_EQ(all[2],
              json({{"seq", 3}, {"text", "no sender"}}));  // the relay numbers, not the sender
    EXPECT_EQ(all[3].at("nested"), json({{"a", {1, 2}}}));

    // The number is exclusive: after 2, the reply begins with message 3.
    EXPECT_EQ(seqs_of(client.get_messages(SESSION_A, 2)), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(seqs_of(client.get_messages(SESSION_A, 0, "MEMEMEME")),
              (std::vector<std::int64_t>{2, 3, 4}));
    // Both filters apply together. After 1 leaves messages 2, 3 and 4, and excluding PEERPEER
    // removes 2 and 4.
    EXPECT_EQ(seqs_of(client.get_messages(SESSION_A, 1, "PEERPEER")),
              (std::vector<std::int64_t>{3}));
    // Reading past the newest message, or from a session that has had no posts, gives an empty
    // list and not an error.
    EXPECT_TRUE(client.get_messages(SESSION_A, 4).empty());
    EXPECT_TRUE(client.get_messages(SESSION_B).empty());

    RawHttp http;
    // Sent directly, so that the query has no after parameter at all; the relay then starts with
    // the first message.
    auto no_after = json::parse(http.get(messages_url(relay, SESSION_A)).body);
    EXPECT_EQ(seqs_of(no_after.at("messages")), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The whole text must be an integer: "2x" and "1.5" begin with digits and are still refused.
    for (std::string bad : {"abc", "1.5", "", "2x"}) {
        expect_text_error(http.get(messages_url(relay, SESSION_A) + "?after=" + bad), 400,
                          "after=" + bad);
    }
}

// With two messages to a reply, the five arrive as 1 2, then 3 4, then 5, and a fourth, empty
// reply ends the loop.
TEST_P(RelayContract, CapsRepliesSoThatClientsResumeWithAHigherAfter) {
    auto& relay = start(args({"--messages-per-reply", "2"}));
    RelayClient client(relay.url());
    for (int i = 0; i < 5; ++i)
        client.post_message(SESSION_A, {{"n", i}});
    std::vector<std::int64_t> collected;
    std::int64_t after = 0;
    // The bound of ten rounds lets the test end with a failure, and not hang, should the relay
    // keep returning the same page.
    for (int round = 0; round < 10; ++round) {
        auto page = client.get_messages(SESSION_A, after);
        if (page.empty())
            break;
        EXPECT_LE(page.size(), 2u);
        for (auto seq : seqs_of(page))
            collected.push_back(seq);
        // Resumes from the last number received. The page was not empty, so there is a last
        // element to read.
        after = collected.back();
    }
    EXPECT_EQ(collected, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
}

TEST_P(RelayContract, StoresReplacesServesAndDeletesChunks) {
    auto& relay = start(args());
    RelayClient client(relay.url());
    // The odd 17 bytes keep the size off any round block boundary.
    auto big = pattern_bytes(3 * 1024 * 1024 + 17, 1);
    client.upload_chunk(SESSION_A, FILE_ID, 0, pattern_bytes(1000, 9));
    client.upload_chunk(SESSION_A, FILE_ID, 0, big);  // replaces the first upload
    // An empty chunk is still a stored chunk: it must come back as zero bytes, whereas an absent
    // one gives 404.
    client.upload_chunk(SESSION_A, FILE_ID, 1, {});
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 0, true), big);
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 0, true), big);  // retained
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 1, true), Bytes{});

    RawHttp http;
    auto url = chunk_url(relay, SESSION_A, FILE_ID, "0");
    // Without this header the relay would delete the chunk after serving it, and the first
    // deletion below would find nothing.
    auto served = http.get(url, {"X-Maelstrand-Retain-Chunk: 1"});
    EXPECT_EQ(served.content_type, "application/octet-stream");
    EXPECT_EQ(served.body.size(), big.size());

    EXPECT_EQ(relay_status([&] { client.download_chunk(SESSION_A, FILE_ID, 7, true); }), 404);
    expect_text_error(http.get(chunk_url(relay, SESSION_A, FILE_ID, "7")), 404, "absent chunk");

    for (int round = 0; round < 2; ++round) {  // the repeat finds nothing and still succeeds
        auto deleted = http.del(url);
        EXPECT_EQ(deleted.status, 200);
        auto reply = json::parse(deleted.body);
        EXPECT_EQ(reply.value("ok", false), true);
        // The default is the wrong answer in both rounds, so a missing field fails too: round 0
        // expects true and defaults to false, round 1 expects false and defaults to true.
        EXPECT_EQ(reply.value("deleted", round == 1), round == 0);
    }
    EXPECT_NO_THROW(client.delete_chunk(SESSION_A, FILE_ID, 1));
    EXPECT_NO_THROW(client.delete_chunk(SESSION_B, FILE_ID, 3));  // never stored
    EXPECT_EQ(http.get(url).status, 404);
    EXPECT_EQ(http.get(chunk_url(relay, SESSION_A, FILE_ID, "1")).status, 404);
}

// Bodies are framed by the relay's own reads, which take more than one piece of a body at once
// and may reach into the request behind it: a declared length and a chunked body of uneven
// frames, both larger than a read, sent on one connection in one go with a request after them.
TEST_P(RelayContract, TakesUploadsOfEitherFramingWithTheNextRequestRightBehind) {
    auto& relay = start(args());
    const auto declared = pattern_bytes(5 * 1024 * 1024 + 7, 2);
    const auto framed = pattern_bytes(1024 * 1024 + 3, 5);
    const auto head = [](const std::string& index, const std::string& framing) {
        return "POST /v1/sessions/" + std::string(SESSION_A) + "/files/" + FILE_ID + "/chunks/" +
               index + " HTTP/1.1\r\nHost: relay\r\n" + framing + "\r\n\r\n";
    };
    std::string wire = head("0", "Content-Length: " + std::to_string(declared.size()));
    wire.append(declared.begin(), declared.end());
    wire += head("1", "Transfer-Encoding: chunked");
    // The frames grow as 1, 4, 13, 40, 121 and so on, so their edges fall at uneven places and the
    // later ones are large.
    for (std::size_t at = 0, frame = 1; at < framed.size(); at += frame, frame = frame * 3 + 1) {
        // Cuts the last frame to what is left. The loop then advances by the shortened size and
        // stops exactly at the end of the data.
        frame = std::min(frame, framed.size() - at);
        char size[32];
        // Chunked coding gives sizes in hexadecimal: a frame of 13 bytes is announced as "d" and
        // one of 40 as "28".
        std::snprintf(size, sizeof size, "%zx\r\n", frame);
        wire += size;
        wire.append(framed.begin() + static_cast<std::ptrdiff_t>(at),
                    framed.begin() + static_cast<std::ptrdiff_t>(at + frame));
        wire += "\r\n";
    }
    // The frame of size zero ends the chunked body. The health request follows with no gap, so the
    // relay must neither swallow its bytes as body nor lose them.
    wire += "0\r\n\r\nGET /health HTTP/1.1\r\nHost: relay\r\n\r\n";

    LoopbackSocket socket(relay.port());
    ASSERT_TRUE(socket.send_all(wire));
    // Replies on one connection come in the order of the requests. Reading up to the closing brace
    // takes one reply at a time, which relies on these JSON bodies having a single brace pair.
    for (const char* what : {"declared length", "chunked", "health"}) {
        auto reply = socket.read_until("}");
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << what << ": " << reply;
    }
    RelayClient client(relay.url());
    // A status of 200 does not show that the framing was decoded correctly, so the stored bytes
    // are compared as well.
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 0, true), declared);
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 1, true), framed);
}

TEST_P(RelayContract, DeletesAChunkAfterServingItWithoutTheRetainHeader) {
    auto& relay = start(args());
    RelayClient client(relay.url());
    auto bytes = pattern_bytes(200'000, 3);
    client.upload_chunk(SESSION_A, FILE_ID, 4, bytes);
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 4, false), bytes);
    // The deletion follows the send, so the next request may briefly still find the chunk.
    RawHttp http;
    EXPECT_TRUE(eventually(
        [&] { return http.get(chunk_url(relay, SESSION_A, FILE_ID, "4"), {}).status == 404; }));
}

TEST_P(RelayContract, RefusesMalformedIdentifiersAndBodiesWithTextErrors) {
    auto& relay = start(args());
    RawHttp http;
    struct Case {
        std::string session, file, index;
    };
    // The sessions fail by length, case, digit or an escaped slash, the files by length or by a
    // dot or slash. The indexes fail by sign, leading zero, exponent or range; the last is too
    // large even for 64 bits, so it must be refused and not wrap into range.
    std::vector<Case> cases = {
        {"ABCDEFGHI", FILE_ID, "0"},
        {"ABCDEFGHIJK", FILE_ID, "0"},
        {"abcdefghij", FILE_ID, "0"},
        {"ABCDEFGHI1", FILE_ID, "0"},
        {"ABCDEFGHI8", FILE_ID, "0"},
        {"ABCDE%2F..J", FILE_ID, "0"},
        {SESSION_A, std::string(65, 'a'), "0"},
        {SESSION_A, "..", "0"},
        {SESSION_A, "a.b", "0"},
        {SESSION_A, "a%2Fb", "0"},
        {SESSION_A, FILE_ID, "-1"},
        {SESSION_A, FILE_ID, "01"},
        {SESSION_A, FILE_ID, "+1"},
        {SESSION_A, FILE_ID, "1000001"},
        {SESSION_A, FILE_ID, "1e3"},
        {SESSION_A, FILE_ID, "99999999999999999999"},
    };
    for (const auto& c : cases) {
        auto url = chunk_url(relay, c.session, c.file, c.index);
        expect_text_error(http.get(url), 400, "GET " + url);
        // The three methods are tried on each address, since every one of them has to check the
        // identifiers for itself.
        expect_text_error(http.post(url, "0123456789012345678901234567"), 400, "POST " + url);
        expect_text_error(http.del(url), 400, "DELETE " + url);
    }
    expect_text_error(http.post(messages_url(relay, "ABC"), "{}"), 400, "short session");
    // The upper limit is inclusive, so 1000000 is a valid index that merely has no chunk: 404 and
    // not 400. The file name of one letter is valid too.
    EXPECT_EQ(http.get(chunk_url(relay, SESSION_A, "a", "1000000")).status, 404);  // in range

    // The first three are valid JSON but not objects, and the next three do not parse. The last is
    // a well-formed object, refused for its 100 nested arrays.
    const std::vector<std::string> bad_bodies = {
        "[1,2]",
        "\"text\"",
        "42",
        "not json",
        "{\"a\":",
        "",
        "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"};
    for (const auto& body : bad_bodies) {
        expect_text_error(http.post(messages_url(relay, SESSION_A), body), 400, "body " + body);
    }
    // An unknown path is 404, while a known path with an unsupported method is 405.
    expect_text_error(http.get(relay.url() + "/v1/nothing"), 404, "unknown path");
    expect_text_error(http.send("PUT", messages_url(relay, SESSION_A), nullptr), 405,
                      "wrong method");
    // None of the refused requests stored anything.
    EXPECT_EQ(json::parse(http.get(messages_url(relay, SESSION_A)).body).at("messages").size(), 0u);
}

TEST_P(RelayContract, RefusesBodiesOverTheLimitsAndStoresNothing) {
    // Each chunk costs its bytes and 4096 more toward the limits.
    auto& relay = start(args({"--max-message-bytes", "1024", "--max-chunk-bytes", "4096",
                              "--max-session-bytes", "20000", "--max-total-bytes", "30000"}));
    RawHttp http;
    // Serializes to 2010 bytes, over the limit of 1024 for a message.
    std::string big_message = json({{"pad", std::string(2000, 'x')}}).dump();
    expect_text_error(http.post(messages_url(relay, SESSION_A), big_message), 413, "message");
    expect_text_error(http.post(chunk_url(relay, SESSION_A, FILE_ID, "0"), std::string(5000, 'c')),
                      413, "chunk");
    EXPECT_EQ(http.get(chunk_url(relay, SESSION_A, FILE_ID, "0")).status, 404);

    // Per session: two such chunks; a replacement counts only the difference.
    std::string chunk(4000, 'c');
    // A chunk of 4000 bytes costs 8096. Two make 16192, within the 20000 of a session; a third
    // would make 24288 and is refused. A body too large by itself gets 413, while a lack of room
    // gets 507.
    EXPECT_EQ(http.post(chunk_url(relay, SESSION_A, FILE_ID, "0"), chunk).status, 200);
    EXPECT_EQ(http.post(chunk_url(relay, SESSION_A, FILE_ID, "1"), chunk).status, 200);
    expect_text_error(http.post(chunk_url(relay, SESSION_A, FILE_ID, "2"), chunk), 507,
                      "session full");
    EXPECT_EQ(http.get(chunk_url(relay, SESSION_A, FILE_ID, "2")).status, 404);
    // The session stays at 16192 after replacing a chunk with one of equal size. Counting the new
    // chunk in full would reach 24288 and refuse it.
    EXPECT_EQ(http.post(chunk_url(relay, SESSION_A, FILE_ID, "1"), chunk).status, 200);
    // In all: three.
    EXPECT_EQ(http.post(chunk_url(relay, SESSION_B, FILE_ID, "0"), chunk).status, 200);
    // Three chunks hold 24288 of the 30000 allowed in all, and a fourth would make 32384. Session
    // B itself would still have room, so it is the total that refuses this one.
    expect_text_error(http.post(chunk_url(relay, SESSION_B, FILE_ID, "1"), chunk), 507,
                      "relay full");
    // Freed room can be used again.
    EXPECT_EQ(http.del(chunk_url(relay, SESSION_A, FILE_ID, "0")).status, 200);
    // The deletion brought the total down to 16192, so the upload refused above now fits at 24288.
    EXPECT_EQ(http.post(chunk_url(relay, SESSION_B, FILE_ID, "1"), chunk).status, 200);

    // The refused message took no number.
    auto posted = json::parse(http.post(messages_url(relay, SESSION_A), "{\"a\":1}").body);
    EXPECT_EQ(posted.at("seq"), 1);
}

// With room for three, posts 1 and 2 are dropped. The next number is 6, which shows that numbers
// do not come from the count of stored messages; that would give 4.
TEST_P(RelayContract, DropsTheOldestMessagesBeyondTheSessionCap) {
    auto& relay = start(args({"--max-messages-per-session", "3"}));
    RelayClient client(relay.url());
    for (int i = 0; i < 5; ++i)
        client.post_message(SESSION_A, {{"n", i}});
    EXPECT_EQ(seqs_of(client.get_messages(SESSION_A)), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(client.post_message(SESSION_A, {{"n", 5}}).at("seq"), 6);
}

TEST_P(RelayContract, ServesManyConcurrentKeepAliveConnections) {
    auto& relay = start(args());
    constexpr int CONNECTIONS = 300;
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
    for (int i = 0; i < CONNECTIONS; ++i) {
        // Every socket stays open until the test ends, so the relay holds 300 connections at the
        // same time.
        sockets.push_back(std::make_unique<LoopbackSocket>(relay.port()));
        ASSERT_TRUE(sockets.back()->connected());
    }
    const std::string request = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";
    for (int round = 0; round < 2; ++round) {  // the second round reuses every connection
        // All requests go out before any reply is read. A relay that stayed with one connection
        // until it closed would leave the others unanswered.
        for (auto& socket : sockets)
            ASSERT_TRUE(socket->send_all(request));
        int answered = 0;
        for (auto& socket : sockets) {
            // Reading through the closing brace also empties the connection, so the next round
            // begins with a fresh status line.
            if (socket->read_until("}").rfind("HTTP/1.1 200", 0) == 0)
                ++answered;
        }
        EXPECT_EQ(answered, CONNECTIONS);
    }
}

// Runs each contract test once per store. The store's name becomes the suffix of the test name, so
// a failure shows which store it concerns; such names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, RelayContract, ::testing::Values("sqlite", "memory"),
                         [](const auto& info) { return info.param; });

// Restarts the relay twice, first after an orderly stop and then after a hard kill. Messages,
// chunks and the next number must survive both.
TEST_F(RelayService, KeepsWhatItAcknowledgedAcrossRestartsAndKeepsCounting) {
    auto& relay = start();
    auto chunk = pattern_bytes(1'500'000, 5);
    {
        // The client lives in its own block, so it is gone before the process it talks to is
        // restarted.
        RelayClient client(relay.url());
        for (int i = 0; i < 3; ++i)
            client.post_message(SESSION_A, {{"n", i}});
        client.upload_chunk(SESSION_A, FILE_ID, 0, chunk);
    }
    relay.restart();
    {
        RelayClient client(relay.url());
        EXPECT_EQ(seqs_of(client.get_messages(SESSION_A)), (std::vector<std::int64_t>{1, 2, 3}));
        EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 0, true), chunk);
        EXPECT_EQ(client.post_message(SESSION_A, {{"n", 3}}).at("seq"), 4);
        client.upload_chunk(SESSION_A, FILE_ID, 1, pattern_bytes(1000, 6));
    }
    relay.kill_hard();  // no clean shutdown: what was acknowledged is on disk already
    relay.restart();
    RelayClient client(relay.url());
    EXPECT_EQ(seqs_of(client.get_messages(SESSION_A)), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(client.download_chunk(SESSION_A, FILE_ID, 1, true), pattern_bytes(1000, 6));
    // An empty object is an acceptable message. Its number, 5, shows that the count resumed after
    // the kill from what had been stored.
    EXPECT_EQ(client.post_message(SESSION_A, json::object()).at("seq"), 5);
}

TEST_F(RelayService, RemovesChunksWhenTheyExpire) {
    auto& relay = start({"--chunk-ttl", "1", "--sweep-interval", "1"});
    RelayClient client(relay.url());
    client.upload_chunk(SESSION_A, FILE_ID, 0, pattern_bytes(100, 1));
    client.post_message(SESSION_A, {{"n", 1}});
    auto folder = relay.data_dir() / "chunks" / SESSION_A / FILE_ID;
    // Seeing the folder first proves that the path is right, so its later absence means removal.
    // The file's folder has to go, not just the chunk in it.
    ASSERT_TRUE(fs::exists(folder));
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder); }));
    EXPECT_EQ(relay_status([&] { client.download_chunk(SESSION_A, FILE_ID, 0, true); }), 404);
    EXPECT_EQ(client.get_messages(SESSION_A).size(), 1u);  // messages do not expire with chunks
}

TEST_F(RelayService, EmptiesIdleSessionsButNeverNumbersAgainFromOne) {
    auto& relay = start({"--session-idle-ttl", "1", "--sweep-interval", "1"});
    RelayClient client(relay.url());
    client.post_message(SESSION_A, {{"n", 1}});
    client.post_message(SESSION_A, {{"n", 2}});
    client.upload_chunk(SESSION_A, FILE_ID, 0, pattern_bytes(100, 1));
    // Any request keeps a session alive, so the test watches the disk instead of asking.
    auto folder = relay.data_dir() / "chunks" / SESSION_A;
    ASSERT_TRUE(eventually([&] { return !fs::exists(folder); }));
    // Asked only after the folder has gone, because this request would itself have kept the
    // session alive.
    EXPECT_TRUE(client.get_messages(SESSION_A).empty());
    // The messages are gone but the counter is kept. Starting again from 1 would hide new messages
    // from a client that still asks for those after 2.
    EXPECT_EQ(client.post_message(SESSION_A, {{"n", 3}}).at("seq"), 3);
}

TEST_F(RelayService, DemandsTheAccessKeyWhenOneIsConfigured) {
    TempDir dir;
    // A fresh random key of 36 characters cannot appear in the log by chance, which makes the
    // search at the end meaningful. The file ends with a newline that is not part of the key,
    // since the client below sends it without one.
    const std::string key = "k3y-" + hex_lower(random_bytes(16));
    { std::ofstream(dir / "key") << key << "\n"; }
    auto& relay = start({"--access-key-file", (dir / "key").string()});
    RawHttp http;
    auto url = messages_url(relay, SESSION_A);
    // The health check answers without a key even when one is configured.
    EXPECT_EQ(http.get(relay.url() + "/health").status, 200);
    expect_text_error(http.get(url), 401, "no key");
    // The right key with one more character, so comparing just the beginning would wrongly let it
    // in.
    expect_text_error(http.get(url, {"X-Maelstrand-Relay-Key: " + key + "x"}), 401, "wrong key");
    expect_text_error(http.post(chunk_url(relay, SESSION_A, FILE_ID, "0"), "abc"), 401,
                      "upload without key");

    RelayClient keyed(relay.url(), DEFAULT_TIMEOUT_SECONDS, key);
    EXPECT_EQ(keyed.post_message(SESSION_A, {{"n", 1}}).at("seq"), 1);
    keyed.upload_chunk(SESSION_A, FILE_ID, 0, pattern_bytes(10, 1));
    EXPECT_EQ(keyed.download_chunk(SESSION_A, FILE_ID, 0, true), pattern_bytes(10, 1));
    EXPECT_EQ(relay_status([&] { RelayClient(relay.url()).get_messages(SESSION_A); }), 401);

    // The access log names each request but never the key.
    auto log = relay.process().stderr_text();
    EXPECT_NE(log.find("GET /v1/sessions/ABCDEFGHIJ/messages 401"), std::string::npos) << log;
    EXPECT_NE(log.find(" from=127.0.0.1:"), std::string::npos) << "no client address: " << log;
    // The refused key above contains the real one, so this also fails if the relay logs keys that
    // it rejected.
    EXPECT_EQ(log.find(key), std::string::npos);
}

TEST_F(RelayService, RefusesToServeANonLoopbackAddressWithoutAKey) {
    TempDir data;
    // Started directly and not through start(), whose teardown demands an exit status of 0, while
    // this process must refuse to run.
    ChildProcess relay({MAELSTRAND_RELAY_BIN, "--listen", "0.0.0.0", "--port", "0", "--data-dir",
                        data.path().string()},
                       {{"MAELSTRAND_RELAY_ACCESS_KEY", ""}});
    auto status = relay.stop(0, std::chrono::seconds(20));  // signal 0: only wait for the exit
    ASSERT_TRUE(status.has_value());
    // The relay has to end by itself with an error status; death by a signal does not count as a
    // refusal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    // The message must name the option concerned, so an operator can see why the relay did not
    // start.
    EXPECT_NE(relay.stderr_text().find("--allow-open"), std::string::npos) << relay.stderr_text();
    EXPECT_EQ(relay.stdout_text().find("listening"), std::string::npos);
}

TEST_F(RelayService, ShutsDownCleanlyOnSigtermAndSigintWithConnectionsOpen) {
    // Each signal gets a relay of its own, since a process can be stopped just once. The idle
    // connection is still open at the signal, so the relay must not wait for its client to hang
    // up.
    for (int signal : {SIGTERM, SIGINT}) {
        auto& relay = start();
        RawHttp idle;  // leaves a keep-alive connection open
        ASSERT_EQ(idle.get(relay.url() + "/health").status, 200);
        auto status = relay.process().stop(signal, std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "signal " << signal;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "signal " << signal;
    }
}

TEST_F(RelayService, FinishesARequestInFlightWhenToldToStop) {
    auto& relay = start();
    LoopbackSocket upload(relay.port());
    ASSERT_TRUE(upload.connected());
    // Sends the headers alone and asks for an interim reply before the body. That reply is the
    // proof that the relay has taken up the request before the signal is sent.
    ASSERT_TRUE(upload.send_all(std::string("POST /v1/sessions/") + SESSION_A + "/files/" +
                                FILE_ID +
                                "/chunks/0 HTTP/1.1\r\nHost: relay\r\nContent-Length: 10\r\n"
                                "Expect: 100-continue\r\n\r\n"));
    // Reads to the end of the interim reply, so the next read starts at the final status line.
    ASSERT_NE(upload.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
    // Half of the ten declared bytes, which leaves the request unfinished when the signal arrives.
    ASSERT_TRUE(upload.send_all("01234"));

    ::kill(relay.process().pid(), SIGTERM);
    // A refused connection shows that the shutdown has begun. Sending the rest earlier could
    // complete the request before the relay had acted on the signal.
    ASSERT_TRUE(eventually([&] { return !LoopbackSocket(relay.port()).connected(); }));
    ASSERT_TRUE(upload.send_all("56789"));
    auto reply = upload.read_until("}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    // The relay must announce that it will close the connection, so a client does not send another
    // request on it.
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    auto status = relay.process().stop(0, std::chrono::seconds(20));  // signal 0: wait only
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // Starts the relay again to show that the upload acknowledged during the shutdown was really
    // stored, with both halves in order.
    relay.restart();
    EXPECT_EQ(RelayClient(relay.url()).download_chunk(SESSION_A, FILE_ID, 0, true),
              to_bytes("0123456789"));
}

}  // namespace
}  // namespace maelstrand
