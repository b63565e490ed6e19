// The update flow against the real account service, with a stand-in client as the release:
// the check, the download with its hash rules, the self-test of what was downloaded, and the
// hand-over script replacing a running client (or restoring it when anything fails).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "client_gui/update/hand_over.h"
#include "client_gui/update/update_download.h"
#include "core/crypto_backend.h"
#include "core/text_util.h"
#include "core/version.h"
#include "tests/support/account_process.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

using namespace maelstrand;
using namespace maelstrand::update;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string NEW_VERSION = "0.4.0";

// A release of the stand-in client: its build with a tag that names it and sets the exit
// status of its self-test ("hang" for one that never ends).
std::string standin(const std::string& name, const std::string& self_test = "0") {
    // The tag goes after the end of the executable image, where the loader ignores it. Every
    // release therefore runs the same code, yet a different name or self-test status gives
    // different bytes and so a different SHA-256, which lets a test tell by hash which client sits
    // at a path.
    return test::read_whole_file(MAELSTRAND_UPDATE_STANDIN) + "\nSTANDIN " + name + " " +
           self_test + "\n";
}

// Creates missing parent folders and replaces an existing file. The stream is closed on return, so
// a caller can start the program at once; Linux refuses to execute a file that is still open for
// writing.
void write_program(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Small writes stay in the stream's buffer, and the destructor would swallow a failure to
    // write them. Flushing here turns a full disk into an exception instead of a truncated
    // program.
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
    // This replaces the mode rather than adding to it, so the result is 0755 whatever the umask
    // was.
    fs::permissions(path, fs::perms(0755));
}

// Gives the expected hash from the bytes in memory, in lower case, for comparison with the hash of
// a file on disk.
std::string sha256_hex(const std::string& bytes) {
    return hex_lower(sha256(to_bytes(bytes)));
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permission bits, so
// comparing with 0755 also fails if one of those is set.
fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

// Whether the folder was created is left open; only a file in it counts. The error_code overloads
// keep a missing folder from throwing.
bool folder_is_empty_or_missing(const fs::path& folder) {
    std::error_code ec;
    return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

// Members are initialised in the order they are declared and destroyed in reverse, and that order
// matters: the folder comes first, then the variables that point into it, then what depends on
// them. GoogleTest builds a new fixture for each test, so no test sees another's releases or log.
class UpdateFlow : public ::testing::Test {
  protected:
    test::TempDir home_;
    test::ScopedEnv data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    fs::path log_ = home_ / "standin.log";
    test::ScopedEnv log_env_{"MAELSTRAND_STANDIN_LOG", log_.string()};
    fs::path app_ = home_ / "app" / "maelstrand-transfer";
    // Computed from XDG_DATA_HOME, so it must stay below data_; moved above it, the path would
    // point into the data folder of the user who runs the tests.
    fs::path updates_ = updates_folder(UpdatePlatform::linux_desktop);
    test::AccountProcess service_;

    // Lays a release out as platform/version/client, with installer.deb beside it when one is
    // given. Tests call this while the service is already constructed, so a later check has to
    // find the new folder by itself.
    fs::path publish(const std::string& version, const std::string& client,
                     const std::optional<std::string>& installer = std::nullopt) {
        auto folder = service_.releases_dir() / std::string(APP_PLATFORM) / version;
        write_program(folder / "client", client);
        if (installer)
            write_program(folder / "installer.deb", *installer);
        return folder;
    }

    // With packaged set, a downloaded client must also pass its self-test; without it the hash
    // alone decides.
    DownloadSettings settings(bool packaged = true) const {
        return {service_.url(), packaged, UpdatePlatform::linux_desktop, SELF_TEST_LIMIT};
    }

    // A fatal ASSERT needs a function that returns void, so a failed check is only recorded here
    // and the payload is returned all the same.
    json offered_manifest() {
        auto checked = update_check_event(service_.url());
        EXPECT_EQ(checked.type, "update_checked") << checked.payload.dump();
        return checked.payload;
    }

    // A log that does not exist yet reads as empty, so tests may delete the file freely and still
    // search the text.
    std::string log_text() const {
        std::error_code ec;
        return fs::exists(log_, ec) ? test::read_whole_file(log_) : std::string();
    }

    // Waits (bounded) for a line of the stand-ins' log that holds `needle`.
    bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
        // The steady clock keeps the limit right when the system time is changed. The log is
        // searched before the deadline is tested, so even a timeout of zero gets one look.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (log_text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // The stand-in as the client that is running while the update arrives; it exits when its
    // standard input is closed.
    std::unique_ptr<test::ChildProcess> start_running_client(const std::string& bytes) {
        // Installs the bytes at app_ and returns once the log shows that the process is up. Any
        // older "running " line would satisfy that wait at once, so a test that calls this
        // repeatedly must delete the log first.
        write_program(app_, bytes);
        auto running = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{app_.string(), "--wait"}, std::map<std::string, std::string>{},
            test::ChildStdin::pipe);
        EXPECT_TRUE(wait_for_log("running "));
        return running;
    }
};

// Gives -1 when there is no status or the process was ended by a signal. Real exit statuses lie
// between 0 and 255, so -1 cannot be mistaken for an expected one.
int exit_code(std::optional<int> status) {
    if (!status || !WIFEXITED(*status))
        return -1;
    return WEXITSTATUS(*status);
}

}  // namespace

TEST_F(UpdateFlow, OfferedUpdateIsDownloadedCheckedAndReplacesTheRunningClient) {
    const auto old_client = standin("old");
    const auto new_client = standin("new");
    // Two releases are published so that the check has to choose; the button text below proves
    // that it offered 0.4.0 and not 0.3.9.
    publish("0.3.9", standin("older"));
    publish(NEW_VERSION, new_client);
    auto running = start_running_client(old_client);

    UpdateState state;
    state.checked(offered_manifest());
    ASSERT_EQ(state.button().text, "Update " + NEW_VERSION);
    ASSERT_TRUE(state.start_download());

    auto done = update_download_event(*state.update_info(), settings());
    ASSERT_EQ(done.type, "update_downloaded") << done.payload.dump();
    const auto saved = updates_ / ("MaelstrandClient-" + NEW_VERSION);
    EXPECT_EQ(done.payload,
              (json{{"path", saved.string()}, {"version", NEW_VERSION}, {"kind", "client"}}));
    EXPECT_EQ(test::file_sha256(saved), sha256_hex(new_client));
    EXPECT_NE(log_text().find("self-test new"), std::string::npos)
        << "a packaged run self-tests what it downloaded";

    state.handing_over();
    // The script is tied to the process id of the running client and waits up to 30 seconds for it
    // to exit.
    test::OwnedChild script(
        launch_self_update(saved, app_, running->pid(), {std::chrono::seconds(30), 10s}));
    EXPECT_TRUE(fs::exists(hand_over_script_path(saved)));
    // This does not race with the script: the client's standard input is still open, so it cannot
    // have exited and the script must still be waiting.
    EXPECT_EQ(test::file_sha256(app_), sha256_hex(old_client))
        << "nothing changes while the client runs";

    running->close_stdin();
    // Waiting also reaps the child. Until then an exited process remains as a zombie that keeps
    // its process id, and a script looking for that id could still find it.
    ASSERT_EQ(exit_code(running->wait(10s)), 0);
    EXPECT_EQ(exit_code(script.wait(30s)), 0);
    // The new client runs on its own after the script ends, so its log line may come later than
    // the script's exit status and has to be polled for.
    EXPECT_TRUE(wait_for_log("started new"));
    EXPECT_EQ(test::file_sha256(app_), sha256_hex(new_client));
    EXPECT_EQ(mode_of(app_), fs::perms(0755));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(app_.string() + ".bak"));
    EXPECT_FALSE(fs::exists(app_.string() + ".new"));
    EXPECT_FALSE(fs::exists(hand_over_script_path(saved)));
    // A line with "started old" would mean that the script had gone through its restore path.
    EXPECT_EQ(log_text().find("started old"), std::string::npos);
}

TEST_F(UpdateFlow, ReleaseThatFailsItsSelfTestIsRefusedInAPackagedRunOnly) {
    const auto broken = standin("broken", "1");
    publish(NEW_VERSION, broken);
    auto manifest = offered_manifest();

    // The bytes match the hash in the manifest, so the refusal comes from the self-test, which
    // exits with status 1.
    auto refused = update_download_event(manifest, settings(true));
    EXPECT_EQ(refused.type, "update_failed");
    EXPECT_EQ(refused.payload, (json{{"text", "Downloaded update failed its startup self-test."}}));
    const auto saved = updates_ / ("MaelstrandClient-" + NEW_VERSION);
    EXPECT_EQ(test::file_sha256(saved), sha256_hex(broken)) << "the saved file stays";
    EXPECT_FALSE(fs::exists(hand_over_script_path(saved)));

    // The refused run has already logged a self-test. Without a fresh log the check below would
    // find that line and fail.
    fs::remove(log_);
    auto development = update_download_event(manifest, settings(false));
    EXPECT_EQ(development.type, "update_downloaded") << development.payload.dump();
    EXPECT_EQ(log_text().find("self-test"), std::string::npos)
        << "a development run self-tests nothing";
}

TEST_F(UpdateFlow, HashRulesDecideWhatIsWritten) {
    const auto client = standin("new");
    const auto package = std::string("!<arch>\ndebian-binary   stand-in package\n");
    publish(NEW_VERSION, client, package);
    const auto published = offered_manifest();
    ASSERT_TRUE(published.contains("installer_download_url")) << published.dump();
    // An installer address in the manifest takes precedence, so it is removed to make the download
    // choose the client.
    auto client_only = published;
    client_only.erase("installer_download_url");

    struct Case {
        const char* what;
        json manifest;
        std::string failure;  // empty: downloaded
        std::string saved_name;
    };
    // Takes the manifest by value, so the shared base stays as it is for the other cases. A null
    // value erases the key instead of storing null.
    auto with = [](json manifest, const char* key, json value) {
        if (value.is_null())
            manifest.erase(key);
        else
            manifest[key] = std::move(value);
        return manifest;
    };
    const std::string mismatch = "Downloaded update did not match the published hash.";
    // The wrong hashes are real hashes of the other file: well formed, so only the comparison with
    // the downloaded bytes can reject them. The upper-case entry shows that the comparison ignores
    // case.
    const Case cases[] = {
        {"client hash in upper case", with(client_only, "sha256", ascii_upper(sha256_hex(client))),
         "", "MaelstrandClient-" + NEW_VERSION},
        {"installer, not self-tested", published, "", "MaelstrandSetup-" + NEW_VERSION + ".deb"},
        {"client without sha256", with(client_only, "sha256", nullptr),
         "The update publishes no SHA-256 for its client, so it was not downloaded.", ""},
        {"installer without installer_sha256 but with sha256",
         with(published, "installer_sha256", nullptr),
         "The update publishes no SHA-256 for its installer, so it was not downloaded.", ""},
        {"client hash of other bytes", with(client_only, "sha256", sha256_hex(package)), mismatch,
         ""},
        {"installer hash of other bytes", with(published, "installer_sha256", sha256_hex(client)),
         mismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the folder, because a file saved by the case before would break
        // both the count of one and the check for emptiness.
        fs::remove_all(updates_);
        fs::remove(log_);
        auto event = update_download_event(c.manifest, settings());
        if (c.failure.empty()) {
            ASSERT_EQ(event.type, "update_downloaded") << event.payload.dump();
            EXPECT_EQ(event.payload["path"], (updates_ / c.saved_name).string());
            EXPECT_EQ(fs::path(event.payload["path"].get<std::string>()).filename(), c.saved_name);
            // Exactly one entry means that no partial or temporary file was left beside the saved
            // one.
            EXPECT_EQ(std::distance(fs::directory_iterator(updates_), fs::directory_iterator()), 1);
        } else {
            EXPECT_EQ(event.type, "update_failed");
            EXPECT_EQ(event.payload, (json{{"text", c.failure}}));
            EXPECT_TRUE(folder_is_empty_or_missing(updates_)) << "nothing is written";
        }
    }
    EXPECT_EQ(log_text().find("self-test"), std::string::npos) << "installers are not run";
}

TEST_F(UpdateFlow, ManifestWithoutHashIsRefusedBeforeAnyDownload) {
    publish(NEW_VERSION, standin("new"));
    auto manifest = offered_manifest();
    manifest.erase("sha256");
    EXPECT_EQ(update_download_event(manifest, settings()).type, "update_failed");
    // The check's own request is logged; a download would be logged the same way.
    ASSERT_TRUE(service_.process().stop(SIGTERM));
    // Finding the check's request first shows that requests really reach this text; otherwise the
    // missing "/download" below would prove nothing.
    EXPECT_NE(service_.process().stderr_text().find("/v1/updates/"), std::string::npos);
    EXPECT_EQ(service_.process().stderr_text().find("/download"), std::string::npos);
}

TEST_F(UpdateFlow, CheckReportsUpToDateAndFailures) {
    UpdateState state;
    state.checked(offered_manifest());
    EXPECT_EQ(state.button().text, "Up to date") << "nothing published";

    publish(std::string(APP_VERSION), standin("same"));
    state.checked(offered_manifest());
    EXPECT_EQ(state.button().text, "Up to date") << "the running version is not newer";

    // With the service stopped the check reports its own event type, and the text shown to the
    // user names the address that was tried.
    ASSERT_TRUE(service_.process().stop(SIGTERM));
    auto failed = update_check_event(service_.url());
    EXPECT_EQ(failed.type, "update_check_failed");
    EXPECT_NE(failed.payload.value("text", "").find(service_.url()), std::string::npos)
        << failed.payload.dump();
}

TEST_F(UpdateFlow, SelfTestThatCannotRunOrHangsFails) {
    auto hung = home_ / "hung";
    write_program(hung, standin("hung", "hang"));
    try {
        // The limit also appears in the message in seconds: 300 ms becomes 0.3.
        verify_update_executable(hung, 300ms);
        ADD_FAILURE() << "a hanging self-test passed";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(),
                     "Downloaded update could not start: it did not finish within 0.3 seconds");
    }
    auto line = log_text();
    // Takes what follows the last blank as the process id; stoi stops at the line end, so a line
    // ending in " 4711" gives 4711.
    auto pid = std::stoi(line.substr(line.rfind(' ') + 1));
    // Signal 0 sends nothing and only asks whether the process exists. A killed but unreaped child
    // would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1) << "the hung self-test was ended";
    EXPECT_EQ(errno, ESRCH);

    struct Case {
        const char* what;
        std::string bytes;
        fs::perms mode;
        std::string failure;
    };
    // A mode of none marks the case for which no file is written. The other texts are the system's
    // own messages for a failed start; a file without any execute bit is refused even to root.
    const Case cases[] = {
        {"not runnable", standin("x"), fs::perms(0600),
         "Downloaded update could not start: Permission denied"},
        {"not a program", "garbage bytes", fs::perms(0700),
         "Downloaded update could not start: Exec format error"},
        {"missing", "", fs::perms::none,
         "Downloaded update could not start: No such file or directory"},
        {"passes", standin("fine"), fs::perms(0700), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = home_ / c.what;
        if (c.mode != fs::perms::none) {
            // The temporary stream closes at the end of this statement, before the file is
            // executed.
            std::ofstream(path, std::ios::binary) << c.bytes;
            fs::permissions(path, c.mode);
        }
        try {
            verify_update_executable(path);
            // Reached only when nothing was thrown. A case that should have failed then compares
            // its expected text with "" and is reported.
            EXPECT_EQ(c.failure, "");
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), c.failure);
        }
    }
}

TEST_F(UpdateFlow, HandOverScriptRestoresTheOldClientOnEveryFault) {
    struct Case {
        const char* what;
        std::string update_self_test;  // "" : no update file at all, so the copy fails
        bool client_exits;
        int exit_code;
        const char* started;  // the client the script starts, "" for none
    };
    // The exit status tells the outcomes apart: 0 for replaced, 1 for restored with the old client
    // started again, 2 for given up because the client kept running, in which case nothing is
    // started.
    const Case cases[] = {
        {"success", "0", true, 0, "new"},          {"copy fails", "", true, 1, "old"},
        {"self-test fails", "1", true, 1, "old"},  {"self-test hangs", "hang", true, 1, "old"},
        {"client never exits", "0", false, 2, ""},
    };
    const auto old_client = standin("old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_);
        // A folder of its own (with a blank in its name) per case: a client started by the
        // case before may still be running from its executable.
        app_ = home_ / c.what / "maelstrand-transfer";
        auto running = start_running_client(old_client);
        auto update = home_ / c.what / "MaelstrandClient-0.4.0";
        if (!c.update_self_test.empty())
            write_program(update, standin("new", c.update_self_test));
        auto script = home_ / c.what / "hand-over.sh";
        // The wait for the client is cut to 1 second where it never exits, so that case ends
        // quickly; elsewhere 30 seconds leave ample time. The second limit ends the hanging
        // self-test.
        std::ofstream(script) << posix_client_script(
            update, app_, running->pid(),
            {c.client_exits ? std::chrono::seconds(30) : std::chrono::seconds(1), 1s});

        test::ChildProcess run({"/bin/sh", script.string()});
        if (c.client_exits) {
            running->close_stdin();
            ASSERT_EQ(exit_code(running->wait(10s)), 0);
        }
        EXPECT_EQ(exit_code(run.wait(30s)), c.exit_code) << run.stderr_text();
        EXPECT_FALSE(fs::exists(script)) << "the script deletes itself";
        EXPECT_FALSE(fs::exists(app_.string() + ".new"));

        bool replaced = std::string(c.started) == "new";
        // Only the success case ends with the new client, and its tag carries the default status
        // "0", so standin("new") yields the same bytes as the update file.
        EXPECT_EQ(test::file_sha256(app_), sha256_hex(replaced ? standin("new") : old_client));
        EXPECT_EQ(mode_of(app_), fs::perms(0755));
        // When the copy fails there was no update file to begin with, so none is expected
        // afterwards: not replaced is true, but the empty self-test makes the whole condition
        // false.
        EXPECT_EQ(fs::exists(update), !replaced && !c.update_self_test.empty())
            << "a failed update stays for another try";
        // Success removes the backup, and a client that never exits means that none was made. It
        // remains in the three cases that restore.
        EXPECT_EQ(fs::exists(app_.string() + ".bak"), !replaced && c.client_exits)
            << "the backup stays after a restore";
        if (*c.started) {
            EXPECT_TRUE(wait_for_log(std::string("started ") + c.started));
        } else {
            EXPECT_EQ(log_text().find("started"), std::string::npos);
        }
    }
}

TEST_F(UpdateFlow, InstallerIsHandedToTheDesktopsPackageInstaller) {
    auto bin = home_ / "bin";
    write_program(bin / "gdebi-gtk", standin("package-installer"));
    const char* path = std::getenv("PATH");
    test::ScopedEnv search("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    auto package = updates_ / "MaelstrandSetup-0.4.0.deb";
    fs::create_directories(updates_);
    std::ofstream(package) << "package";
    EXPECT_EQ(linux_installer_command(package),
              (std::vector<std::string>{(bin / "gdebi-gtk").string(), package.string()}));

    auto running = start_running_client(standin("old"));
    test::OwnedChild script(launch_installer_update(package, running->pid(), {30s, 10s}));
    running->close_stdin();
    ASSERT_EQ(exit_code(running->wait(10s)), 0);
    EXPECT_EQ(exit_code(script.wait(30s)), 0);
    // The log line holds the program's name and its argument, which proves that the package path
    // was passed on intact.
    EXPECT_TRUE(wait_for_log("started package-installer " + package.string()));
    EXPECT_TRUE(fs::exists(package)) << "the package stays in the updates folder";
    EXPECT_FALSE(fs::exists(hand_over_script_path(package)));
}

TEST_F(UpdateFlow, MissingFilesFailBeforeAnyScriptIsWritten) {
    auto gone = home_ / "gone";
    struct Case {
        const char* what;
        std::function<void()> launch;
    };
    // The update file in the first case is missing as well, yet the error must name the running
    // executable. Process id 1 is only a filler, since both calls throw before a script could wait
    // for it.
    const Case cases[] = {
        {"running executable", [&] { launch_self_update(home_ / "update", gone, 1); }},
        {"installer", [&] { launch_installer_update(gone, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.launch();
            ADD_FAILURE() << "launched without the file";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), gone.string());
        }
    }
    // The whole temporary home must still be empty, so not even the updates folder may have been
    // created.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 0)
        << "no script was written";
}
