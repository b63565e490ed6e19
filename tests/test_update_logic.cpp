// The update flow's rules that need no service: file names, what a manifest offers, the button
// through every step, and the text of the Windows hand-over scripts.
#include <gtest/gtest.h>

#include <fstream>

#include "client_gui/update/hand_over.h"
#include "client_gui/update/update_files.h"
#include "client_gui/update/update_state.h"
#include "core/version.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"

using namespace maelstrand;
using namespace maelstrand::update;
namespace fs = std::filesystem;

// Feeds fixed input to the small functions behind an update and compares the results with tables
// of expected values. It follows the order of an update: naming the saved file, choosing from the
// manifest what to fetch, moving the button's state along, and writing the script that swaps the
// files. The platform is passed as an argument, so Windows names can be checked on Linux as well.
// The Windows scripts are compared as text and not run. Where a function reads the environment or
// the disk, a scoped variable or a temporary folder supplies the input.
TEST(UpdateFiles, VersionIsCleanedCharacterByCharacterForTheFileName) {
    struct Case {
        std::string version, file_part;
    };
    // Letters, digits, ".", "-" and "_" stay, and each other character becomes one "_". Separators
    // go too, so "../../etc/passwd" becomes the single name ".._.._etc_passwd" and cannot leave
    // the folder. Some literals are split because a hex escape swallows every hex digit after it:
    // "\xa0" followed directly by 2 would be read as one number.
    const Case cases[] = {
        {"0.4.0", "0.4.0"},
        {"1.2/3 beta", "1.2_3_beta"},
        {"v1.0-rc_1", "v1.0-rc_1"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"C:\\x", "C__x"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // letters of other scripts stay
        {"\xd9\xa1\xd9\xa2", "\xd9\xa1\xd9\xa2"},    // as do their digits
        {"\xe7\x89\x88\xe6\x9c\xac"
         "2",
         "\xe7\x89\x88\xe6\x9c\xac"
         "2"},
        {"1\xf0\x9f\x98\x80", "1_"},  // one "_" per character
        {"1\xc2\xa0"
         "2",
         "1_2"},  // no-break space
        {"1\xff"
         "2",
         "1_2"},  // a byte that is no UTF-8
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_version_for_file(c.version), c.file_part) << c.version;
}

TEST(UpdateFiles, SavedNamesAndFoldersFollowThePlatform) {
    // A fixed home makes the fallback folders below predictable on any machine.
    test::ScopedEnv home("HOME", "/home/ann");
    {
        test::ScopedEnv data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(update_download_path("1.2/3 beta", UpdatePlatform::linux_desktop),
                  "/data/MaelstrandTransfer/updates/MaelstrandClient-1.2_3_beta");
        EXPECT_EQ(installer_download_path("0.4.0", UpdatePlatform::linux_desktop),
                  "/data/MaelstrandTransfer/updates/MaelstrandSetup-0.4.0.deb");
    }
    // An unset variable and a relative path are treated alike: the XDG rules call for absolute
    // paths, so "relative/data" is ignored and the default below the home folder is used.
    for (std::optional<std::string> unusable :
         {std::optional<std::string>(), std::optional<std::string>("relative/data")}) {
        test::ScopedEnv data("XDG_DATA_HOME", unusable);
        EXPECT_EQ(updates_folder(UpdatePlatform::linux_desktop),
                  "/home/ann/.local/share/MaelstrandTransfer/updates");
    }
    {
        test::ScopedEnv local("LOCALAPPDATA", "/local");
        EXPECT_EQ(update_download_path("0.4.0", UpdatePlatform::windows),
                  "/local/MaelstrandTransfer/updates/MaelstrandClient-0.4.0.exe");
        EXPECT_EQ(installer_download_path("0.4.0", UpdatePlatform::windows),
                  "/local/MaelstrandTransfer/updates/MaelstrandSetup-0.4.0.exe");
    }
    // Empty counts as unset here. The Windows fallback is the home folder itself, without the
    // ".local/share" used on Linux.
    for (std::optional<std::string> unusable :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        test::ScopedEnv local("LOCALAPPDATA", unusable);
        EXPECT_EQ(updates_folder(UpdatePlatform::windows), "/home/ann/MaelstrandTransfer/updates");
    }
    EXPECT_EQ(UPDATE_PLATFORM,
              APP_PLATFORM == "windows" ? UpdatePlatform::windows : UpdatePlatform::linux_desktop);
}

TEST(UpdateFiles, MissingVersionNamesTheFileAfterTheRunningClient) {
    // A missing and an empty version both fall back to the running version, so the file name
    // always has a version part. The plain text in the last check has no such fallback and stays
    // empty.
    EXPECT_EQ(file_version(json{{"update_available", true}}), APP_VERSION);
    EXPECT_EQ(file_version(json{{"latest_version", ""}}), APP_VERSION);
    EXPECT_EQ(file_version(json{{"latest_version", "0.4.0"}}), "0.4.0");
    EXPECT_EQ(manifest_version_text(json::object()), "");
}

TEST(UpdateFiles, HandOverScriptSitsBesideTheSavedFile) {
    // On Windows ".exe" is swapped for ".cmd", while on Linux ".sh" is appended to the full name.
    // Replacing an extension there would cut "MaelstrandClient-1.2.3" down to
    // "MaelstrandClient-1.2.sh".
    EXPECT_EQ(hand_over_script_path("/u/MaelstrandClient-1.2.3.exe", UpdatePlatform::windows),
              "/u/MaelstrandClient-1.2.3.cmd");
    // Without ".exe" the last version part must not be taken for an extension.
    EXPECT_EQ(hand_over_script_path("/u/MaelstrandClient-1.2.3", UpdatePlatform::linux_desktop),
              "/u/MaelstrandClient-1.2.3.sh");
    EXPECT_EQ(hand_over_script_path("/u/MaelstrandSetup-1.2.deb", UpdatePlatform::linux_desktop),
              "/u/MaelstrandSetup-1.2.deb.sh");
}

TEST(UpdateFiles, MarkerBesideTheExecutableMakesADevelopmentRun) {
    test::TempDir dir;
    auto exe = dir / "maelstrand-transfer";
    std::ofstream(exe) << "client";
    EXPECT_TRUE(is_packaged_executable(exe));
    // An empty file is enough: its presence in the executable's folder decides, not its content.
    std::ofstream(dir / DEVELOPMENT_MARKER) << "";
    EXPECT_FALSE(is_packaged_executable(exe));
}

TEST(UpdatePlan, ManifestChoosesTheFileAndItsHash) {
    struct Case {
        const char* what;
        json manifest;
        DownloadKind kind;
        std::string url, hash;
    };
    // The first address is used unless it is empty, and only then is it trimmed. "   " is not
    // empty, so it wins over installer_url, trims to nothing and leaves the client as the choice.
    // The hash always belongs to the chosen file: an installer without installer_sha256 gets "",
    // never the client's sha256. Hashes pass through unchanged, as "AB" shows.
    const Case cases[] = {
        {"client", {{"sha256", "AB"}}, DownloadKind::client, "", "AB"},
        {"installer",
         {{"installer_download_url", "https://d/x"}, {"installer_sha256", "cd"}, {"sha256", "ab"}},
         DownloadKind::installer,
         "https://d/x",
         "cd"},
        {"installer_url when the first is empty",
         {{"installer_download_url", ""}, {"installer_url", "https://d/y"}},
         DownloadKind::installer,
         "https://d/y",
         ""},
        {"blanks select the client even with installer_url",
         {{"installer_download_url", "   "}, {"installer_url", "https://d/y"}, {"sha256", "ab"}},
         DownloadKind::client,
         "",
         "ab"},
        {"address trimmed",
         {{"installer_url", " https://d/z\t"}, {"installer_sha256", "ef"}},
         DownloadKind::installer,
         "https://d/z",
         "ef"},
        {"installer without its hash has none, whatever sha256 says",
         {{"installer_url", "https://d/z"}, {"sha256", "ab"}},
         DownloadKind::installer,
         "https://d/z",
         ""},
        {"nothing published", json::object(), DownloadKind::client, "", ""},
    };
    for (const auto& c : cases) {
        auto plan = plan_download(c.manifest);
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        EXPECT_EQ(plan.installer_url, c.url) << c.what;
        EXPECT_EQ(plan.expected_sha256, c.hash) << c.what;
    }
}

TEST(UpdateButtonStates, EveryStepOfTheFlow) {
    using B = ButtonBackground;
    const UpdateButton checking{"Checking", false, B::panel_alt};
    const UpdateButton up_to_date{"Up to date", false, B::panel_alt};
    const json offer = {{"update_available", true}, {"latest_version", "0.4.0"}};

    UpdateState state;
    EXPECT_EQ(state.button(), checking);
    // A refused start must leave the state alone, which the repeated button check confirms.
    EXPECT_FALSE(state.start_download()) << "nothing offered yet";
    EXPECT_EQ(state.button(), checking);

    struct CheckCase {
        json manifest;
        UpdateButton button;
    };
    // The flag alone decides, by truthiness: "yes" counts as true, while 0 and a missing flag
    // count as false. A version of 9.9 without the flag offers nothing, and an offer without a
    // version still enables the button, with nothing after "Update ".
    const CheckCase checks[] = {
        {offer, {"Update 0.4.0", true, B::green}},
        {{{"update_available", "yes"}, {"latest_version", "2"}}, {"Update 2", true, B::green}},
        {{{"update_available", true}}, {"Update ", true, B::green}},
        {{{"update_available", false}, {"latest_version", "9.9"}}, up_to_date},
        {{{"update_available", 0}, {"latest_version", "9.9"}}, up_to_date},
        {{{"latest_version", "9.9"}, {"sha256", "ab"}}, up_to_date},
    };
    // Each manifest gets a new state, so no offer carries over. The button is enabled exactly when
    // there is an offer to download.
    for (const auto& c : checks) {
        UpdateState s;
        s.checked(c.manifest);
        EXPECT_EQ(s.button(), c.button) << c.manifest.dump();
        EXPECT_EQ(s.update_info().has_value(), c.button.enabled) << c.manifest.dump();
    }

    UpdateState failed_check;
    failed_check.check_failed();
    EXPECT_EQ(failed_check.button(), (UpdateButton{"Update check", false, B::panel_alt}));
    EXPECT_FALSE(failed_check.update_info());

    state.checked(offer);
    ASSERT_TRUE(state.start_download());
    EXPECT_EQ(state.button(), (UpdateButton{"Downloading", false, B::panel_alt}));
    state.failed();
    EXPECT_EQ(state.button(), (UpdateButton{"Update failed", true, B::panel_alt}))
        << "the offer stays, so the user may try again";
    // No new check is needed after a failure: the offer kept by failed() lets the download start
    // again.
    ASSERT_TRUE(state.start_download());
    state.handing_over();
    EXPECT_EQ(state.button(), (UpdateButton{"Installing", false, B::panel_alt}));

    // The same failure without an offer leaves the button disabled, because there is nothing to
    // try again.
    UpdateState nothing_offered;
    nothing_offered.checked({{"update_available", false}});
    nothing_offered.failed();
    EXPECT_EQ(nothing_offered.button(), (UpdateButton{"Update failed", false, B::panel_alt}));
}

TEST(UpdateButtonStates, QuestionNamesTheVersion) {
    EXPECT_EQ(install_question({{"latest_version", "0.4.0"}}),
              "Install Maelstrand Transfer 0.4.0 now?");
    // The missing version becomes empty text between two blanks, hence the double blank.
    EXPECT_EQ(install_question(json::object()), "Install Maelstrand Transfer  now?");
}

TEST(WindowsHandOver, ClientScriptLineByLine) {
    const std::string update =
        "C:\\Users\\Ann\\AppData\\Local\\MaelstrandTransfer\\updates\\"
        "MaelstrandClient-0.4.0.exe";
    const std::string exe = "C:\\Program Files\\Maelstrand\\MaelstrandTransfer.exe";
    // find succeeds while the process id is still listed, and "if not errorlevel 1" holds for a
    // result below 1, so the script sleeps a second and looks again until the client is gone. A
    // failed copy or self-test jumps to the restore label, which copies the backup over the client
    // and starts it. The empty quotes after start are the window title; without them the quoted
    // path would be taken for it. "%~f0" is the script's own path.
    const std::vector<std::string> expected = {
        "@echo off",
        "setlocal",
        "set \"SRC=" + update + "\"",
        "set \"DST=" + exe + "\"",
        "set \"BAK=%DST%.bak\"",
        "set \"PID=4242\"",
        ":wait",
        "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL",
        "if not errorlevel 1 (",
        "  timeout /t 1 /nobreak >NUL",
        "  goto wait",
        ")",
        "copy /Y \"%DST%\" \"%BAK%\" >NUL",
        "copy /Y \"%SRC%\" \"%DST%\" >NUL",
        "if errorlevel 1 goto restore",
        "\"%DST%\" --self-test",
        "if errorlevel 1 goto restore",
        "start \"\" \"%DST%\"",
        "del \"%SRC%\" >NUL 2>NUL",
        "del \"%BAK%\" >NUL 2>NUL",
        "del \"%~f0\" >NUL 2>NUL",
        "exit /b 0",
        ":restore",
        "copy /Y \"%BAK%\" \"%DST%\" >NUL 2>NUL",
        "start \"\" \"%DST%\"",
        "del \"%~f0\" >NUL 2>NUL",
    };
    auto lines = windows_client_script_lines(update, exe, 4242);
    // Fatal on purpose: the loop indexes both lists by the expected size, so a shorter result
    // would be read past its end.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;

    // Lines are joined with CR LF, the line end of batch files.
    auto text = windows_script_text(lines);
    EXPECT_TRUE(text.starts_with("@echo off\r\nsetlocal\r\nset \"SRC="));
    EXPECT_TRUE(text.ends_with("start \"\" \"%DST%\"\r\ndel \"%~f0\" >NUL 2>NUL"))
        << "no line end after the last line";
}

TEST(WindowsHandOver, InstallerScriptLineByLine) {
    const std::string installer =
        "C:\\Users\\Ann\\AppData\\Local\\MaelstrandTransfer\\updates\\"
        "MaelstrandSetup-0.4.0.exe";
    // The wait loop is the client script's, but there is no backup, self-test or restore, since
    // replacing files is left to the installer. start returns without waiting for it, and the
    // script deletes only itself, not the installer.
    const std::vector<std::string> expected = {
        "@echo off",
        "setlocal",
        "set \"INSTALLER=" + installer + "\"",
        "set \"PID=7\"",
        ":wait",
        "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL",
        "if not errorlevel 1 (",
        "  timeout /t 1 /nobreak >NUL",
        "  goto wait",
        ")",
        "start \"\" \"%INSTALLER%\" /CURRENTUSER",
        "del \"%~f0\" >NUL 2>NUL",
    };
    EXPECT_EQ(windows_installer_script_lines(installer, 7), expected);
    std::string joined;
    // The separator goes before every line but the first, so two lines "a" and "b" give "a\r\nb"
    // with nothing after the last.
    for (std::size_t i = 0; i < expected.size(); ++i)
        joined += (i ? "\r\n" : "") + expected[i];
    EXPECT_EQ(windows_script_text(expected), joined);
}
