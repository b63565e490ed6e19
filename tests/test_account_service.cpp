// The account service client against the real maelstrand-account process (invites, contact
// refresh, update manifests and downloads, the service's files and log), and against a scripted
// loopback server where the test is about wire behaviour the real service never shows (replies
// without "ok", plain-text 200 replies, redirects, the exact request bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto_backend.h"
#include "core/text_util.h"
#include "core/version.h"
#include "net/account_client.h"
#include "tests/support/account_process.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AccountProcess;

// Checks what the client returns, throws and sends. Wire tests start a ScriptedServer, whose
// thread parses a request, stores it, and only then sends the script's reply, so a test may read
// the request back as soon as the client call ends. Expected failures go through error_of, which
// turns AccountServiceError into text to compare. Process tests share a fixture whose start()
// launches the service and must come before client(). The update tests first write a release tree
// to a temporary folder and point the service at it.
constexpr const char* SESSION_ID = "ABCDEFGHIJ";
// The service gets this address through --relay-url and has to hand it back in its replies. The
// tests compare the text and make no connection to it.
constexpr const char* RELAY_URL = "http://127.0.0.1:8740";

// ---- A scripted HTTP server: one request per connection, answered by a script ----

struct SeenRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // Tells an absent header from an empty one, which header() cannot: it returns an empty string
    // for both. Names are lowered here because answer() stores them lowered.
    bool has_header(const std::string& name) const { return headers.count(ascii_lower(name)); }
    std::string header(const std::string& name) const {
        auto found = headers.find(ascii_lower(name));
        return found == headers.end() ? std::string() : found->second;
    }
};

// Tests fill this by position, as in {307, "", "text/plain", {"Location: /moved/manifest"}}, so
// the order of the fields matters. An extra header is a whole "Name: value" line without its line
// end, which send_reply adds.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::string> extra_headers;
};

class ScriptedServer {
  public:
    using Script = std::function<ScriptedReply(const SeenRequest&)>;

    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname writes
    // it back into the same struct. Listening begins before the constructor returns, so a client
    // can connect at once and wait in the queue until the thread accepts it.
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("scripted server: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // The order matters: set the flag, join, then close. The loop looks at the flag after a poll
    // of at most 50 ms, and joining first keeps it from polling a descriptor that is already
    // closed. An exchange in progress is finished before the join returns.
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy made under the lock, since the server thread may append while the caller is
    // still reading.
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    SeenRequest last_request() const {
        auto all = requests();
        if (all.empty())
            throw std::runtime_error("no request arrived");
        return all.back();
    }

  private:
    // Connections are handled one after another on this single thread, so seen_ keeps the order in
    // which they were served. The short poll timeout is what lets the loop notice stopping_ while
    // no client connects.
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // An exception that left the thread's function would end the whole test process. One
            // can come from std::stoul on a Content-Length that is no number, or from the script
            // itself. Catching it here also makes sure the descriptor is closed below.
            try {
                answer(fd);
            } catch (const std::exception&) {
                // A broken exchange is the client's to report; the server keeps serving.
            }
            ::close(fd);
        }
    }

    // Reads until `done` holds or the peer stops sending for a while.
    static bool read_until(int fd, std::string& data, const std::function<bool()>& done) {
        // The condition is tested before the first read, so a request without a body returns at
        // once instead of waiting five seconds for bytes that will not come. A timeout, a closed
        // connection and a receive error all give false, and what had arrived stays in data.
        char buffer[4096];
        while (!done()) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0)
                return false;
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    void answer(int fd) {
        std::string data;
        if (!read_until(fd, data, [&] { return data.find("\r\n\r\n") != std::string::npos; }))
            return;
        auto head_end = data.find("\r\n\r\n");
        SeenRequest request;
        std::istringstream head(data.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        std::istringstream(line) >> request.method >> request.target;
        while (std::getline(head, line)) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers[ascii_lower(line.substr(0, colon))] =
                    trim_text(line.substr(colon + 1));
            }
        }
        // Without a Content-Length the body counts as empty, which is the normal case for a GET.
        std::size_t length =
            request.has_header("content-length") ? std::stoul(request.header("content-length")) : 0;
        // The 4 skips the blank line "\r\n\r\n". With head_end 200 and a length of 27, the body
        // starts at 204 and reading goes on until 231 bytes are there. Body bytes that came along
        // with the head are already in data and count.
        std::size_t body_start = head_end + 4;
        read_until(fd, data, [&] { return data.size() >= body_start + length; });
        request.body = data.substr(body_start, length);
        {
            // The request is stored before the reply goes out. Were it the other way round, a
            // client call could return and last_request() still miss the request or give the one
            // before it. The lock is released before the script runs.
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        send_reply(fd, script_(request));
    }

    // The server closes the connection after one exchange, and "Connection: close" tells the
    // client not to reuse it. Content-Length marks where the body ends. MSG_NOSIGNAL turns a peer
    // that has gone away into a failed send instead of a SIGPIPE that would kill the test process.
    static void send_reply(int fd, const ScriptedReply& reply) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n" +
                          "Content-Type: " + reply.content_type + "\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                          "Connection: close\r\n";
        for (const auto& header : reply.extra_headers)
            out += header + "\r\n";
        out += "\r\n" + reply.body;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the destructor and read by the server thread without the mutex, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    // Guards seen_, which the server thread writes and the test thread reads. It is mutable
    // because requests() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

// The reply is captured by value, so the script stays valid after the temporary it was built from
// is gone.
ScriptedServer::Script always(ScriptedReply reply) {
    return [reply](const SeenRequest&) { return reply; };
}

// A loopback port with nothing listening on it.
int closed_port() {
    // Binding to port 0 reserves a free port, getsockname reads its number, and closing the socket
    // gives it up again. As listen is never called, the port does not accept connections at any
    // point here.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The fixed text for "nothing was thrown" makes a missing error show up as a readable mismatch,
// and the expiry test uses it to recognise a call that still succeeds. Exceptions of other types
// are not caught, so they fail the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AccountServiceError& e) {
        return e.what();
    }
    return "(no AccountServiceError)";
}

// ---- The reply rules and the request shapes, on the wire ----

TEST(AccountServiceClientWire, TurnsEveryReplyIntoItsResultOrError) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        std::string expected_error;  // empty: the call succeeds
    };
    // A 200 reply succeeds only as a JSON object whose "ok" is true; a missing "ok" fails like a
    // false one, and an empty "error" falls back to the general text. The byte \xff is handled in
    // two ways: inside a 200 reply it makes the JSON invalid, while in the text of a 401 it
    // becomes U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {200, R"({"ok":true})", "application/json", ""},
        {200, R"({"ok":false,"error":"Account suspended"})", "application/json",
         "Account suspended"},
        {200, R"({"ok":false})", "application/json", "Account service request failed."},
        {200, R"({"ok":false,"error":""})", "application/json", "Account service request failed."},
        {200, R"({"relay_token":"t"})", "application/json", "Account service request failed."},
        {200, "Service is up", "text/plain", "Account service returned invalid JSON."},
        {200, "{\"ok\":true,\"x\":\"\xff\"}", "application/json",
         "Account service returned invalid JSON."},
        {200, "[1,2]", "application/json", "Account service returned an invalid response."},
        {503, "Down for maintenance", "text/plain",
         "Account service error 503: Down for maintenance"},
        {401, "bad \xff", "text/plain", "Account service error 401: bad \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedServer server(always({c.status, c.body, c.content_type, {}}));
        AccountServiceClient client(server.url());
        if (c.expected_error.empty()) {
            EXPECT_EQ(client.check_update("windows", "0.3.11"), json::parse(c.body));
        } else {
            EXPECT_EQ(error_of([&] { client.check_update("windows", "0.3.11"); }),
                      c.expected_error);
        }
    }
}

TEST(AccountServiceClientWire, SendsTheRequestShapesOfEachCall) {
    ScriptedServer server(always({200, R"({"ok":true})", "application/json", {}}));
    // A trailing '/' on the address must not double the '/' of the paths.
    AccountServiceClient client(server.url() + "/");

    client.create_invite("secret-credential", SESSION_ID);
    auto invite = server.last_request();
    EXPECT_EQ(invite.method, "POST");
    EXPECT_EQ(invite.target, "/v1/invites");
    EXPECT_EQ(invite.header("Authorization"), "Bearer secret-credential");
    EXPECT_EQ(invite.header("Accept"), "application/json");
    EXPECT_EQ(invite.header("Content-Type"), "application/json");
    EXPECT_EQ(invite.header("User-Agent"), "MaelstrandTransfer/0.1");
    // Bodies are compared as parsed JSON, so key order and spacing are left open while names and
    // values are fixed.
    EXPECT_EQ(json::parse(invite.body), json({{"session_id", SESSION_ID}}));

    client.create_invite("", SESSION_ID);
    EXPECT_FALSE(server.last_request().has_header("Authorization"));

    client.refresh_contact("c1.token");
    auto refresh = server.last_request();
    EXPECT_EQ(refresh.target, "/v1/contacts/refresh");
    EXPECT_FALSE(refresh.has_header("Authorization"));
    EXPECT_EQ(json::parse(refresh.body), json({{"contact_token", "c1.token"}}));

    client.check_update(APP_PLATFORM, APP_VERSION);
    auto check = server.last_request();
    EXPECT_EQ(check.method, "GET");
    EXPECT_EQ(check.target,
              "/v1/updates/" + std::string(APP_PLATFORM) + "?version=" + std::string(APP_VERSION));
    EXPECT_EQ(check.header("Accept"), "application/json");
    EXPECT_TRUE(check.body.empty());

    // Here '&' and '=' belong to the version. Left unescaped they would end it at "1.0 beta" and
    // add a second parameter x=1. The blank becomes '+', '&' becomes %26 and '=' becomes %3D.
    client.check_update("windows", "1.0 beta&x=1");
    EXPECT_EQ(server.last_request().target, "/v1/updates/windows?version=1.0+beta%26x%3D1");

    client.download_update("windows");
    auto download = server.last_request();
    EXPECT_EQ(download.target, "/v1/updates/windows/download");
    EXPECT_EQ(download.header("User-Agent"), "MaelstrandTransfer/0.1");
    EXPECT_FALSE(download.has_header("Accept"));
    EXPECT_FALSE(download.has_header("Content-Type"));
}

TEST(AccountServiceClientWire, FollowsRedirects) {
    ScriptedServer server([](const SeenRequest& request) -> ScriptedReply {
        // The '?' in the prefix keeps the redirect to the first request only; the target
        // /moved/manifest falls through to the JSON reply, so there is no loop.
        if (request.target.starts_with("/v1/updates/windows?"))
            return {307, "", "text/plain", {"Location: /moved/manifest"}};
        return {200, R"({"ok":true,"moved":true})", "application/json", {}};
    });
    AccountServiceClient client(server.url());
    EXPECT_EQ(client.check_update("windows", "0.3.11")["moved"], true);
    EXPECT_EQ(server.last_request().target, "/moved/manifest");
}

TEST(AccountServiceClientWire, NamesTheAddressWhenNoReplyCame) {
    auto unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
    for (const std::string& base : {unreachable, std::string("not an address")}) {
        // The client gets the address with a '/' at its end, but the message must name it without
        // one. An unreachable port and a malformed address have to read alike, for a JSON call as
        // well as for a download.
        SCOPED_TRACE(base);
        AccountServiceClient client(base + "/");
        auto prefix = "Could not reach account service at " + base + ": ";
        for (const auto& error : {error_of([&] { client.create_invite("c", SESSION_ID); }),
                                  error_of([&] { client.download_update("windows"); })}) {
            EXPECT_TRUE(error.starts_with(prefix)) << error;
            EXPECT_GT(error.size(), prefix.size()) << "no reason given";
        }
    }
}

TEST(AccountServiceClientWire, DownloadsAbsoluteAddressesWithTheirOwnErrors) {
    ScriptedServer server([](const SeenRequest& request) -> ScriptedReply {
        if (request.target == "/files/setup.exe")
            return {200, "installer bytes", "application/octet-stream", {}};
        return {404, "No such file", "text/plain", {}};
    });
    // A client that put its own address in front, or fetched from it, would fail here. The error
    // text must also say "Download server" rather than "Account service", because the address may
    // belong to another host.
    AccountServiceClient client("http://127.0.0.1:1");  // the service address plays no part
    EXPECT_EQ(to_text(client.download_absolute(server.url() + "/files/setup.exe")),
              "installer bytes");
    auto download = server.last_request();
    EXPECT_FALSE(download.has_header("Accept"));
    EXPECT_EQ(error_of([&] { client.download_absolute(server.url() + "/files/gone.exe"); }),
              "Download server error 404: No such file");

    auto unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/setup.exe";
    auto error = error_of([&] { client.download_absolute(unreachable); });
    EXPECT_TRUE(error.starts_with("Could not download update from " + unreachable + ": ")) << error;
}

// ---- The real service ----

class AccountServiceTest : public ::testing::Test {
  protected:
    // The relay address is appended to the options of every test, so a test names only what it
    // varies. emplace ends a service that is already running before it starts the new one.
    AccountProcess& start(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--relay-url", RELAY_URL});
        service_.emplace(extra);
        return *service_;
    }
    // Needs start() to have run, because service_ is empty until then.
    AccountServiceClient client() const { return AccountServiceClient(service_->url()); }

    std::optional<AccountProcess> service_;
};

// Uses the wall clock, since the service's expires_at values are compared with it as Unix seconds;
// a steady clock has no such meaning.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(AccountServiceTest, IssuesInviteAccessAndRefreshesItForTheContact) {
    auto& service = start({"--relay-token-ttl", "3600", "--contact-token-ttl", "86400"});
    auto credential = service.add_account("alice");  // added while the service runs
    auto before = now_seconds();

    auto invite = client().create_invite(credential, SESSION_ID);
    EXPECT_EQ(invite["ok"], true);
    EXPECT_EQ(invite["relay_url"], RELAY_URL);
    // The type is asserted before get<>, which throws on a wrong type. A missing key reads as null
    // and stops the test here with a clear failure.
    ASSERT_TRUE(invite["relay_token"].is_string());
    EXPECT_TRUE(invite["relay_token"].get<std::string>().find(SESSION_ID) != std::string::npos);
    ASSERT_TRUE(invite["expires_at"].is_number_integer());
    // The limit of 5 seconds allows for the time between reading the clock and issuing the token:
    // with before at 1000, values from 4595 to 4605 pass.
    EXPECT_NEAR(invite["expires_at"].get<std::int64_t>(), before + 3600, 5);
    ASSERT_TRUE(invite["contact_token"].is_string());
    ASSERT_TRUE(invite["contact_expires_at"].is_number_integer());
    EXPECT_NEAR(invite["contact_expires_at"].get<std::int64_t>(), before + 86400, 5);
    EXPECT_EQ(invite["contact_token"].get<std::string>().find("alice"), std::string::npos)
        << "the contact token, handed to the peer, names the account";

    auto refreshed = client().refresh_contact(invite["contact_token"].get<std::string>());
    EXPECT_EQ(refreshed["ok"], true);
    EXPECT_EQ(refreshed["relay_url"], RELAY_URL);
    ASSERT_TRUE(refreshed["relay_token"].is_string());
    EXPECT_FALSE(refreshed["relay_token"].get<std::string>().empty());
    EXPECT_TRUE(refreshed["expires_at"].is_number_integer());
}

TEST_F(AccountServiceTest, RefusesInvitesWithoutAValidCredentialOrSessionId) {
    auto& service = start();
    auto credential = service.add_account("alice");
    struct Case {
        std::string credential;
        std::string session_id;
        std::string expected;
    };
    // Each case breaks one thing and keeps the other valid, so the expected text can have only one
    // cause. The session ids fail by lower case in one case and by having nine characters instead
    // of ten in the other.
    const std::vector<Case> cases = {
        {"", SESSION_ID, "Account service error 401: Account credential required"},
        {credential + "x", SESSION_ID, "Account service error 401: Account credential rejected"},
        {credential, "abcdefghij", "Account service error 400: Invalid session id"},
        {credential, "ABCDEFGHI", "Account service error 400: Invalid session id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_of([&] { client().create_invite(c.credential, c.session_id); }),
                  c.expected);
    }
}

TEST_F(AccountServiceTest, RefusesContactTokensThatAreNotItsOwnWithTheirReason) {
    auto& service = start({"--contact-token-ttl", "2"});
    auto invite = client().create_invite(service.add_account("alice"), SESSION_ID);
    auto contact = invite["contact_token"].get<std::string>();
    auto tampered = contact;
    // The choice between two letters guarantees a real change; writing 'A' over an 'A' would leave
    // the genuine token.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';  // another session id under the old MAC
    // An altered token, a relay token, a malformed one and an empty one all get the same answer.
    // The text lacks the "Account service error 4xx" prefix, which by the reply rules tested above
    // means a 200 reply with "ok" false.
    for (const auto& token :
         {tampered, invite["relay_token"].get<std::string>(), std::string("c1.x"), std::string()}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(error_of([&] { client().refresh_contact(token); }), "Contact token is not valid");
    }
    // The genuine token works until its expiry second, then tells why it stopped.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string error;
    // With a lifetime of 2 seconds the loop usually ends after some twenty tries; the 20 second
    // limit leaves room for a slow machine. If the token never expires, error still holds the
    // no-error text and the check below prints it.
    while (std::chrono::steady_clock::now() < deadline) {
        error = error_of([&] { client().refresh_contact(contact); });
        if (error != "(no AccountServiceError)")
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(error.starts_with("Contact access expired")) << error;
}

TEST_F(AccountServiceTest, KeepsOnlyHashesInPrivateFilesAndNothingSecretInItsLog) {
    auto& service = start();
    auto credential = service.add_account("alice");
    auto invite = client().create_invite(credential, SESSION_ID);
    client().refresh_contact(invite["contact_token"].get<std::string>());

    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto accounts = read(service.data_dir() / "accounts.json");
    EXPECT_NE(accounts.find("alice"), std::string::npos);
    EXPECT_EQ(accounts.find(credential), std::string::npos);
    auto secret = trim_text(read(service.token_secret_file()));
    // 256 bits at 6 bits per character need 43 characters when no padding is written.
    EXPECT_EQ(secret.size(), 43u);  // 32 bytes of base64url
    for (const auto& path : {service.data_dir() / "accounts.json", service.token_secret_file()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
    // The refresh is the last request made, so its log line shows that the earlier ones are
    // written too. Without the wait, the search for secrets could pass on a log that was still
    // incomplete.
    EXPECT_TRUE(service.process().wait_for_stderr("/v1/contacts/refresh", std::chrono::seconds(10)))
        << "the access log is missing";
    auto log = service.process().stderr_text() + service.process().stdout_text();
    EXPECT_NE(log.find("/v1/invites"), std::string::npos) << "the access log is missing";
    EXPECT_NE(log.find(" from=127.0.0.1:"), std::string::npos) << "no client address: " << log;
    for (const auto& secret_text : {credential, secret, invite["relay_token"].get<std::string>(),
                                    invite["contact_token"].get<std::string>()}) {
        EXPECT_EQ(log.find(secret_text), std::string::npos) << "logged: " << secret_text;
    }
}

// Every keep-alive connection holds a descriptor: the service takes all the process may have.
TEST_F(AccountServiceTest, RaisesItsDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The test needs a soft limit below the hard one. With a hard limit of 256 or less, a service
    // that raised nothing could not be told from one that did.
    if (own.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit is too low to tell";
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto& service = start();  // inherits the lowered soft limit
    ::setrlimit(RLIMIT_NOFILE, &own);
    rlimit child{};
    // A null new limit makes prlimit only read. With a hard limit of 4096, for example, the
    // service starts at 256 and must stand at 4096 here.
    ASSERT_EQ(::prlimit(service.process().pid(), RLIMIT_NOFILE, nullptr, &child), 0);
    EXPECT_EQ(child.rlim_cur, own.rlim_max);
}

// ---- Updates ----

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the next request can ask for it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

std::string sha256_hex(const std::string& content) {
    return hex_lower(sha256(to_bytes(content)));
}

class UpdatesTest : public AccountServiceTest {
  protected:
    void SetUp() override {
        releases_.emplace();
        auto root = releases_->path();
        // Each entry would win under a wrong rule: 0.3.9 sorts after 0.3.12 as text, 0.4.0 is
        // higher but has no client file, and 0.5-beta is higher but not a plain numeric version.
        write_file(root / "windows/0.3.9/client.exe", "client 0.3.9");
        write_file(root / "windows/0.3.12/client.exe", "client 0.3.12");
        write_file(root / "windows/0.3.12/installer.exe", "installer 0.3.12");
        write_file(root / "windows/0.4.0/notes.txt", "no client yet: not a release");
        write_file(root / "windows/0.5-beta/client.exe", "not a version name");
        write_file(root / "linux/0.3.10/client", "linux client");
        start({"--releases-dir", root.string()});
    }
    std::optional<test::TempDir> releases_;
};

TEST_F(UpdatesTest, PublishesTheNumericallyNewestReleaseWithItsDigests) {
    auto manifest = client().check_update("windows", "0.3.11");
    EXPECT_EQ(manifest["ok"], true);
    EXPECT_EQ(manifest["update_available"], true);
    EXPECT_EQ(manifest["latest_version"], "0.3.12");
    EXPECT_EQ(manifest["sha256"], sha256_hex("client 0.3.12"));
    EXPECT_EQ(manifest["installer_sha256"], sha256_hex("installer 0.3.12"));
    auto installer_url = manifest["installer_download_url"].get<std::string>();
    EXPECT_TRUE(installer_url.starts_with(service_->url() + "/")) << installer_url;

    EXPECT_EQ(to_text(client().download_absolute(installer_url)), "installer 0.3.12");
    EXPECT_EQ(to_text(client().download_update("windows")), "client 0.3.12");

    auto linux_manifest = client().check_update("linux", "0.3.9");
    EXPECT_EQ(linux_manifest["latest_version"], "0.3.10");
    EXPECT_EQ(linux_manifest["update_available"], true);
    // Without an installer the key is left out of the manifest rather than sent empty.
    EXPECT_FALSE(linux_manifest.contains("installer_download_url"));
}

// Version 0.10 counts as newer than 0.3.12 because 10 is greater than 3, although as text it would
// sort before it. "1" shows that versions of different length compare. A platform without releases
// still gets "ok" true, only without a latest version.
TEST_F(UpdatesTest, OffersNoUpdateToCurrentOrNewerClientsAndUnknownPlatforms) {
    for (const auto& [platform, version] : std::vector<std::pair<std::string, std::string>>{
             {"windows", "0.3.12"}, {"windows", "0.10"}, {"windows", "1"}, {"macos", "0.1"}}) {
        SCOPED_TRACE(platform + " " + version);
        auto manifest = client().check_update(platform, version);
        EXPECT_EQ(manifest["ok"], true);
        EXPECT_EQ(manifest["update_available"], false);
    }
    EXPECT_FALSE(client().check_update("macos", "0.1").contains("latest_version"));
}

TEST_F(UpdatesTest, RefusesMalformedPlatformsAndVersionsAndMissingFiles) {
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    auto c = client();
    const std::vector<Case> cases = {
        {[&] { c.check_update("Windows", "0.3.11"); },
         "Account service error 400: Invalid platform"},
        {[&] { c.check_update("win.dows", "0.3.11"); },
         "Account service error 400: Invalid platform"},
        {[&] { c.check_update("windows", "0.3.x"); }, "Account service error 400: Invalid version"},
        {[&] { c.check_update("windows", ""); }, "Account service error 400: Invalid version"},
        {[&] { c.download_update("macos"); }, "Account service error 404: No release published"},
        {[&] { c.download_absolute(service_->url() + "/v1/updates/windows/0.3.9/installer"); },
         "Download server error 404: No installer published"},
        {[&] {
             // The encoded slash keeps "..%2F0.3.12" one path segment. Decoded, it would lead to
             // the existing 0.3.12 installer, so the service has to refuse it as a version instead
             // of using it as a path.
             c.download_absolute(service_->url() + "/v1/updates/windows/..%2F0.3.12/installer");
         },
         "Download server error 400: Invalid version"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.expected);
        EXPECT_EQ(error_of(test_case.call), test_case.expected);
    }
}

TEST_F(UpdatesTest, SeesNewReleasesAndReplacedFilesWithoutARestart) {
    // This first check makes the service compute the digest of the 13-byte client, so the next one
    // meets a remembered value when the file has grown to 22 bytes.
    EXPECT_EQ(client().check_update("windows", "0.3.11")["sha256"], sha256_hex("client 0.3.12"));
    auto root = releases_->path();
    // Same version, rebuilt: a longer file must not be served with the cached digest.
    write_file(root / "windows/0.3.12/client.exe", "client 0.3.12, rebuilt");
    EXPECT_EQ(client().check_update("windows", "0.3.11")["sha256"],
              sha256_hex("client 0.3.12, rebuilt"));

    write_file(root / "windows/0.3.13/client.exe", "client 0.3.13");
    auto manifest = client().check_update("windows", "0.3.11");
    EXPECT_EQ(manifest["latest_version"], "0.3.13");
    EXPECT_EQ(manifest["sha256"], sha256_hex("client 0.3.13"));
    // 0.3.13 has a client but no installer, and the manifest must not offer the installer of
    // 0.3.12 in its place.
    EXPECT_FALSE(manifest.contains("installer_download_url"));
    EXPECT_EQ(to_text(client().download_update("windows")), "client 0.3.13");
}

}  // namespace
}  // namespace maelstrand
