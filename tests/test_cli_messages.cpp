// What the command-line client says when something is off, through the real program: option
// and usage errors, and where it takes the invite from (a secret, so the command line is its
// last resort and earns a warning).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/invite_source.h"
#include "core/crypto.h"
#include "core/text_util.h"
#include "tests/support/account_process.h"
#include "tests/support/cli.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildStdin;

// Upper bound for every wait in these tests, on an exit or on a piece of output. The waits are for
// an event, not a fixed sleep, so a fast run doesn't pay for it.
constexpr auto EXIT_WAIT = 30s;
// Too short to be a pair code: the refusal shows that this text was the one taken.
constexpr const char* SHORT_CODE = "MD1-ABCDE";
// Compared for equality with a whole line of standard error, so a change of wording in the client
// has to be made here too.
constexpr const char* TOO_SHORT =
    "Pairing code is too short. Paste the full code that starts with MD1.";
// Looked for inside a terminal's output, which holds the prompt as well, so it is matched as a
// part and not as a whole line.
constexpr const char* UNREADABLE = "This invite could not be read.";

// GoogleTest builds a new fixture object for each test, so no test sees the files another one left
// in its directory.
class CliMessagesTest : public ::testing::Test {
  protected:
    test::TempDir dir;
};

TEST_F(CliMessagesTest, OptionAndUsageErrorsSayWhatIsWrongInPlainWords) {
    // Nothing ever opens this FIFO for writing. A client that opened it for reading in the usual
    // blocking way would hang until EXIT_WAIT, so the expected refusal has to come from looking at
    // the file's type.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;  // the start of standard error (or standard output for --version)
    };
    // Each text is matched as a prefix, so it may stop part-way: the case for "sned" pins the
    // suggestion and the first three commands, and a command added further down the list doesn't
    // break it.
    const std::vector<Case> cases = {
        {{"--version"}, 0, std::string("maelstrand ") + MAELSTRAND_APP_VERSION + "\n"},
        {{"sned"}, 2, "unknown command sned; did you mean send?\nCommands: code, invite, send, "},
        {{"recieve"}, 2, "unknown command recieve; did you mean receive?"},
        {{"frobnicate"}, 2, "unknown command frobnicate\nCommands: "},
        {{"receive", "--count", "0"}, 2, "--count: must be a whole number of at least 1, not 0"},
        {{"receive", "--count", "two"},
         2,
         "--count: must be a whole number of at least 1, not two"},
        {{"receive", "--timeout", "0"}, 2, "--timeout: must be a number of seconds above 0, not 0"},
        {{"chat", "--timeout", "-3"}, 2, "--timeout: must be a number of seconds above 0, not -3"},
        {{"send", "--invite-file", (dir / "invite").string()},
         2,
         "Nothing to send: name files or folders, or a text with --text."},
        {{"send", "--text", "hi", (dir / "a.txt").string()},
         2,
         "--text sends a text: name no files or folders with it."},
        {{"send", "/dev/stdin"},
         2,
         "/dev/stdin is not a regular file (standard input, a FIFO or a device): save what it "
         "holds to a file and send that."},
        {{"send", fifo.string()}, 2, fifo.string() + " is not a regular file"},
        {{"invite", "--api", "http://127.0.0.1:9"},
         2,
         "No account credential: put it in a file and give --account-key-file FILE, or set "
         "MAELSTRAND_ACCOUNT_KEY."},
    };
    for (const auto& c : cases) {
        int code = -1;
        // Standard input is /dev/null for these runs: a FIFO, as a pipe from a script would be,
        // is what makes /dev/stdin no regular file.
        auto process =
            test::start_cli(c.args, ChildStdin::pipe,
                            {{"MAELSTRAND_INVITE", SHORT_CODE}, {"MAELSTRAND_ACCOUNT_KEY", ""}});
        code = test::exit_code(process->wait(EXIT_WAIT));
        // Names the command and its first argument in a failure, such as "receive --count"; the
        // size check covers cases like "sned" that have no second word.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // The environment holds a code that is too short, which the next test shows ends in exit
        // 3. Expecting 2 here therefore also pins that usage errors are reported before the invite
        // is judged.
        EXPECT_EQ(code, c.code);
        const std::string& shown = c.code == 0 ? process->stdout_text() : process->stderr_text();
        EXPECT_TRUE(shown.starts_with(c.text)) << shown;
    }
}

TEST_F(CliMessagesTest, TheInviteComesFromAFileStandardInputTheEnvironmentOrAPrompt) {
    // The code is written with spaces before it and a newline after it, yet must give the same
    // message as the bare argument. The braces around the streams end them, and so flush the
    // files, before any client starts.
    const fs::path invite_file = dir / "invite.txt";
    { std::ofstream(invite_file) << "  " << SHORT_CODE << "\n"; }
    { std::ofstream(dir / "empty.txt"); }
    const std::string missing = (dir / "missing.txt").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::string error;  // the last line of standard error
        bool warned;        // whether the argument warning came first
    };
    // A second kind of bad invite, refused as unreadable instead of too short. Both refusals exit
    // with 3, so only the message tells which source won when a case sets two.
    const std::map<std::string, std::string> unreadable_env = {{"MAELSTRAND_INVITE", "QMD1-%%%"}};
    // Exit 3 means an invite was taken and then refused; exit 2 means the client never settled on
    // one. With both a file and an argument the conflict is reported alone, without the argument
    // warning.
    const std::vector<Case> cases = {
        {"argument", {SHORT_CODE}, {}, 3, TOO_SHORT, true},
        {"argument before the environment", {SHORT_CODE}, unreadable_env, 3, TOO_SHORT, true},
        {"environment", {}, {{"MAELSTRAND_INVITE", SHORT_CODE}}, 3, TOO_SHORT, false},
        {"file before the environment",
         {"--invite-file", invite_file.string()},
         unreadable_env,
         3,
         TOO_SHORT,
         false},
        {"unreadable file",
         {"--invite-file", missing},
         {},
         2,
         "Could not read the invite file " + missing + ".",
         false},
        {"empty file",
         {"--invite-file", (dir / "empty.txt").string()},
         {},
         2,
         "The invite file " + (dir / "empty.txt").string() + " is empty.",
         false},
        {"file and argument",
         {SHORT_CODE, "--invite-file", invite_file.string()},
         {},
         2,
         "Give the invite either as an argument or with --invite-file, not both.",
         false},
        {"none, and no terminal to ask on",
         {},
         {},
         2,
         "No invite given. Paste it when asked (on a terminal), or give it with --invite-file "
         "FILE (- for standard input) or MAELSTRAND_INVITE.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"receive", "--dir", dir.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int code = -1;
        auto process = test::run_cli(args, code, c.env);
        EXPECT_EQ(code, c.code);
        auto lines = test::lines_of(process->stderr_text());
        // Stops here on empty output, because front() and back() of an empty vector are undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.error);
        // Comparing two booleans checks both directions: the warning must be there for an argument
        // and must not lead the output for any other source. In a warned case the error is the
        // last line, so at least two lines are needed.
        EXPECT_EQ(lines.front() == cli::INVITE_ARGUMENT_WARNING, c.warned) << lines.front();
    }

    // "-": the first line of standard input, and nothing more of it.
    auto piped = test::start_cli({"receive", "--invite-file", "-"}, ChildStdin::pipe);
    ASSERT_TRUE(piped->write_stdin(std::string(SHORT_CODE) + "\nnext line\n"));
    EXPECT_EQ(test::exit_code(piped->wait(EXIT_WAIT)), 3);
    // The whole of standard error is compared, so a warning printed along with the refusal would
    // fail too.
    EXPECT_EQ(trim_text(piped->stderr_text()), TOO_SHORT);

    // On a terminal without any other source it asks.
    test::PtyProcess asked({"receive", "--dir", dir.path().string()}, {}, 80);
    // Input is typed only once the prompt has shown, which proves that the client asked before it
    // got an answer.
    ASSERT_TRUE(asked.wait_for_output("Paste the invite or pair code", EXIT_WAIT))
        << asked.output();
    ASSERT_TRUE(asked.write_input("QMD1-%%%\n"));
    EXPECT_EQ(test::exit_code(asked.wait(EXIT_WAIT)), 3);
    EXPECT_NE(asked.output().find(UNREADABLE), std::string::npos) << asked.output();

    // send: a first word that is no invite is a file, and the invite comes from elsewhere.
    int code = -1;
    auto send = test::run_cli({"send", (dir / "missing.bin").string()}, code,
                              {{"MAELSTRAND_INVITE", SHORT_CODE}});
    // The short code in the environment would give exit 3, so 2 shows that the missing file is
    // reported first.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(trim_text(send->stderr_text()),
              "Could not find that file: " + (dir / "missing.bin").string());
}

TEST_F(CliMessagesTest, RelayRefusalsAndMismatchedCodesAreExplained) {
    // A relay that admits invited sessions only, and a bare pair code.
    test::AccountProcess account;
    // Needs the account's secret file, so the account is declared first; being destroyed in
    // reverse order, the relay also goes before it.
    test::RelayProcess relay({"--token-secret-file", account.token_secret_file().string()});
    int code = -1;
    auto refused = test::run_cli({"receive", "--relay", relay.url(), "--dir", dir.path().string()},
                                 code, {{"MAELSTRAND_INVITE", generate_pair_code().display()}});
    // A freshly generated code is well formed, so this refusal comes from the relay and has its
    // own exit code, apart from 2 and 3 above.
    EXPECT_EQ(code, 4);
    EXPECT_TRUE(refused->stderr_text().starts_with(
        "This relay admits only invited sessions: a bare pair code is not enough. Create an "
        "invite with `maelstrand invite` and use it on both sides, or give the relay's access key "
        "with --relay-key-file FILE or MAELSTRAND_RELAY_KEY. (The relay said: Relay error 401"))
        << refused->stderr_text();

    // The same session, different secrets: each side hears, once, that the codes differ.
    test::RelayProcess open_relay;
    PairCode ours = generate_pair_code();
    PairCode theirs = generate_pair_code();
    // With a shared session id both clients meet in one session on the relay, while the rest of
    // their codes still differs.
    theirs.session_id = ours.session_id;
    auto first = test::start_cli(
        {"receive", "--relay", open_relay.url(), "--dir", dir.path().string(), "--timeout", "60"},
        ChildStdin::null, {{"MAELSTRAND_INVITE", ours.display()}});
    // Makes sure the first client is already waiting when the second one starts.
    ASSERT_TRUE(first->wait_for_stdout("Waiting for peer", EXIT_WAIT));
    auto second = test::start_cli(
        {"receive", "--relay", open_relay.url(), "--dir", dir.path().string(), "--timeout", "60"},
        ChildStdin::null, {{"MAELSTRAND_INVITE", theirs.display()}});
    const std::string hint = "the pair codes (or invites) on the two sides probably differ";
    EXPECT_TRUE(first->wait_for_stdout(hint, EXIT_WAIT)) << first->stdout_text();
    EXPECT_TRUE(second->wait_for_stdout(hint, EXIT_WAIT)) << second->stdout_text();
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        // Each search starts one past the last match: a hit at 10 continues from 11. Without that
        // step the same hit would be found forever.
        for (std::size_t at = 0; (at = text.find(hint, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Counted only after both sides were given time to show the hint, so a repeat printed by then
    // is caught.
    EXPECT_EQ(count(first->stdout_text()), 1u);
    EXPECT_EQ(first->stdout_text().find("Securely paired"), std::string::npos);
}

}  // namespace
}  // namespace maelstrand
