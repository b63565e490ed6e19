// The command-line client as a user or a script meets it: real `maelstrand` processes paired on
// the real relay process, real files, piped standard input, exit codes and output texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "cli/display_text.h"
#include "core/crypto.h"
#include "core/crypto_backend.h"
#include "core/invite.h"
#include "core/json_util.h"
#include "core/text_util.h"
#include "session/relay_download.h"
#include "tests/support/cli.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/transfer_runs.h"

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

using test::exit_code;
using test::lines_of;
using test::run_cli;
using test::start_cli;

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
    ASSERT_TRUE(alice->wait_for_stdout("Download notes.bin (68.4 KiB)? [y/n]", TRANSFER_WAIT))
        << alice->stdout_text();
    // An answer that is neither yes nor no asks again.
    ASSERT_TRUE(alice->write_stdin("maybe\n"));
    ASSERT_TRUE(alice->wait_for_stdout("Please answer y or n.", TRANSFER_WAIT))
        << alice->stdout_text();
    ASSERT_TRUE(alice->write_stdin("y\n"));
    ASSERT_TRUE(alice->wait_for_stdout("Received notes.bin -> ", TRANSFER_WAIT))
        << alice->stdout_text();
    EXPECT_EQ(file_sha256(dir / "alice" / "notes.bin"), file_sha256(file));
    std::size_t asked = 0;
    for (const auto& line : lines_of(alice->stdout_text()))
        asked += line == "Download notes.bin (68.4 KiB)? [y/n]";
    EXPECT_EQ(asked, 2u) << alice->stdout_text();

    // A slash command that does not exist stays here; "//" sends a line that starts with "/".
    ASSERT_TRUE(alice->write_stdin("/sned notes.bin\n//etc is a folder\n/help\n"));
    EXPECT_TRUE(alice->wait_for_stdout("Unknown command /sned (not sent)", TRANSFER_WAIT));
    EXPECT_TRUE(alice->wait_for_stdout("  /send PATH ", TRANSFER_WAIT));
    EXPECT_TRUE(bob->wait_for_stdout("] Alice: /etc is a folder", TRANSFER_WAIT))
        << bob->stdout_text();
    EXPECT_EQ(bob->stdout_text().find("sned"), std::string::npos);

    alice->close_stdin();
    EXPECT_EQ(exit_code(alice->wait(EXIT_WAIT)), 0) << alice->stderr_text();
    ASSERT_TRUE(bob->write_stdin("/quit\n"));
    EXPECT_EQ(exit_code(bob->wait(EXIT_WAIT)), 0) << bob->stderr_text();
    std::string secret = parse_pair_code(code).secret;
    EXPECT_EQ(alice->stdout_text().find(secret), std::string::npos);
    EXPECT_EQ(bob->stdout_text().find(secret), std::string::npos);
}

TEST_F(CliTest, AFolderArrivesAsAFolderWithItsWholeTree) {
    fs::path source = dir / "Reise 旅行";
    fs::create_directories(source / "sub" / "deeper");
    fs::create_directories(source / "empty folder");
    { std::ofstream(source / "a.txt") << "alpha"; }
    { std::ofstream(source / "empty.bin"); }
    { std::ofstream(source / "sub" / "deeper" / "报告 ü.txt") << "nested"; }
    test::make_file(source / "sub" / "several-chunks.bin", 2 * test::MiB + 777, 9);
    fs::create_symlink("sub/deeper/报告 ü.txt", source / "link-in");
    fs::create_directories(dir / "out");
    const std::map<std::string, std::string> env = {{"MAELSTRAND_INVITE", fresh_code()}};

    auto receiver = start_cli({"receive", "--relay", relay_url(), "--dir", (dir / "out").string(),
                               "--count", "1", "--json", "--timeout", "120"},
                              ChildStdin::null, env);
    ASSERT_TRUE(receiver->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
    auto sender = start_cli({"send", "--relay", relay_url(), "--timeout", "120", source.string()},
                            ChildStdin::null, env);
    EXPECT_EQ(exit_code(sender->wait(TRANSFER_WAIT)), 0)
        << sender->stdout_text() << sender->stderr_text();
    ASSERT_EQ(exit_code(receiver->wait(TRANSFER_WAIT)), 0)
        << receiver->stdout_text() << receiver->stderr_text();

    EXPECT_NE(sender->stdout_text().find("Sending the folder Reise 旅行 (4 files, "),
              std::string::npos)
        << sender->stdout_text();
    // The receiver reports the folder, and the download folder holds it and nothing else: no
    // archive, no staging folder.
    std::string folder_path;
    for (const auto& line : lines_of(receiver->stdout_text())) {
        json event = json::parse(line);
        if (event["type"] == "folder_received")
            folder_path = event["payload"]["path"];
    }
    EXPECT_EQ(folder_path, (dir / "out" / "Reise 旅行").string()) << receiver->stdout_text();
    std::map<std::string, std::string> expected = {{"Reise 旅行", "dir"}};
    for (const auto& [name, what] : test::describe_tree(source))
        expected["Reise 旅行/" + name] = what;
    EXPECT_EQ(test::describe_tree(dir / "out"), expected);
}

// The pieces of what a terminal shows: every text between line ends and cursor movements.
std::vector<std::string> drawn_pieces(const std::string& output) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output.compare(i, 4, "\x1b[2K") == 0 || output.compare(i, 4, "\x1b[1A") == 0) {
            i += 3;
        } else if (output[i] != '\r' && output[i] != '\n') {
            piece += output[i];
            continue;
        }
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        piece.clear();
    }
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

TEST_F(CliTest, ProgressFitsTheTerminalWidthAndIsPlainWhenPiped) {
    const std::string name = "報告書-2024年度-最終版.bin";
    test::make_file(dir / name, 3 * test::MiB, 5);
    for (unsigned short columns : {40, 120}) {
        SCOPED_TRACE(columns);
        fs::path out = dir / ("out-" + std::to_string(columns));
        fs::create_directories(out);
        const std::map<std::string, std::string> env = {{"MAELSTRAND_INVITE", fresh_code()}};
        auto receiver = start_cli({"receive", "--relay", relay_url(), "--dir", out.string(),
                                   "--count", "1", "--timeout", "120"},
                                  ChildStdin::null, env);
        ASSERT_TRUE(receiver->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
        test::PtyProcess sender(
            {"send", "--relay", relay_url(), "--timeout", "120", (dir / name).string()}, env,
            columns);
        EXPECT_EQ(exit_code(sender.wait(TRANSFER_WAIT)), 0) << sender.output();
        ASSERT_EQ(exit_code(receiver->wait(TRANSFER_WAIT)), 0) << receiver->stdout_text();

        // Every progress line the terminal drew fits in its width; the final line stays.
        std::size_t drawn = 0;
        bool bar = false;
        for (const auto& piece : drawn_pieces(sender.output())) {
            if (!piece.starts_with("Send ") || piece.find("  Sent  ") != std::string::npos)
                continue;
            ++drawn;
            EXPECT_LT(cli::display_width(piece), columns) << piece;
            bar = bar || piece.find("[#") != std::string::npos ||
                  piece.find("[-") != std::string::npos;
        }
        EXPECT_GT(drawn, 0u) << sender.output();
        EXPECT_EQ(bar, columns == 120) << sender.output();
        EXPECT_NE(sender.output().find("Send " + name + "  Sent  100%  3.0 MiB  "),
                  std::string::npos)
            << sender.output();
        EXPECT_NE(sender.output().find("\x1b[2K"), std::string::npos);

        // Piped, the receiver printed whole lines: no control sequences, no bar, every column.
        const std::string piped = receiver->stdout_text();
        EXPECT_EQ(piped.find('\x1b'), std::string::npos);
        EXPECT_EQ(piped.find("[#"), std::string::npos);
        EXPECT_NE(piped.find("Receive " + name + "  Received  100%  3.0 MiB"), std::string::npos)
            << piped;
        bool routed = piped.find("via relay") != std::string::npos ||
                      piped.find("  direct") != std::string::npos;
        EXPECT_TRUE(routed) << piped;
        EXPECT_EQ(test::file_sha256(out / name), test::file_sha256(dir / name));
    }
}

TEST_F(CliTest, SendTextPostsOneChatMessageAndEnds) {
    const std::map<std::string, std::string> env = {{"MAELSTRAND_INVITE", fresh_code()}};
    auto bob =
        start_cli({"chat", "--relay", relay_url(), "--name", "Bob", "--dir", dir.path().string()},
                  ChildStdin::pipe, env);
    ASSERT_TRUE(bob->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
    auto script = start_cli(
        {"send", "--relay", relay_url(), "--name", "Script", "--timeout", "60", "--text", "-"},
        ChildStdin::pipe, env);
    ASSERT_TRUE(script->write_stdin("the key is under the mat\n"));
    script->close_stdin();
    EXPECT_EQ(exit_code(script->wait(TRANSFER_WAIT)), 0) << script->stderr_text();
    EXPECT_TRUE(bob->wait_for_stdout("] Script: the key is under the mat", PAIRING_WAIT))
        << bob->stdout_text();
    EXPECT_TRUE(script->wait_for_stdout("Sent the text.", 1s));
    // The fingerprint, also in groups of four.
    auto grouped = bob->wait_for_stdout("Read it to each other in groups: ", 1s);
    ASSERT_TRUE(grouped);
    std::string fingerprint = grouped->substr(grouped->rfind(": ") + 2);
    EXPECT_EQ(fingerprint.size(), 14u) << fingerprint;  // 12 characters and two blanks
    EXPECT_NE(script->stdout_text().find(fingerprint), std::string::npos);
    bob->close_stdin();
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
        // The invite comes from the environment, as a careful user gives it.
        std::vector<std::string> args = c.args;
        std::string invite = args.at(1);
        args.erase(args.begin() + 1);
        int code = -1;
        auto process = run_cli(args, code, {{"MAELSTRAND_INVITE", invite}});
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

// ---- Resume across runs of the programs ----

// The payload of the first --json line of `type` that passes `wanted`; an empty object if none.
template <class Predicate>
json first_event(const std::string& output, const std::string& type, Predicate wanted) {
    for (const auto& line : lines_of(output)) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event["type"] == type && wanted(event["payload"]))
            return event["payload"];
    }
    return json::object();
}

// A transfer cut by killing the programs goes on in later runs from the partial file the
// receiver kept. The receiver keeps its files off the direct path and reaches the relay through
// a proxy that answers its fetches of the
// later chunks with errors while `hold` is on, so a first run stops at a known chunk however
// fast the machine is; the relay's access log tells which chunks travelled.
class CliResumeTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t CHUNKS = 12;    // of 1 MiB
    static constexpr std::int64_t HELD_FROM = 4;  // the first chunk a held receiver cannot fetch

    CliResumeTest() { fs::create_directories(out); }
    static std::string fresh_code() { return generate_pair_code().display(); }

    static test::FaultRule hold_rule(std::shared_ptr<std::atomic<bool>> hold) {
        return [hold](const test::Request& request) {
            const std::string marker = "/chunks/";
            const auto at = request.target.find(marker);
            if (!*hold || request.method != "GET" || at == std::string::npos)
                return test::Fault::none;
            return std::stoll(request.target.substr(at + marker.size())) >= HELD_FROM
                       ? test::Fault::error_500
                       : test::Fault::none;
        };
    }

    std::unique_ptr<ChildProcess> start_receiver(const std::string& code) {
        auto receiver =
            start_cli({"receive", code, "--relay", proxy.url(), "--dir", out.string(), "--count",
                       "1", "--json", "--timeout", "180", "--compat", "relay-only"});
        EXPECT_TRUE(receiver->wait_for_stdout("Waiting for peer", PAIRING_WAIT));
        return receiver;
    }
    std::unique_ptr<ChildProcess> start_sender(const std::string& code) {
        return start_cli(
            {"send", code, "--relay", relay.url(), "--timeout", "180", source.string()});
    }
    // The held receiver tries its first held chunk again: what it kept can no longer grow.
    static void wait_until_held(ChildProcess& receiver) {
        ASSERT_TRUE(receiver.wait_for_stdout(
            "Retrying download chunk " + std::to_string(HELD_FROM + 1) + "/", TRANSFER_WAIT))
            << receiver.stdout_text();
    }
    static std::string offered_id(const std::string& output) {
        return json_text(first_event(output, "file_offer", [](const json&) { return true; }), "id");
    }
    // The receiver's partial file of transfer `id`, in whole chunks; fails unless it holds some
    // but not all of what the held run could fetch.
    std::int64_t kept_chunks(const std::string& id) {
        const fs::path kept = _partial_path(out, source.filename().string(), id);
        if (!fs::exists(kept)) {
            ADD_FAILURE() << "no partial file " << kept;
            return 0;
        }
        const auto size = static_cast<std::int64_t>(fs::file_size(kept));
        EXPECT_EQ(size % test::MiB, 0) << size;
        EXPECT_GE(size / test::MiB, 1);
        EXPECT_LE(size / test::MiB, HELD_FROM);
        return size / test::MiB;
    }
    // The new transfer arrived whole, the partial file is gone, and the relay served exactly
    // the chunks from `from` on to the receiver.
    void expect_resumed(ChildProcess& receiver, const std::string& first, std::int64_t from) {
        json received = first_event(receiver.stdout_text(), "received",
                                    [](const json& payload) { return payload.contains("path"); });
        ASSERT_TRUE(received.contains("path")) << receiver.stdout_text();
        const std::string second = json_text(received, "id");
        EXPECT_NE(second, first);
        EXPECT_EQ(fs::path(json_text(received, "path")), out / source.filename());
        EXPECT_EQ(file_sha256(out / source.filename()), file_sha256(source));
        EXPECT_FALSE(fs::exists(_partial_path(out, source.filename().string(), first)));
        EXPECT_FALSE(fs::exists(_resume_meta_path(out, first)));

        std::vector<std::int64_t> fetched, missing;
        std::set<std::int64_t> uploaded;
        for (const auto& [method, index] : test::chunk_requests(relay, second)) {
            if (method == "GET")
                fetched.push_back(index);
            if (method == "POST") {
                EXPECT_TRUE(uploaded.insert(index).second) << "chunk " << index << " went twice";
            }
        }
        for (std::int64_t index = from; index < CHUNKS; ++index) {
            missing.push_back(index);
            EXPECT_TRUE(uploaded.count(index)) << index;
        }
        EXPECT_EQ(fetched, missing);
        const bool resumed =
            receiver.stdout_text().find("\"Resuming again.bin.\"") != std::string::npos;
        EXPECT_EQ(resumed, from > 0) << receiver.stdout_text();
    }

    test::RelayProcess relay;
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(true);
    test::FaultProxy proxy{relay.url(), hold_rule(hold)};
    test::TempDir dir;
    const fs::path source = dir / "again.bin";
    const fs::path out = dir / "out";
};

// Both programs killed without warning in the middle; new runs of both go on from the kept
// partial file. A source that changed under its name and size is received whole instead.
TEST_F(CliResumeTest, NewRunsOfBothProgramsGoOnFromThePartialFile) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed source" : "same source");
        fs::remove_all(out);
        fs::create_directories(out);
        test::make_file(source, CHUNKS * test::MiB, 31);
        *hold = true;
        std::string code = fresh_code();
        auto receiver = start_receiver(code);
        auto sender = start_sender(code);
        ASSERT_NO_FATAL_FAILURE(wait_until_held(*receiver));
        for (ChildProcess* killed : {sender.get(), receiver.get()}) {
            auto status = killed->stop(SIGKILL, EXIT_WAIT);
            ASSERT_TRUE(status && WIFSIGNALED(*status));
        }
        const std::string first = offered_id(receiver->stdout_text());
        ASSERT_FALSE(first.empty()) << receiver->stdout_text();
        const std::int64_t kept = kept_chunks(first);
        if (changed)
            test::make_file(source, CHUNKS * test::MiB, 32);

        *hold = false;
        code = fresh_code();
        receiver = start_receiver(code);
        sender = start_sender(code);
        EXPECT_EQ(exit_code(sender->wait(TRANSFER_WAIT)), 0)
            << sender->stdout_text() << sender->stderr_text();
        ASSERT_EQ(exit_code(receiver->wait(TRANSFER_WAIT)), 0)
            << receiver->stdout_text() << receiver->stderr_text();
        EXPECT_NE(sender->stdout_text().find("Send again.bin  Sent  100%"), std::string::npos)
            << sender->stdout_text();
        expect_resumed(*receiver, first, changed ? 0 : kept);
    }
}

// Only the sender is killed and started again with the same code: the waiting receiver takes
// the new client once the earlier one has been silent for three hello periods, and the
// transfer goes on from the partial file.
TEST_F(CliResumeTest, ARestartedSenderResumesIntoTheWaitingReceiver) {
    test::make_file(source, CHUNKS * test::MiB, 33);
    const std::string code = fresh_code();
    auto receiver = start_receiver(code);
    auto sender = start_sender(code);
    ASSERT_NO_FATAL_FAILURE(wait_until_held(*receiver));
    auto status = sender->stop(SIGKILL, EXIT_WAIT);
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    const std::string first = offered_id(receiver->stdout_text());
    ASSERT_FALSE(first.empty()) << receiver->stdout_text();
    const std::int64_t kept = kept_chunks(first);

    auto again = start_sender(code);
    ASSERT_TRUE(receiver->wait_for_stdout("The peer re-joined from a new client", 60s))
        << receiver->stdout_text() << again->stdout_text();
    *hold = false;
    EXPECT_EQ(exit_code(again->wait(TRANSFER_WAIT)), 0)
        << again->stdout_text() << again->stderr_text();
    ASSERT_EQ(exit_code(receiver->wait(TRANSFER_WAIT)), 0)
        << receiver->stdout_text() << receiver->stderr_text();
    EXPECT_NE(again->stdout_text().find("Send again.bin  Sent  100%"), std::string::npos)
        << again->stdout_text();
    expect_resumed(*receiver, first, kept);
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
