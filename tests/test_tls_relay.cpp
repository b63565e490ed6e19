// The relay as a self-hosted operator serves it: behind nginx terminating TLS with a
// certificate from the operator's own CA. Clients that are given that CA pair and chat through
// it and move chunks as large as a transfer sends; clients that cannot verify the certificate
// or its name never talk to the relay.
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "net/relay_client.h"
#include "session/session.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a tool to its end; fails the calling test's set-up with its standard error otherwise.
void run_tool(std::vector<std::string> argv) {
    // The name is copied before argv is moved into the child, because the error message needs it
    // afterwards. at(0) throws on an empty argument list instead of reading past its end.
    const std::string name = argv.at(0);
    test::ChildProcess tool(std::move(argv));
    auto status = tool.wait(60s);
    // The order of the three tests matters: the optional must hold a status before it is
    // dereferenced, and WEXITSTATUS has a meaning only when WIFEXITED is true. A tool ended by a
    // signal therefore counts as a failure too, and the throw stops the set-up before a later step
    // uses files that were never made.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error(name + " failed:\n" + tool.stderr_text());
}

// Looks in four fixed directories, in this order, and not in PATH, so the result does not depend
// on the caller's environment; the sbin directories are included because servers such as nginx are
// often installed there. The first executable match wins. An empty string means that none was
// found, which TlsFrontend turns into an error of its own.
std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "";
}

// Opening the stream truncates a file that is already there, so TlsFrontend can write its
// configuration again for each attempt.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // One check covers every failure: a stream that could not be opened or written stays in its
    // failed state, and flush() pushes out buffered text so that a late write error shows up here
    // and not in the destructor, where it would be lost.
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
}

// A CA made for one test run, and the certificates it signs, with the openssl tool.
class TestCa {
  public:
    // Makes the key and the self-signed certificate in one openssl call. CA:TRUE and keyCertSign
    // are what let a verifier accept certificates signed by it, and -nodes leaves the key
    // unencrypted so that no passphrase is asked for. The name prefixes every file, so "operator"
    // and "stranger" can share one directory without overwriting each other.
    TestCa(const fs::path& dir, const std::string& name) : dir_(dir), name_(name) {
        run_tool({openssl(),
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=" + name + " test CA",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign",
                  "-keyout",
                  key().string(),
                  "-out",
                  cert().string()});
    }
    fs::path cert() const { return dir_ / (name_ + "-ca.pem"); }

    // A server certificate for `alt_names` (an X.509 subjectAltName list); returns the paths of
    // its certificate and key.
    std::pair<fs::path, fs::path> issue_server_cert(const std::string& alt_names) const {
        // These paths depend only on the CA's name, so a second call on the same object overwrites
        // the files of the first.
        const fs::path key_file = dir_ / (name_ + "-server.key");
        const fs::path csr = dir_ / (name_ + "-server.csr");
        const fs::path cert_file = dir_ / (name_ + "-server.pem");
        const fs::path extensions = dir_ / (name_ + "-server.ext");
        // The extensions are given at signing time through this file. The alternative name decides
        // which host a client accepts: with "DNS:localhost" the URL host must be localhost,
        // whatever the subject's CN says.
        write_text(extensions, "subjectAltName=" + alt_names +
                                   "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                   "extendedKeyUsage=serverAuth\n");
        // Two steps: this one makes the server's key and a signing request, the next signs the
        // request with the CA's key. The request must exist before it can be signed.
        run_tool({openssl(), "req", "-new", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=relay", "-keyout",
                  key_file.string(), "-out", csr.string()});
        // A fixed serial number spares openssl a serial file beside the CA.
        run_tool({openssl(), "x509", "-req", "-in", csr.string(), "-CA", cert().string(), "-CAkey",
                  key().string(), "-set_serial", "1", "-days", "2", "-extfile", extensions.string(),
                  "-out", cert_file.string()});
        return {cert_file, key_file};
    }

  private:
    static std::string openssl() { return find_program("openssl"); }
    fs::path key() const { return dir_ / (name_ + "-ca.key"); }
    fs::path dir_;
    std::string name_;
};

bool accepts_connections(int port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// nginx terminating TLS on a loopback port and passing every request to the relay over
// HTTP/1.1 keep-alive, with everything it writes (pid file, logs, temporary files) in `dir`.
class TlsFrontend {
  public:
    // Returns only once nginx is serving, so a constructed object always has a usable port. Each
    // attempt takes a new port, rewrites the configuration and starts a new process; after five
    // failures the error log goes into the exception.
    TlsFrontend(const fs::path& dir, int relay_port, const fs::path& cert, const fs::path& key)
        : dir_(dir) {
        const std::string nginx = find_program("nginx");
        if (nginx.empty())
            throw std::runtime_error("nginx is not installed (scripts/bootstrap.sh installs it)");
        // Another program may take the free port first; nginx then exits and a new one is tried.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The port has to be chosen before config_text() runs, since that method reads port_
            // to write the listen line.
            port_ = test::free_loopback_port();
            write_text(config(), config_text(relay_port, cert, key));
            // -p, -c and -e point nginx at this directory from its start, so messages from before
            // the configuration is read also reach the error.log that the exception below quotes.
            process_.emplace(std::vector<std::string>{nginx, "-p", dir_.string(), "-c",
                                                      config().string(), "-e",
                                                      (dir_ / "error.log").string()});
            if (wait_until_serving())
                return;
            // Drops the failed process before the next try. After the last try it also matters
            // because the destructor does not run for an object whose constructor throws.
            process_.reset();
        }
        throw std::runtime_error("nginx did not start:\n" +
                                 test::read_whole_file(dir_ / "error.log"));
    }

    // Ends nginx by the pid it wrote (its master process), then reaps it.
    ~TlsFrontend() {
        if (!process_)
            return;
        // The signal is sent only if the pid in the file is that of the child started here. If the
        // file is missing or unreadable, the extraction fails, nothing is signalled, and the wait
        // below simply runs to its bound.
        std::ifstream pid_file(dir_ / "nginx.pid");
        pid_t pid = 0;
        if (pid_file >> pid && pid == process_->pid())
            ::kill(pid, SIGTERM);
        process_->wait(10s);  // the ChildProcess destructor escalates if it did not end
    }

    int port() const { return port_; }

  private:
    fs::path config() const { return dir_ / "nginx.conf"; }

    // Polls every 10 ms for up to 20 s and gives up early when the process has ended, as it does
    // when the port is taken, so that the constructor can move on to its next attempt quickly.
    bool wait_until_serving() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running())
                return false;
            // Both conditions are needed: an accepted connection alone could come from another
            // program that holds the port, and the destructor later reads the pid file.
            if (fs::exists(dir_ / "nginx.pid") && accepts_connections(port_))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string config_text(int relay_port, const fs::path& cert, const fs::path& key) const {
        const std::string d = dir_.string();
        // When started by root, nginx runs its workers under another user unless told otherwise,
        // and that user may be unable to enter a private temporary directory. Without root the
        // directive is not needed and is left out.
        std::string text = geteuid() == 0 ? "user root;\n" : "";
        // "daemon off" keeps nginx in the foreground as the direct child. Otherwise the started
        // process would exit at once, running() would report it gone, and its pid would not match
        // the pid file.
        text += "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + d +
                "/nginx.pid;\nerror_log " + d +
                "/error.log info;\nevents { worker_connections 256; }\n";
        text += "http {\n  access_log " + d + "/access.log;\n";
        // Each of these directories has a built-in default elsewhere, which an ordinary user may
        // not be able to create, so all five are moved into dir_.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            text += "  " + std::string(temp) + "_temp_path " + d + "/" + temp + ";\n";
        // Keeping upstream connections open takes three settings together: this keepalive pool,
        // HTTP/1.1 towards the relay, and the emptied Connection header set further down.
        text += "  upstream relay {\n    server 127.0.0.1:" + std::to_string(relay_port) +
                ";\n    keepalive 16;\n  }\n";
        text += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                " ssl;\n    server_name localhost;\n";
        text += "    ssl_certificate " + cert.string() + ";\n    ssl_certificate_key " +
                key.string() + ";\n";
        // Chunk bodies of up to 64 MiB pass straight through, both ways.
        text +=
            "    client_max_body_size 80m;\n    proxy_request_buffering off;\n"
            "    proxy_buffering off;\n    location / {\n      proxy_pass http://relay;\n"
            "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "      proxy_set_header Host $host;\n      proxy_read_timeout 1800s;\n"
            "      proxy_send_timeout 1800s;\n    }\n  }\n}\n";
        return text;
    }

    fs::path dir_;
    // Set anew for each start attempt; it holds the serving port once the constructor has
    // returned.
    int port_ = 0;
    // Optional so that a failed nginx can be discarded and replaced within the constructor.
    std::optional<test::ChildProcess> process_;
};

// Each test gets its own relay, certificates and nginx. The members are destroyed in reverse
// order, so the relay and the directory, declared first, outlive the frontend that depends on
// both.
class TlsRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ca_.emplace(tls.path(), "operator");
        auto [cert, key] = ca_->issue_server_cert("DNS:localhost");
        frontend_.emplace(tls.path(), relay.port(), cert, key);
    }
    void TearDown() override { frontend_.reset(); }

    // The host can be changed while the port stays, so a test can reach the same nginx under a
    // name its certificate lacks.
    std::string url(const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(frontend_->port());
    }
    std::string trusted_ca() const { return ca_->cert().string(); }

    test::RelayProcess relay;
    test::TempDir tls;
    std::optional<TestCa> ca_;
    std::optional<TlsFrontend> frontend_;
};

TEST_F(TlsRelayTest, ClientsThatTrustTheOperatorsCaPairAndChatThroughIt) {
    SessionOptions options;
    options.ca_file = trusted_ca();
    // Both sides use the same options, so pairing works only if each of them accepts the
    // certificate signed by the operator's CA.
    test::PairedClients pair(url(), options, options);
    pair.alice().session->send_chat("hello over TLS");
    auto got = pair.bob().events.wait_for_type("chat", 30s);
    ASSERT_TRUE(got) << pair.bob().events.dump();
    EXPECT_EQ(got->payload["message"]["text"], "hello over TLS");
    EXPECT_TRUE(pair.alice().events.of_type("error").empty()) << pair.alice().events.dump();
    EXPECT_TRUE(pair.bob().events.of_type("error").empty()) << pair.bob().events.dump();
}

TEST_F(TlsRelayTest, TheLargestChunkPassesThroughTheFrontendBothWays) {
    RelayClient client(url(), DEFAULT_TIMEOUT_SECONDS, "", "", trusted_ca());
    const std::string session_id = generate_pair_code().session_id;
    const std::string file_id = new_file_id();
    // 64 MiB plus 28 bytes is 67,108,892 bytes, which stays under the 80m body limit set in
    // config_text(). With a limit of exactly 64 MiB, nginx would refuse the upload because of
    // those 28 bytes.
    Bytes chunk = random_bytes(64 * 1048576 + 28);
    client.upload_chunk(session_id, file_id, 0, chunk);
    EXPECT_EQ(client.download_chunk(session_id, file_id, 0, true), chunk);
    client.delete_chunk(session_id, file_id, 0);
}

TEST_F(TlsRelayTest, ACertificateTheClientCannotVerifyKeepsItFromTheRelay) {
    TestCa stranger(tls.path(), "stranger");
    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
    };
    for (const Case& c :
         {Case{"no CA named", url(), ""}, Case{"another CA", url(), stranger.cert().string()},
          Case{"a name the certificate lacks", url("127.0.0.1"), trusted_ca()}}) {
        SCOPED_TRACE(c.name);
        RelayClient client(c.url, DEFAULT_TIMEOUT_SECONDS, "", "", c.ca_file);
        std::string text = test::error_text([&] { client.health(); });
        // Only the start of the message is fixed; the reason after the colon differs from case to
        // case.
        EXPECT_TRUE(text.starts_with("Could not reach relay at " + c.url + ": ")) << text;

        SessionOptions options;
        options.ca_file = c.ca_file;
        test::EventLog events;
        // The session gets the same URL and CA as the bare client, and its start() must fail with
        // exactly the same text, so both ways in report the problem alike.
        auto session =
            SecureSession::create(c.url, generate_pair_code(), "A", events.sink(), "", "", options);
        EXPECT_EQ(test::error_text([&] { session->start(); }), text);
    }
    // The same client with the operator's CA and the certificate's name gets through.
    EXPECT_NO_THROW(RelayClient(url(), DEFAULT_TIMEOUT_SECONDS, "", "", trusted_ca()).health());
}

// The command-line client takes the operator's CA from --ca-file, and without it reports the
// relay as unreachable.
TEST_F(TlsRelayTest, TheCommandLineClientTrustsTheCaItIsGiven) {
    const std::string code = generate_pair_code().display();
    test::TempDir files;
    const fs::path source = files / "note.txt";
    write_text(source, "sent over TLS");
    const fs::path out = files / "out";
    fs::create_directory(out);
    // Puts the program's path in front of the arguments and starts it. The process is held by
    // pointer so that the lambda can hand it over and the test can keep several of them.
    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.begin(), MAELSTRAND_CLI_BIN);
        return std::make_unique<test::ChildProcess>(std::move(args));
    };
    // -1 stands for no status or an end by a signal. A real exit status lies between 0 and 255, so
    // the two cannot be confused.
    auto exit_code = [](std::optional<int> status) {
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };

    // This run has no --ca-file and must end with status 4. The pairing code is used again by the
    // two clients below.
    auto untrusting = cli({"receive", code, "--relay", url(), "--timeout", "30"});
    EXPECT_EQ(exit_code(untrusting->wait(60s)), 4);
    EXPECT_NE(untrusting->stderr_text().find("Could not reach relay at " + url()),
              std::string::npos)
        << untrusting->stderr_text();

    auto receiver = cli({"receive", code, "--relay", url(), "--ca-file", trusted_ca(), "--dir",
                         out.string(), "--count", "1", "--timeout", "60"});
    // The sender is started only after the receiver has announced that it is waiting, which fixes
    // the order in which the two join. ASSERT ends the test here, since a sender without a
    // receiver would only use up its timeout.
    ASSERT_TRUE(receiver->wait_for_stdout("Waiting for peer", 30s)) << receiver->stderr_text();
    auto sender = cli({"send", code, "--relay", url(), "--ca-file", trusted_ca(), "--timeout", "60",
                       source.string()});
    EXPECT_EQ(exit_code(sender->wait(90s)), 0) << sender->stdout_text() << sender->stderr_text();
    // An ASSERT, unlike the check on the sender, because the comparison below reads a file that
    // exists only if the receiver succeeded.
    ASSERT_EQ(exit_code(receiver->wait(90s)), 0)
        << receiver->stdout_text() << receiver->stderr_text();
    EXPECT_EQ(test::file_sha256(out / "note.txt"), test::file_sha256(source));
}

}  // namespace
}  // namespace maelstrand
