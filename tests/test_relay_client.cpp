// The relay client's wire behaviour: request shapes, connection reuse and closing, retries,
// error texts and timeouts, against a scripted HTTP server on a loopback port. The scripted
// server shows what the real relay never does on purpose (HTTP/1.0 replies, dropped keep-alive
// connections, stalls).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto_backend.h"
#include "core/text_util.h"
#include "net/http.h"
#include "net/relay_client.h"
#include "tests/support/errors.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace maelstrand {
namespace {

using maelstrand::test::error_text;
using test::reply;
using test::Request;
using test::Script;
using test::ScriptedServer;
using test::serve_normally;
using test::ServerConnection;

using namespace std::chrono_literals;

// --- Constructor ---------------------------------------------------------------------------

TEST(RelayClientUrl, BasePathPrefixesEveryRequestPath) {
    ScriptedServer server(serve_normally);
    struct Case {
        std::string suffix;
        std::string expected_target;
    };
    // Trailing slashes are dropped before the request path is added, and a query or fragment goes
    // with them: /relay/?x=1#top leaves /relay, so the request is for /relay/health.
    for (const Case& c : std::vector<Case>{{"/prefix/", "/prefix/health"},
                                           {"/", "/health"},
                                           {"", "/health"},
                                           {"/relay/?x=1#top", "/relay/health"}}) {
        RelayClient client(server.url(c.suffix));
        client.health();
        // One server takes the requests of all the cases, so the last one recorded belongs to the
        // client just made.
        EXPECT_EQ(server.requests().back().target, c.expected_target) << c.suffix;
    }
    EXPECT_EQ(RelayClient(server.url("/prefix//")).base_url(), server.url("/prefix"));
}

TEST(RelayClientUrl, RefusesAddressesWithoutHttpSchemeOrHost) {
    for (std::string url : {"ftp://x", "http://", "nonsense", "", "https:///path", "http:/host"}) {
        try {
            RelayClient client(url);
            ADD_FAILURE() << "accepted " << url;
        } catch (const RelayError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid relay URL: " + url);
            // Status 0 marks a failure without any HTTP reply; the dropped post further down
            // reports the same.
            EXPECT_EQ(error.status(), 0);
        }
    }
}

// --- Request shapes ------------------------------------------------------------------------

TEST(RelayClientRequests, EachOperationSendsItsMethodPathAndHeaders) {
    ScriptedServer server(serve_normally);
    // Both access values come with blanks around them, and the client must trim them before they
    // reach a header, where a newline cannot stand.
    RelayClient client(server.url("/r"), 20.0, "  key-1 \t", "\ttoken-2\n");
    EXPECT_EQ(client.access_key(), "key-1");
    EXPECT_EQ(client.relay_token(), "token-2");
    // A little over 2 MiB and no round size, so a body cut at a buffer boundary would fail the
    // comparison at the end.
    Bytes big_chunk(2 * 1024 * 1024 + 7, 0xA5);

    client.health();
    client.post_message("SID", {{"type", "hello"}});
    client.get_messages("SID", 7, "me & you");
    client.get_messages("SID", 0, "");
    client.upload_chunk("SID", "FID", 3, big_chunk);
    client.download_chunk("SID", "FID", 3, true);
    client.download_chunk("SID", "FID", 4, false);
    client.delete_chunk("SID", "FID", 3);

    // An absent value means that the header must not be sent at all, which is not the same as
    // sending it empty.
    struct Expected {
        std::string method, target;
        std::optional<std::string> accept, content_type, retain;
    };
    const std::string json_type = "application/json";
    // In the order of the calls above, as the two lists are compared by index. In the third row
    // the & of "me & you" is escaped, so it does not begin another parameter; in the fourth the
    // empty name leaves `exclude` out.
    std::vector<Expected> expected = {
        {"GET", "/r/health", json_type, {}, {}},
        {"POST", "/r/v1/sessions/SID/messages", json_type, json_type, {}},
        {"GET", "/r/v1/sessions/SID/messages?after=7&exclude=me+%26+you", json_type, {}, {}},
        {"GET", "/r/v1/sessions/SID/messages?after=0", json_type, {}, {}},
        {"POST", "/r/v1/sessions/SID/files/FID/chunks/3", {}, "application/octet-stream", {}},
        {"GET", "/r/v1/sessions/SID/files/FID/chunks/3", {}, {}, "1"},
        {"GET", "/r/v1/sessions/SID/files/FID/chunks/4", {}, {}, {}},
        {"DELETE", "/r/v1/sessions/SID/files/FID/chunks/3", json_type, {}, {}},
    };
    auto seen = server.requests();
    // This has to stop the test on a mismatch: the loop indexes `expected` by the position in
    // `seen` and would run past its end if extra requests had arrived.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Request& request = seen[i];
        SCOPED_TRACE(request.method + " " + request.target);
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.target, expected[i].target);
        EXPECT_EQ(request.header("User-Agent"), std::string(USER_AGENT));
        EXPECT_EQ(request.header("Accept"), expected[i].accept);
        EXPECT_EQ(request.header("Content-Type"), expected[i].content_type);
        EXPECT_EQ(request.header(std::string(RETAIN_CHUNK_HEADER)), expected[i].retain);
        EXPECT_EQ(request.header(std::string(RELAY_KEY_HEADER)), "key-1");
        EXPECT_EQ(request.header(std::string(RELAY_TOKEN_HEADER)), "token-2");
        // HTTP libraries may add Expect: 100-continue to a large upload, which then waits for an
        // interim reply before the body goes out.
        EXPECT_FALSE(request.header("Expect"));
        bool has_body = request.method == "POST";
        // GET and DELETE must not announce a body, not even one of length 0.
        EXPECT_EQ(request.header("Content-Length").has_value(), has_body);
        if (has_body) {
            EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        }
    }
    EXPECT_EQ(json::parse(seen[1].body), json({{"type", "hello"}}));
    EXPECT_EQ(seen[4].body, to_text(big_chunk));
}

TEST(FormEncoding, EscapesAllButTheUnreservedBytesAndWritesSpacesAsPlus) {
    // The equals sign stays even when the name or the value is empty, so no pair is dropped.
    EXPECT_EQ(form_urlencode({{"a b", "x&y=z"}, {"empty", ""}, {"", "v"}}),
              "a+b=x%26y%3Dz&empty=&=v");
    EXPECT_EQ(form_urlencode({{"k", "~-._AZaz09"}}), "k=~-._AZaz09");
    // The accented letter is escaped byte by byte in its UTF-8 form. A percent sign is escaped
    // like other reserved bytes, so text that already looks encoded is encoded again: %20 becomes
    // %2520.
    EXPECT_EQ(form_urlencode({{"k", "caf\xC3\xA9 %20+/"}}), "k=caf%C3%A9+%2520%2B%2F");
    // The length is passed because a string built from the bare literal would end at the zero
    // byte.
    EXPECT_EQ(form_urlencode({{"k", std::string("a\0b", 3)}}), "k=a%00b");
}

TEST(RelayClientRequests, SendsNoAccessHeaderWhenBothValuesAreEmpty) {
    ScriptedServer server(serve_normally);
    // The first value is a single blank, which trimming turns into an empty one, and an empty
    // value sends no header.
    RelayClient client(server.url(), 20.0, " ", "");
    client.health();
    client.post_message("SID", json::object());
    client.download_chunk("SID", "FID", 0);
    for (const Request& request : server.requests()) {
        EXPECT_FALSE(request.header(std::string(RELAY_KEY_HEADER))) << request.target;
        EXPECT_FALSE(request.header(std::string(RELAY_TOKEN_HEADER))) << request.target;
    }
}

TEST(RelayClientRequests, RefusesAccessValuesThatWouldSplitTheHeader) {
    ScriptedServer server(serve_normally);
    // The line break is inside the value, so trimming does not remove it. The constructor takes
    // the value; the refusal comes with the first request, before anything reaches the server.
    RelayClient client(server.url(), 20.0, "", "token\r\nX-Injected: 1");
    EXPECT_THROW(client.health(), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

// --- Replies -------------------------------------------------------------------------------

using Operation = std::function<json(RelayClient&)>;

json do_health(RelayClient& client) {
    return client.health();
}
json do_get_messages(RelayClient& client) {
    return client.get_messages("SID", 0, "me");
}
// The null only fits the call to the Operation signature. Both cases that use it expect
// delete_chunk to throw first.
json do_delete(RelayClient& client) {
    client.delete_chunk("SID", "FID", 0);
    return nullptr;
}

// Answers every request with the same raw reply.
Script always(std::string raw_reply) {
    return [raw_reply](ServerConnection& connection, const Request&) {
        connection.send(raw_reply);
        // Returning true keeps the connection open for further requests; false closes it.
        return true;
    };
}

TEST(RelayClientReplies, JsonRepliesAreCheckedAsTheSessionNeedsThem) {
    struct Case {
        std::string name;
        Operation operation;
        std::string raw_reply;
        std::optional<json> result;  // absent: fails with `error`
        std::string error;
    };
    // A missing list reads as an empty one, but null or text in its place is refused. The entries
    // themselves are not checked, so the 5 passes through. A 302 is no error either: its body is
    // returned as the result.
    std::vector<Case> cases = {
        {"empty DELETE body", do_delete, reply(200, ""), {}, "Relay returned invalid JSON."},
        {"health not JSON", do_health, reply(200, "<html>"), {}, "Relay returned invalid JSON."},
        {"messages absent", do_get_messages, reply(200, "{}"), json::array(), ""},
        {"messages a text",
         do_get_messages,
         reply(200, R"({"messages":"x"})"),
         {},
         "Relay returned an invalid messages response."},
        {"messages null",
         do_get_messages,
         reply(200, R"({"messages":null})"),
         {},
         "Relay returned an invalid messages response."},
        {"reply not an object",
         do_get_messages,
         reply(200, "[1]"),
         {},
         "Relay returned an invalid messages response."},
        {"messages listed", do_get_messages, reply(200, R"({"messages":[{"seq":3},5]})"),
         json::parse(R"([{"seq":3},5])"), ""},
        {"redirect not followed", do_health,
         reply(302, R"({"moved":1})", "Location: /elsewhere\r\n"), json({{"moved", 1}}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(always(c.raw_reply));
        RelayClient client(server.url());
        if (c.result) {
            EXPECT_EQ(c.operation(client), *c.result);
        } else {
            EXPECT_EQ(error_text([&] { c.operation(client); }), c.error);
        }
        // Neither an unusable reply nor a redirect leads to a second request.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(RelayClientReplies, JsonBodyThatIsNotUtf8FailsWithTheDecodingError) {
    // A successful body is held to strict UTF-8, unlike the body of an error reply, whose bad
    // bytes are replaced as the next test shows.
    ScriptedServer server(always(reply(200, "{\"a\":\"\xff\"}")));
    RelayClient client(server.url());
    EXPECT_THROW(client.health(), Utf8DecodeError);
}

TEST(RelayClientReplies, ErrorStatusFailsAtOnceWithStatusAndBody) {
    struct Case {
        std::string name;
        Operation operation;
        int status;
        std::string body;
        std::string expected;
    };
    auto download = [](RelayClient& client) -> json {
        client.download_chunk("SID", "FID", 9, true);
        return nullptr;
    };
    auto post = [](RelayClient& client) { return client.post_message("SID", json::object()); };
    // The body follows the status in the message. The stray FF is replaced, so the message stays
    // valid UTF-8, and an empty body leaves the message ending in a blank.
    std::vector<Case> cases = {
        {"chunk not stored", download, 404, "no such chunk", "Relay error 404: no such chunk"},
        {"undecodable detail", do_delete, 503, "busy \xff!", "Relay error 503: busy \xEF\xBF\xBD!"},
        {"post refused", post, 403, "", "Relay error 403: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(always(reply(c.status, c.body)));
        RelayClient client(server.url());
        try {
            c.operation(client);
            ADD_FAILURE() << "no error";
        } catch (const RelayError& error) {
            EXPECT_EQ(std::string(error.what()), c.expected);
            EXPECT_EQ(error.status(), c.status);
        }
        // An error status is still an answer, so even the download, which is repeated after a lost
        // connection, is sent only once here.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// --- Connections ---------------------------------------------------------------------------

TEST(RelayClientConnections, ReplyThatEndsKeepAliveForcesANewConnection) {
    struct Case {
        std::string name;
        std::string version;
        std::string extra_headers;
        int expected_connections;
    };
    // The server itself keeps every connection open: only the client's rule closes it.
    std::vector<Case> cases = {
        {"HTTP/1.1 keep-alive", "HTTP/1.1", "", 1},
        {"HTTP/1.0 even with keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", 3},
        {"Connection: Close", "HTTP/1.1", "Connection: Close\r\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each reply decides the fate of its connection. HTTP/1.0 ends it whatever its Connection
        // header says, and "Close" counts in any case, so three requests need three connections
        // instead of one.
        ScriptedServer server(always(reply(200, "{}", c.extra_headers, c.version)));
        RelayClient client(server.url());
        for (int i = 0; i < 3; ++i)
            client.health();
        EXPECT_EQ(server.connections(), c.expected_connections);
    }
}

// A thread's requests share its one connection whatever their kind or timeout (a held poll and
// the posts between them, chunks with their long timeout); another thread has its own, and a
// thread that says it is done gives its connection up.
TEST(RelayClientConnections, OneConnectionPerThreadForEveryKindOfRequest) {
    ScriptedServer server(serve_normally);
    RelayClient client(server.url());
    client.health();
    // The timeouts 1.0 and 2.0 differ from each other and from the default, so a timeout has to be
    // set for each request and not fixed when the connection opens.
    client.get_messages("SID", 0, std::nullopt, 1.0);
    client.post_message("SID", json::object(), true);
    client.download_chunk("SID", "FID", 0);
    client.get_messages("SID", 0, std::nullopt, 2.0);
    EXPECT_EQ(server.connections(), 1);

    std::thread([&] { client.health(); }).join();
    // connections() counts those opened so far, not those open now, so the total does not fall
    // when a thread ends.
    EXPECT_EQ(server.connections(), 2);

    // Gives up the slot of the calling thread. The next request opens the third connection, and
    // the one after it reuses that connection.
    client.release_this_thread();
    client.health();
    EXPECT_EQ(server.connections(), 3);
    client.health();
    EXPECT_EQ(server.connections(), 3);
}

struct DropKind {
    std::string name;
    std::function<void(ServerConnection&)> drop;  // what the server does instead of replying
};

// gtest finds this function through the namespace of its argument and would otherwise print the
// raw bytes of the struct.
void PrintTo(const DropKind& kind, std::ostream* out) {
    *out << kind.name;
}

// gtest builds a new fixture for each test and each drop kind, so the flag starts out false every
// time.
class RelayClientDroppedConnection : public testing::TestWithParam<DropKind> {
  protected:
    // Serves normally, except that the first request matching (method, target part) is read
    // and then answered by the drop, closing that connection.
    Script drop_first(std::string method, std::string target_part) {
        // The script keeps a pointer to the fixture, so the server that runs it must not outlive
        // the fixture. The servers are locals of the test bodies, which end first.
        return [this, method, target_part](ServerConnection& connection, const Request& request) {
            // The request is matched first, so others leave the flag untouched. exchange() reads
            // and sets the flag in one step, so even with requests served in parallel only one is
            // dropped.
            if (request.is(method, target_part) && !dropped_.exchange(true)) {
                GetParam().drop(connection);
                return false;
            }
            return serve_normally(connection, request);
        };
    }

  private:
    std::atomic<bool> dropped_{false};
};

TEST_P(RelayClientDroppedConnection, ChunkDownloadIsSentAgainOnANewConnection) {
    ScriptedServer server(drop_first("GET", "/chunks/"));
    RelayClient client(server.url());
    client.health();  // leaves a kept-alive connection to reuse
    Bytes chunk = client.download_chunk("SID", "FID", 2);
    EXPECT_EQ(to_text(chunk), "chunk at /v1/sessions/SID/files/FID/chunks/2");
    // One is the dropped attempt and one the repeat. Fetching a chunk again changes nothing on the
    // relay, which is why the client may retry it.
    EXPECT_EQ(server.count("GET", "/chunks/"), 2);
}

TEST_P(RelayClientDroppedConnection, MessagePostIsNeverSentTwice) {
    ScriptedServer server(drop_first("POST", "/messages"));
    RelayClient client(server.url("/"));
    // These two requests leave a used connection behind. A failure on such a connection invites a
    // retry, since the server may just have closed it while idle, but the post may already have
    // been stored, and a repeat would deliver it twice.
    client.health();
    client.get_messages("SID");
    try {
        client.post_message("SID", {{"text", "once"}});
        ADD_FAILURE() << "the post succeeded";
    } catch (const RelayError& error) {
        // The client was given the address with a trailing slash, yet the message shows it without
        // one, as base_url() does.
        std::string prefix = "Could not reach relay at " + server.url() + ": ";
        EXPECT_TRUE(std::string(error.what()).starts_with(prefix)) << error.what();
        // Some cause must follow the prefix; its wording is left open.
        EXPECT_GT(std::string(error.what()).size(), prefix.size());
        EXPECT_EQ(error.status(), 0);
    }
    EXPECT_EQ(server.count("POST", "/messages"), 1);
    // The failed post emptied the slot; the next request works on a new connection.
    EXPECT_EQ(client.get_messages("SID"), json::array());
}

INSTANTIATE_TEST_SUITE_P(
    Drops, RelayClientDroppedConnection,
    testing::Values(DropKind{"CloseWithoutReply", [](ServerConnection&) {}},
                    DropKind{"CloseInsideReply",
                             [](ServerConnection& connection) {
                                 // Promises 50 bytes and delivers one, so the client has a valid
                                 // head but loses the connection inside the body.
                                 connection.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{");
                             }}),
    [](const auto& info) { return info.param.name; });

// --- Timeouts ------------------------------------------------------------------------------

TEST(RelayClientTimeouts, SlowButSteadyReplyOutlastsTheTimeout) {
    const std::string body = R"({"ok":true,"pad":"......"})";
    // The script holds `body` by reference, so `body` is declared before the server and outlives
    // it.
    ScriptedServer server([&](ServerConnection& connection, const Request&) {
        std::string whole = reply(200, body);
        // The whole reply less its body, which is the head, goes out in one piece.
        connection.send(std::string_view(whole).substr(0, whole.size() - body.size()));
        // About 2.5 s in all against a 1 s timeout, never silent for long.
        for (char c : body) {
            connection.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(100ms);
        }
        return true;
    });
    RelayClient client(server.url(), 1.0);
    // The timeout limits silence and not the total time: each byte that arrives starts the wait
    // anew.
    EXPECT_EQ(client.health()["ok"], true);
}

TEST(RelayClientTimeouts, StalledRelayIsUnreachableAfterTheTimeout) {
    ScriptedServer server([](ServerConnection& connection, const Request&) {
        connection.stall();
        return false;
    });
    RelayClient client(server.url(), 1.0);
    auto started = std::chrono::steady_clock::now();
    std::string text = error_text([&] { client.health(); });
    EXPECT_TRUE(text.starts_with("Could not reach relay at " + server.url() + ": ")) << text;
    // A request that timed out is tried once more, so the failure takes about two timeouts of one
    // second.
    EXPECT_EQ(server.count("GET", "/health"), 2);
    // A loose bound that catches a hang without measuring speed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(RelayClientTimeouts, NothingListeningIsUnreachable) {
    std::string url;
    {
        // The server is gone at the end of this block, so the address kept in `url` leads to a
        // port where nothing listens any more.
        ScriptedServer server(serve_normally);
        url = server.url("/base/");
    }
    RelayClient client(url);
    std::string text = error_text([&] { client.get_messages("SID"); });
    EXPECT_TRUE(text.starts_with("Could not reach relay at " + client.base_url() + ": ")) << text;
}

// --- The real relay ------------------------------------------------------------------------

TEST(RelayClientWithRelay, MessagesAndChunksTravelAsTheSessionUsesThem) {
    test::RelayProcess relay;
    RelayClient alice(relay.url());
    RelayClient bob(relay.url() + "/");
    alice.health();
    json first = alice.post_message("SESSIONAAA", {{"sender", "alice"}, {"n", 1}});
    bob.post_message("SESSIONAAA", {{"sender", "bob"}, {"n", 2}});
    // Two messages are stored by now, but naming bob leaves out his own, so only the one from
    // alice comes back.
    json for_bob = bob.get_messages("SESSIONAAA", 0, "bob");
    ASSERT_EQ(for_bob.size(), 1u);
    EXPECT_EQ(for_bob[0]["n"], 1);
    EXPECT_EQ(for_bob[0]["seq"], first["seq"]);
    // `after` does not include the number it is given, so the message from alice is not listed
    // again. The later one from bob is past that number but is still left out by name.
    EXPECT_EQ(bob.get_messages("SESSIONAAA", for_bob[0]["seq"].get<std::int64_t>(), "bob"),
              json::array());

    // The extra 28 bytes are what sealing adds to a chunk, a 12-byte nonce and a 16-byte tag.
    Bytes chunk = random_bytes(3 * 1024 * 1024 + 28);
    alice.upload_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0, chunk);
    // The last argument asks the relay to keep the chunk after serving it, so the second download
    // finds it too. The delete below then removes it.
    EXPECT_EQ(bob.download_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0, true), chunk);
    EXPECT_EQ(bob.download_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0, true), chunk);
    bob.delete_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0);
    try {
        bob.download_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0, true);
        ADD_FAILURE() << "deleted chunk was served";
    } catch (const RelayError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_TRUE(std::string(error.what()).starts_with("Relay error 404: ")) << error.what();
    }
}

// --- Threads -------------------------------------------------------------------------------

TEST(RelayClientThreads, ConcurrentCallersNeverShareAConnection) {
    ScriptedServer server(serve_normally);
    RelayClient client(server.url());
    constexpr int threads = 6;
    constexpr int rounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            // Each thread has its own session name, so the path of a request later tells which
            // thread sent it.
            std::string session = "S" + std::to_string(t);
            try {
                for (int i = 0; i < rounds; ++i) {
                    client.get_messages(session, i);
                    Bytes chunk = client.download_chunk(session, "F", i, true);
                    std::string expected =
                        "chunk at /v1/sessions/" + session + "/files/F/chunks/" + std::to_string(i);
                    // The scripted reply repeats the path it was asked for, so a reply that
                    // reached the wrong thread would not match.
                    if (to_text(chunk) != expected)
                        ++failures;
                    client.post_message(session, {{"round", i}});
                    client.health();
                }
            } catch (const std::exception& error) {
                // Caught inside the thread, because an exception that leaves a thread's function
                // ends the whole process.
                ++failures;
                ADD_FAILURE() << error.what();
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(failures.load(), 0);
    // Every connection carried the requests of one thread only.
    std::map<int, std::set<std::string>> sessions_per_connection;
    for (const Request& request : server.requests()) {
        std::size_t start = request.target.find("/sessions/");
        // Health requests name no session, so they say nothing about their thread and are passed
        // over.
        if (start != std::string::npos) {
            // 10 is the length of "/sessions/". In /v1/sessions/S3/messages it is found at 3, the
            // name begins at 13 and the next slash stands at 15, so 15 - 3 - 10 = 2 characters are
            // taken: S3.
            sessions_per_connection[request.connection].insert(request.target.substr(
                start + 10, request.target.find('/', start + 10) - start - 10));
        }
    }
    for (const auto& [connection, sessions] : sessions_per_connection) {
        EXPECT_EQ(sessions.size(), 1u) << "connection " << connection;
    }
}

TEST(RelayClientThreads, SlotsCloseWhenTheirThreadEndsOrTheClientGoes) {
    ScriptedServer server(serve_normally);
    // Held by pointer so that the test can destroy the client while the server still runs.
    auto client = std::make_unique<RelayClient>(server.url());
    for (int i = 0; i < 3; ++i) {
        std::thread([&] { client->health(); }).join();
    }
    // The client still lives here, so it is the end of each thread that must have closed its
    // connection.
    EXPECT_TRUE(server.wait_until_all_closed()) << "a finished thread kept its connection";

    client->health();
    std::thread([&] { client->get_messages("SID"); }).join();
    client->health();  // the main thread's slot stays open while the client lives
    // The short wait is meant to run out, because one connection is still open.
    EXPECT_FALSE(server.wait_until_all_closed(200ms));
    client.reset();
    EXPECT_TRUE(server.wait_until_all_closed()) << "the client left a connection open";
}

TEST(RelayClientThreads, ThreadOutlivingTheClientEndsCleanly) {
    ScriptedServer server(serve_normally);
    auto client = std::make_unique<RelayClient>(server.url());
    std::mutex mutex;
    std::condition_variable changed;
    bool used = false;
    bool client_gone = false;
    // Opens a connection of its own and then stays alive, so the client is destroyed while this
    // thread still has a slot. What the thread cleans up when it ends must then cope with a client
    // that is gone.
    std::thread worker([&] {
        client->health();
        std::unique_lock lock(mutex);
        used = true;
        changed.notify_all();
        // The condition is tested before waiting and after each wakeup, so an early notice is not
        // missed. The limit keeps a failed run from hanging.
        changed.wait_for(lock, 10s, [&] { return client_gone; });
    });
    {
        std::unique_lock lock(mutex);
        // The client may be destroyed only after the worker has finished its request; otherwise
        // the worker could still be using it.
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return used; }));
    }
    client.reset();
    // The worker is still waiting, so destroying the client must have closed the worker's
    // connection as well.
    EXPECT_TRUE(server.wait_until_all_closed());
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the worker's test of the flag and
        // the start of its wait.
        client_gone = true;
    }
    changed.notify_all();
    // The worker ends here, after the client, so a fault in its cleanup would show before the test
    // returns.
    worker.join();
}

}  // namespace
}  // namespace maelstrand
