// The command-line client as a user or a script meets it: real `maelstrand` processes paired on
// the real relay process, real files, piped standard input, exit codes and output texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "core/crypto.h"
#include "core/crypto_backend.h"
#include "core/invite.h"
#include "core/json_util.h"
#include "core/text_util.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ChildStdin;
using test::file_sha256;

constexpr auto PAIRING_WAIT = 60s;
constexpr auto TRANSFER_WAIT = 120s;
constexpr auto EXIT_WAIT = 30s;

// The exit code of a process that exited by itself; -1 for a signal or a process still running.
int exit_code(const std::optional<int>& status) {
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::unique_ptr<ChildProcess> start_cli(std::vector<std::string> args,
                                        ChildStdin input = ChildStdin::null,
                                        std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), MAELSTRAND_CLI_BIN);
    return std::make_unique<ChildProcess>(std::move(args), std::move(env), input);
}

// Runs the client to its end; the process is returned for its output.
std::unique_ptr<ChildProcess> run_cli(std::vector<std::string> args, int& code,
                                      std::map<std::string, std::string> env = {}) {
    auto process = start_cli(std::move(args), ChildStdin::null, std::move(env));
    code = exit_code(process->wait(EXIT_WAIT));
    return process;
}

class CliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { relay_ = std::make_unique<test::RelayProcess>(); }
    static void TearDownTestSuite() { relay_.reset(); }

    static std::string relay_url() { return relay_->url(); }
    static std::string fresh_code() { return generate_pair_code().display(); }

    // Both sides paired and each has the other's intro.
    static void expect_paired(ChildProcess& a, ChildProcess& b) {
        ASSERT_TRUE(a.wait_for_stdout("Peer identified as", PAIRING_WAIT)) << a.stdout_text();
        ASSERT_TRUE(b.wait_for_stdout("Peer identified as", PAIRING_WAIT)) << b.stdout_text();
    }

    test::TempDir dir;

  private:
    static inline std::unique_ptr<test::RelayProcess> relay_;
};

TEST_F(CliTest, CodePrintsAFreshPairCodeInItsDisplayForm) {
    int code = -1;
    auto first = run_cli({"code"}, code);
    ASSERT_EQ(code, 0);
    std::string text = trim_text(first->stdout_text());
    EXPECT_EQ(text.size(), 54u) << text;
    EXPECT_TRUE(text.starts_with("MD1-")) << text;
    EXPECT_EQ(parse_pair_code(text).display(), text);
    auto second = run_cli({"code"}, code);
    EXPECT_NE(trim_text(second->stdout_text()), text);
}

// Which side starts first, and what the receiver announces; every case must arrive intact, and
// the sender's status words show the mode its peer's capabilities chose.
struct TransferCase {
    const char* name;
    bool sender_first;
    std::vector<std::string> receiver_extra;
    const char* sender_status;  // a status word the sender's progress lines must show
    const char* absent_status;  // one they must not show
};

class CliTransferTest : public CliTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(CliTransferTest, SendAndReceiveMoveSeveralFilesIntact) {
    const TransferCase& param = GetParam();
    fs::create_directories(dir / "out");
    std::vector<fs::path> files = {dir / "multi-chunk.bin", dir / "small.txt", dir / "empty.bin"};
    test::make_file(files[0], 2 * test::MiB + 12345, 1);
    test::make_file(files[1], 700, 2);
    test::make_file(files[2], 0, 3);
    const std::string code = fresh_code();

    std::vector<std::string> receive_args = {
        "receive", code, "--relay", relay_url(), "--dir", (dir / "out").string(),
        "--count", "3",  "--json",  "--timeout", "120"};
    receive_args.insert(receive_args.end(), param.receiver_extra.begin(),
                        param.receiver_extra.end());
    std::vector<std::string> send_args = {"send", code, "--relay", relay_url(), "--timeout", "120"};
    for (const auto& file : files)
        send_args.push_back(file.string());

    std::unique_ptr<ChildProcess> sender, receiver;
    if (param.sender_first) {
        sender = start_cli(send_args);
        ASSERT_TRUE(sender->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
        receiver = start_cli(receive_args);
    } else {
        receiver = start_cli(receive_args);
        ASSERT_TRUE(receiver->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
        sender = start_cli(send_args);
    }
    EXPECT_EQ(exit_code(sender->wait(TRANSFER_WAIT)), 0)
        << sender->stdout_text() << sender->stderr_text();
    ASSERT_EQ(exit_code(receiver->wait(TRANSFER_WAIT)), 0)
        << receiver->stdout_text() << receiver->stderr_text();

    // Every line of --json output is one event object; the "received" ones name the files.
    std::map<std::string, std::string> received;  // file name -> saved path
    for (const auto& line : lines_of(receiver->stdout_text())) {
        json event = json::parse(line);
        ASSERT_TRUE(event.is_object() && event["type"].is_string() && event["payload"].is_object())
            << line;
        if (event["type"] == "received")
            received[event["payload"]["filename"]] = event["payload"]["path"];
    }
    ASSERT_EQ(received.size(), files.size()) << receiver->stdout_text();
    for (const auto& file : files) {
        std::string name = file.filename().string();
        ASSERT_TRUE(received.count(name)) << name;
        EXPECT_EQ(fs::path(received[name]).parent_path(), dir / "out");
        EXPECT_EQ(file_sha256(received[name]), file_sha256(file)) << name;
    }
    std::string sent = sender->stdout_text();
    for (const auto& file : files)
        EXPECT_NE(sent.find("Send " + file.filename().string() + "  Sent  100%"), std::string::npos)
            << sent;
    EXPECT_NE(sent.find(std::string("  ") + param.sender_status + "  "), std::string::npos) << sent;
    EXPECT_EQ(sent.find(std::string("  ") + param.absent_status + "  "), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliTransferTest,
    ::testing::Values(
        // The receiver pairs second: the files must still stream, not go in the legacy mode.
        TransferCase{"SenderFirst", true, {}, "Streaming", "Encrypting"},
        TransferCase{"ReceiverFirst", false, {}, "Streaming", "Encrypting"},
        TransferCase{"LegacyReceiver", false, {"--compat", "legacy"}, "Encrypting", "Streaming"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, ChatCarriesPipedLinesAndAnsweredOffersAndEndsAtEndOfInput) {
    const std::string code = fresh_code();
    fs::create_directories(dir / "alice");
    fs::create_directories(dir / "bob");
    auto alice = start_cli({"chat", code, "--relay", relay_url(), "--name", "Alice", "--dir",
                            (dir / "alice").string()},
                           ChildStdin::pipe);
    // Typed before anyone else is there: held until the pairing, then sent.
    ASSERT_TRUE(alice->write_stdin("early bird\n"));
    ASSERT_TRUE(alice->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
    auto bob = start_cli(
        {"chat", code, "--relay", relay_url(), "--name", "Bob", "--dir", (dir / "bob").string()},
        ChildStdin::pipe);
    expect_paired(*alice, *bob);
    ASSERT_TRUE(alice->write_stdin("hello   \nsecond line\n"));
    ASSERT_TRUE(bob->write_stdin("hi Alice\n"));

    EXPECT_TRUE(bob->wait_for_stdout("] Alice: early bird", PAIRING_WAIT)) << bob->stdout_text();
    EXPECT_TRUE(bob->wait_for_stdout("] Alice: hello", PAIRING_WAIT)) << bob->stdout_text();
    EXPECT_TRUE(bob->wait_for_stdout("] Alice: second line", PAIRING_WAIT)) << bob->stdout_text();
    EXPECT_TRUE(alice->wait_for_stdout("] Bob: hi Alice", PAIRING_WAIT)) << alice->stdout_text();

    // A file the other way: Alice is asked and says yes.
    fs::path file = dir / "bob" / "notes.bin";
    test::make_file(file, 70000, 4);
    ASSERT_TRUE(bob->write_stdin("/send " + file.string() + "\n"));
    ASSERT_TRUE(alice->wait_for_stdout("Download notes.bin (68.4 KB)? [y/n]", TRANSFER_WAIT))
        << alice->stdout_text();
    ASSERT_TRUE(alice->write_stdin("y\n"));
    ASSERT_TRUE(alice->wait_for_stdout("Received notes.bin -> ", TRANSFER_WAIT))
        << alice->stdout_text();
    EXPECT_EQ(file_sha256(dir / "alice" / "notes.bin"), file_sha256(file));

    alice->close_stdin();
    EXPECT_EQ(exit_code(alice->wait(EXIT_WAIT)), 0) << alice->stderr_text();
    ASSERT_TRUE(bob->write_stdin("/quit\n"));
    EXPECT_EQ(exit_code(bob->wait(EXIT_WAIT)), 0) << bob->stderr_text();
    std::string secret = parse_pair_code(code).secret;
    EXPECT_EQ(alice->stdout_text().find(secret), std::string::npos);
    EXPECT_EQ(bob->stdout_text().find(secret), std::string::npos);
}

TEST_F(CliTest, RefusedStartsGiveTheirTextAndExitCode) {
    PairCode pair = generate_pair_code();
    std::string no_token =
        "QMD1-" +
        b64e(to_bytes(canonical_json({{"v", 1}, {"pair", pair.display()}, {"relay_url", "x"}})));
    std::string unsupported =
        "QMD1-" + b64e(to_bytes(canonical_json({{"v", 2}, {"pair", pair.display()}})));
    std::string unreachable = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    struct Case {
        std::vector<std::string> args;
        std::string text;  // the start of the line on standard error
        int code;
    };
    const std::vector<Case> cases = {
        {{"receive", "QMD1-%%%"},
         "This invite could not be read. Paste the full invite that begins with QMD1.",
         3},
        {{"receive", unsupported}, "This invite has an unsupported format.", 3},
        {{"receive", no_token}, "This invite lacks the relay access details.", 3},
        {{"receive", "MD1-ABCDE"},
         "Pairing code is too short. Paste the full code that starts with MD1.",
         3},
        {{"receive", pair.display(), "--relay", unreachable},
         "Could not reach relay at " + unreachable + ": ",
         4},
        {{"receive", pair.display(), "--relay", "ftp://relay.example"},
         "Invalid relay URL: ftp://relay.example",
         4},
        {{"receive", pair.display(), "--relay", relay_url(), "--timeout", "1"},
         "Timed out after 1 s.",
         6},
        {{"send", pair.display(), (dir / "missing.bin").string()},
         "Could not find that file: " + (dir / "missing.bin").string(),
         2},
    };
    for (const auto& c : cases) {
        int code = -1;
        auto process = run_cli(c.args, code);
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_TRUE(process->stderr_text().starts_with(c.text)) << process->stderr_text();
        // Only the invite and the code that the user asked to print are secrets worth showing;
        // a refused start never echoes the pair secret back.
        EXPECT_EQ(process->stdout_text().find(pair.secret), std::string::npos);
        EXPECT_EQ(process->stderr_text().find(pair.secret), std::string::npos);
    }
}

TEST_F(CliTest, InterruptEndsAWaitingReceiveCleanly) {
    auto receiver =
        start_cli({"receive", fresh_code(), "--relay", relay_url(), "--dir", dir.path().string()});
    ASSERT_TRUE(receiver->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
    EXPECT_EQ(exit_code(receiver->stop(SIGINT, EXIT_WAIT)), 0) << receiver->stderr_text();
    EXPECT_TRUE(receiver->wait_for_stdout("Stopping.", 1s));
}

#ifdef MAELSTRAND_ACCOUNT_BIN
std::string account_credential(const fs::path& data_dir) {
    ChildProcess add(
        {MAELSTRAND_ACCOUNT_BIN, "--data-dir", data_dir.string(), "add-account", "cli-test"});
    if (exit_code(add.wait(EXIT_WAIT)) != 0)
        throw std::runtime_error("add-account failed: " + add.stderr_text());
    return trim_text(add.stdout_text());
}
#endif

TEST_F(CliTest, InviteAsksTheAccountServiceForRelayAccess) {
#ifndef MAELSTRAND_ACCOUNT_BIN
    GTEST_SKIP() << "the account service is not built";
#else
    fs::path data_dir = dir / "account";
    std::string credential = account_credential(data_dir);
    ChildProcess service({MAELSTRAND_ACCOUNT_BIN, "--data-dir", data_dir.string(), "--port", "0",
                          "--relay-url", relay_url()});
    std::string api_url = test::wait_for_listening_url(service, 20s);
    { std::ofstream(dir / "account.key") << credential << "\n"; }

    int code = -1;
    auto invite = run_cli(
        {"invite", "--api", api_url, "--account-key-file", (dir / "account.key").string()}, code);
    ASSERT_EQ(code, 0) << invite->stderr_text();
    PairInvite parsed = parse_invite(trim_text(invite->stdout_text()));
    EXPECT_EQ(parsed.relay_url, relay_url());
    EXPECT_EQ(parsed.api_url, api_url);
    EXPECT_FALSE(parsed.relay_token.empty());
    EXPECT_FALSE(parsed.contact_token.empty());
    EXPECT_TRUE(parsed.expires_at.has_value());

    // The environment variable serves as well; a wrong credential is the service's refusal.
    auto refused =
        run_cli({"invite", "--api", api_url}, code, {{"MAELSTRAND_ACCOUNT_KEY", credential + "x"}});
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(refused->stderr_text().starts_with("Invite creation failed: "))
        << refused->stderr_text();
    EXPECT_EQ(refused->stdout_text(), "");
#endif
}

}  // namespace
}  // namespace maelstrand
