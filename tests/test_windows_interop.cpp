// The Windows client meets the Linux client: `maelstrand.exe` under Wine and the Linux
// `maelstrand` pair through the real Linux relay on loopback, chat, and move files both ways,
// once on the direct path and once through the relay. Wire compatibility between the two builds
// (their crypto backends, HTTP layers and sockets) is what this shows.
//
// Runs when MAELSTRAND_WINDOWS_CLI names the Windows program and MAELSTRAND_WINE the Wine
// loader (make test-windows sets both, with a Wine prefix of its own); skipped otherwise.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "core/crypto.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ChildStdin;
using test::file_sha256;

// Wine starts a program in about a second, but the first start in a prefix takes longer.
constexpr auto PAIRING_WAIT = 90s;
constexpr auto TRANSFER_WAIT = 120s;
constexpr auto EXIT_WAIT = 30s;

int exit_code(const std::optional<int>& status) {
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

class WindowsInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* cli = std::getenv("MAELSTRAND_WINDOWS_CLI");
        const char* wine = std::getenv("MAELSTRAND_WINE");
        if (!cli || !*cli || !wine || !*wine)
            GTEST_SKIP() << "MAELSTRAND_WINDOWS_CLI and MAELSTRAND_WINE name no Windows client";
        windows_cli_ = cli;
        wine_ = wine;
        relay_ = std::make_unique<test::RelayProcess>();
        fs::create_directories(dir_ / "linux");
        fs::create_directories(dir_ / "windows");
    }

    std::unique_ptr<ChildProcess> start_linux(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {MAELSTRAND_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                              ChildStdin::pipe);
    }

    // Wine maps the Linux file system to a drive of its own, so the Windows client takes the
    // same absolute paths.
    std::unique_ptr<ChildProcess> start_windows(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {wine_, windows_cli_};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                              ChildStdin::pipe);
    }

    std::vector<std::string> chat_args(const std::string& code, const std::string& name,
                                       const std::string& folder,
                                       const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"chat",   code, "--relay", relay_->url(),
                                         "--name", name, "--dir",   (dir_ / folder).string(),
                                         "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A chat between the two clients: lines both ways, then one file each way.
    void chat_and_swap_files(const std::vector<std::string>& extra, bool direct) {
        const std::string code = generate_pair_code().display();
        auto windows = start_windows(chat_args(code, "Wendy", "windows", extra));
        ASSERT_TRUE(windows->wait_for_stdout("Waiting for peer", PAIRING_WAIT))
            << windows->stdout_text() << windows->stderr_text();
        auto linux = start_linux(chat_args(code, "Linus", "linux", extra));
        ASSERT_TRUE(linux->wait_for_stdout("Peer identified as", PAIRING_WAIT))
            << linux->stdout_text();
        ASSERT_TRUE(windows->wait_for_stdout("Peer identified as", PAIRING_WAIT))
            << windows->stdout_text() << windows->stderr_text();

        ASSERT_TRUE(linux->write_stdin("hello from Linux ✓\n"));
        ASSERT_TRUE(windows->write_stdin("hello from Windows ✓\n"));
        EXPECT_TRUE(windows->wait_for_stdout("] Linus: hello from Linux ✓", PAIRING_WAIT))
            << windows->stdout_text();
        EXPECT_TRUE(linux->wait_for_stdout("] Wendy: hello from Windows ✓", PAIRING_WAIT))
            << linux->stdout_text();

        // Several chunks one way, a small file the other.
        const fs::path from_linux = dir_ / "linux" / "from-linux.bin";
        const fs::path from_windows = dir_ / "windows" / "from-windows.bin";
        test::make_file(from_linux, 3 * test::MiB + 4321, 11);
        test::make_file(from_windows, 70000, 12);
        ASSERT_TRUE(linux->write_stdin("/send " + from_linux.string() + "\n"));
        ASSERT_TRUE(windows->write_stdin("/send " + from_windows.string() + "\n"));
        ASSERT_TRUE(windows->wait_for_stdout("Received from-linux.bin -> ", TRANSFER_WAIT))
            << windows->stdout_text() << windows->stderr_text();
        ASSERT_TRUE(linux->wait_for_stdout("Received from-windows.bin -> ", TRANSFER_WAIT))
            << linux->stdout_text() << linux->stderr_text();
        EXPECT_EQ(file_sha256(dir_ / "windows" / "from-linux.bin"), file_sha256(from_linux));
        EXPECT_EQ(file_sha256(dir_ / "linux" / "from-windows.bin"), file_sha256(from_windows));
        // Both senders say which way their file went: streamed on the direct connection, or
        // encrypted piece by piece for the relay.
        for (auto* side : {linux.get(), windows.get()}) {
            const std::string text = side->stdout_text();
            EXPECT_EQ(text.find("Direct transfer unavailable"), std::string::npos) << text;
            EXPECT_NE(text.find(direct ? "  Streaming  " : "  Encrypting  "), std::string::npos)
                << text;
        }

        // Each side ends on its own: the Windows one at the end of its input.
        windows->close_stdin();
        EXPECT_EQ(exit_code(windows->wait(EXIT_WAIT)), 0) << windows->stderr_text();
        ASSERT_TRUE(linux->write_stdin("/quit\n"));
        EXPECT_EQ(exit_code(linux->wait(EXIT_WAIT)), 0) << linux->stderr_text();
    }

    std::string windows_cli_;
    std::string wine_;
    std::unique_ptr<test::RelayProcess> relay_;
    test::TempDir dir_;
};

TEST_F(WindowsInterop, ChatAndFilesOnTheDirectPath) {
    chat_and_swap_files({}, /*direct=*/true);
}

// Clients that announce no newer capability send every file through the relay.
TEST_F(WindowsInterop, ChatAndFilesThroughTheRelay) {
    chat_and_swap_files({"--compat", "legacy"}, /*direct=*/false);
}

}  // namespace
}  // namespace maelstrand
