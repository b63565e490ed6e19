// The relay client's wire behaviour: request shapes, connection reuse and closing, retries,
// error texts and timeouts, against a scripted HTTP server on a loopback port. The scripted
// server shows what the real relay never does on purpose (HTTP/1.0 replies, dropped keep-alive
// connections, stalls).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "tests/support/errors.h"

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

#include "engine/relay_client.h"
#include "engine/text_util.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

using maelstrand::test::error_text;

using namespace std::chrono_literals;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // which accepted connection it came on, counted from 1

    std::optional<std::string> header(const std::string& name) const {
        auto found = headers.find(ascii_lower(name));
        if (found == headers.end())
            return std::nullopt;
        return found->second;
    }
    bool is(std::string_view wanted_method, std::string_view target_part) const {
        return method == wanted_method && target.find(target_part) != std::string::npos;
    }
};

class ScriptedServer;

// One accepted connection, as the script sees it.
class ServerConnection {
  public:
    ServerConnection(ScriptedServer& server, int fd, int index)
        : server_(server), fd_(fd), index_(index) {}
    // The next request, or nothing once the peer has closed or the server stops.
    std::optional<Request> read_request();
    void send(std::string_view data);
    // Holds the connection silent until the server stops (bounded).
    void stall();

  private:
    bool fill();  // reads more bytes into buffer_; false on end of stream or stop
    ScriptedServer& server_;
    Fd fd_;
    int index_;
    std::string buffer_;
};

// Answers one request on the connection; returns whether to keep the connection open.
using Script = std::function<bool(ServerConnection&, const Request&)>;

// A loopback HTTP/1.1 server that plays `script` for every request, on a thread per
// connection, and records what it saw.
class ScriptedServer {
  public:
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (listener_->get() < 0 || ::bind(listener_->get(), generic, length) != 0 ||
            ::listen(listener_->get(), 64) != 0 ||
            ::getsockname(listener_->get(), generic, &length) != 0) {
            throw std::runtime_error("scripted server could not listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        acceptor_.join();
        for (auto& worker : workers_)
            worker.join();
    }

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    int connections() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    int count(std::string_view method, std::string_view target_part) const {
        int n = 0;
        for (const auto& request : requests())
            n += request.is(method, target_part) ? 1 : 0;
        return n;
    }

    // Waits (bounded) until every accepted connection is closed; the scripts used with this
    // keep connections open, so that means the client closed them.
    bool wait_until_all_closed(std::chrono::milliseconds bound = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return finished_ == accepted_; });
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void wait_for_stop(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [&] { return stopping_; });
    }

    void record(const Request& request) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        changed_.notify_all();
    }

  private:
    void accept_loop() {
        while (!stopping()) {
            pollfd ready{listener_->get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0)
                continue;
            int fd = ::accept(listener_->get(), nullptr, nullptr);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            int index = ++accepted_;
            workers_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    void serve(int fd, int index) {
        try {
            ServerConnection connection(*this, fd, index);
            while (auto request = connection.read_request()) {
                if (!script_(connection, *request))
                    break;
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "scripted server: " << error.what();
        }
        {
            std::lock_guard lock(mutex_);
            ++finished_;
        }
        changed_.notify_all();
    }

    Script script_;
    std::unique_ptr<Fd> listener_;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int accepted_ = 0;
    int finished_ = 0;  // connections closed by either side
    std::vector<std::thread> workers_;
    std::vector<Request> requests_;
};

bool ServerConnection::fill() {
    char chunk[16384];
    while (!server_.stopping()) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0)
            continue;
        ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return false;
}

std::optional<Request> ServerConnection::read_request() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return std::nullopt;
    }
    Request request;
    request.connection = index_;
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t space = line.find(' ');
    request.method = line.substr(0, space);
    request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        std::size_t next = head.find("\r\n", pos);
        std::string header = head.substr(pos, next - pos);
        std::size_t colon = header.find(':');
        request.headers[ascii_lower(header.substr(0, colon))] = trim_text(header.substr(colon + 1));
        pos = next + 2;
    }
    std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
        if (!fill())
            return std::nullopt;
    }
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    server_.record(request);
    return request;
}

void ServerConnection::send(std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void ServerConnection::stall() {
    server_.wait_for_stop(20s);
}

std::string reply(int status, std::string_view body, std::string_view extra_headers = "",
                  std::string_view version = "HTTP/1.1") {
    return std::string(version) + " " + std::to_string(status) +
           " Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

// What a well-behaved relay would answer, enough for the client to succeed.
std::string normal_reply(const Request& request) {
    if (request.is("GET", "/chunks/"))
        return reply(200, "chunk at " + request.target);
    if (request.is("POST", "/chunks/"))
        return reply(200, "");
    if (request.is("DELETE", "/chunks/"))
        return reply(200, R"({"deleted":true})");
    if (request.is("POST", "/messages"))
        return reply(200, R"({"seq":1})");
    if (request.is("GET", "/messages"))
        return reply(200, R"({"messages":[]})");
    return reply(200, R"({"ok":true})");
}

bool serve_normally(ServerConnection& connection, const Request& request) {
    connection.send(normal_reply(request));
    return true;
}

// --- Constructor ---------------------------------------------------------------------------

TEST(RelayClientUrl, BasePathPrefixesEveryRequestPath) {
    ScriptedServer server(serve_normally);
    struct Case {
        std::string suffix;
        std::string expected_target;
    };
    for (const Case& c : std::vector<Case>{{"/prefix/", "/prefix/health"},
                                           {"/", "/health"},
                                           {"", "/health"},
                                           {"/relay/?x=1#top", "/relay/health"}}) {
        RelayClient client(server.url(c.suffix));
        client.health();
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
            EXPECT_EQ(error.status(), 0);
        }
    }
}

// --- Request shapes ------------------------------------------------------------------------

TEST(RelayClientRequests, EachOperationSendsItsMethodPathAndHeaders) {
    ScriptedServer server(serve_normally);
    RelayClient client(server.url("/r"), 20.0, "  key-1 \t", "\ttoken-2\n");
    EXPECT_EQ(client.access_key(), "key-1");
    EXPECT_EQ(client.relay_token(), "token-2");
    Bytes big_chunk(2 * 1024 * 1024 + 7, 0xA5);

    client.health();
    client.post_message("SID", {{"type", "hello"}});
    client.get_messages("SID", 7, "me & you");
    client.get_messages("SID", 0, "");
    client.upload_chunk("SID", "FID", 3, big_chunk);
    client.download_chunk("SID", "FID", 3, true);
    client.download_chunk("SID", "FID", 4, false);
    client.delete_chunk("SID", "FID", 3);

    struct Expected {
        std::string method, target;
        std::optional<std::string> accept, content_type, retain;
    };
    const std::string json_type = "application/json";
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
        EXPECT_FALSE(request.header("Expect"));
        bool has_body = request.method == "POST";
        EXPECT_EQ(request.header("Content-Length").has_value(), has_body);
        if (has_body) {
            EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        }
    }
    EXPECT_EQ(json::parse(seen[1].body), json({{"type", "hello"}}));
    EXPECT_EQ(seen[4].body, to_text(big_chunk));
}

TEST(RelayClientRequests, SendsNoAccessHeaderWhenBothValuesAreEmpty) {
    ScriptedServer server(serve_normally);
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
json do_delete(RelayClient& client) {
    client.delete_chunk("SID", "FID", 0);
    return nullptr;
}

// Answers every request with the same raw reply.
Script always(std::string raw_reply) {
    return [raw_reply](ServerConnection& connection, const Request&) {
        connection.send(raw_reply);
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
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(RelayClientReplies, JsonBodyThatIsNotUtf8FailsWithTheDecodingError) {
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
        ScriptedServer server(always(reply(200, "{}", c.extra_headers, c.version)));
        RelayClient client(server.url());
        for (int i = 0; i < 3; ++i)
            client.health();
        EXPECT_EQ(server.connections(), c.expected_connections);
    }
}

TEST(RelayClientConnections, ChangingTimeoutReopensTheConnection) {
    ScriptedServer server(serve_normally);
    RelayClient client(server.url());
    client.health();
    client.download_chunk("SID", "FID", 0);
    client.download_chunk("SID", "FID", 1);
    client.health();
    client.health();
    EXPECT_EQ(server.connections(), 3);
}

struct DropKind {
    std::string name;
    std::function<void(ServerConnection&)> drop;  // what the server does instead of replying
};

void PrintTo(const DropKind& kind, std::ostream* out) {
    *out << kind.name;
}

class RelayClientDroppedConnection : public testing::TestWithParam<DropKind> {
  protected:
    // Serves normally, except that the first request matching (method, target part) is read
    // and then answered by the drop, closing that connection.
    Script drop_first(std::string method, std::string target_part) {
        return [this, method, target_part](ServerConnection& connection, const Request& request) {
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
    EXPECT_EQ(server.count("GET", "/chunks/"), 2);
}

TEST_P(RelayClientDroppedConnection, MessagePostIsNeverSentTwice) {
    ScriptedServer server(drop_first("POST", "/messages"));
    RelayClient client(server.url("/"));
    client.health();
    client.get_messages("SID");
    try {
        client.post_message("SID", {{"text", "once"}});
        ADD_FAILURE() << "the post succeeded";
    } catch (const RelayError& error) {
        std::string prefix = "Could not reach relay at " + server.url() + ": ";
        EXPECT_TRUE(std::string(error.what()).starts_with(prefix)) << error.what();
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
                                 connection.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{");
                             }}),
    [](const auto& info) { return info.param.name; });

// --- Timeouts ------------------------------------------------------------------------------

TEST(RelayClientTimeouts, SlowButSteadyReplyOutlastsTheTimeout) {
    const std::string body = R"({"ok":true,"pad":"......"})";
    ScriptedServer server([&](ServerConnection& connection, const Request&) {
        std::string whole = reply(200, body);
        connection.send(std::string_view(whole).substr(0, whole.size() - body.size()));
        // About 2.5 s in all against a 1 s timeout, never silent for long.
        for (char c : body) {
            connection.send(std::string_view(&c, 1));
            std::this_thread::sleep_for(100ms);
        }
        return true;
    });
    RelayClient client(server.url(), 1.0);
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
    EXPECT_EQ(server.count("GET", "/health"), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(RelayClientTimeouts, NothingListeningIsUnreachable) {
    std::string url;
    {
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
    json for_bob = bob.get_messages("SESSIONAAA", 0, "bob");
    ASSERT_EQ(for_bob.size(), 1u);
    EXPECT_EQ(for_bob[0]["n"], 1);
    EXPECT_EQ(for_bob[0]["seq"], first["seq"]);
    EXPECT_EQ(bob.get_messages("SESSIONAAA", for_bob[0]["seq"].get<std::int64_t>(), "bob"),
              json::array());

    Bytes chunk = random_bytes(3 * 1024 * 1024 + 28);
    alice.upload_chunk("SESSIONAAA", "F1le_id-0123456789abcd", 0, chunk);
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
            std::string session = "S" + std::to_string(t);
            try {
                for (int i = 0; i < rounds; ++i) {
                    client.get_messages(session, i);
                    Bytes chunk = client.download_chunk(session, "F", i, true);
                    std::string expected =
                        "chunk at /v1/sessions/" + session + "/files/F/chunks/" + std::to_string(i);
                    if (to_text(chunk) != expected)
                        ++failures;
                    client.post_message(session, {{"round", i}});
                    client.health();
                }
            } catch (const std::exception& error) {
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
        if (start != std::string::npos) {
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
    auto client = std::make_unique<RelayClient>(server.url());
    for (int i = 0; i < 3; ++i) {
        std::thread([&] { client->health(); }).join();
    }
    EXPECT_TRUE(server.wait_until_all_closed()) << "a finished thread kept its connection";

    client->health();
    std::thread([&] { client->get_messages("SID"); }).join();
    client->health();  // the main thread's slot stays open while the client lives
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
    std::thread worker([&] {
        client->health();
        std::unique_lock lock(mutex);
        used = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return client_gone; });
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return used; }));
    }
    client.reset();
    EXPECT_TRUE(server.wait_until_all_closed());
    {
        std::lock_guard lock(mutex);
        client_gone = true;
    }
    changed.notify_all();
    worker.join();
}

}  // namespace
}  // namespace maelstrand
