/*
 * Covers where the settings file is found, how it is read and written, and how loosely typed
 * values in it become text, booleans, integers and expiry checks. Tests built on the fixture see
 * only environment variables that point into a temporary folder, and they compare the file byte by
 * byte. Saving goes from ConfigFields through make_config to _save_config; reading goes from
 * _load_config to small readers that take a fallback for whatever is absent. The table tests at
 * the end touch no files and pin the conversion rules alone.
 */
#include "state/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace maelstrand {
namespace {
namespace fs = std::filesystem;

// The file's text with the line breaks this platform writes.
std::string platform_lines(const std::string& text) {
#ifdef _WIN32
    // read_file returns raw bytes, so on Windows the expected text needs each "\n" widened to
    // "\r\n" before the two can match.
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
#else
    return text;
#endif
}

// Points every folder the configuration could live in at a temporary folder.
class Config : public ::testing::Test {
  protected:
    // Has to stay the first member: members are initialised in declaration order and the values
    // below are built from this path. It is also destroyed last, after the variables that refer to
    // it.
    test::TempDir root_;
    test::ScopedEnv appdata_{"APPDATA", (root_ / "appdata").string()};
    // Holds no value, so a setting on the machine running the tests cannot decide the path when
    // APPDATA is blank.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
    test::ScopedEnv home_{"HOME", (root_ / "home").string()};
    test::ScopedEnv profile_{"USERPROFILE", (root_ / "home").string()};  // the home on Windows

    // Spelled out by hand instead of calling _config_path(), so a wrong path in the tested code
    // makes the tests fail.
    fs::path file() const { return root_ / "appdata" / "MaelstrandTransfer" / "config.json"; }

    // Opening a stream does not create folders, hence the first step. Binary mode keeps the bytes
    // as given, and the unnamed stream closes at the end of its statement, so the content is on
    // disk before the caller loads it.
    void write_file(const std::string& bytes) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    // istreambuf_iterator copies whitespace too, which formatted reading would skip. A file that
    // cannot be opened gives an empty string.
    std::string read_file() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(Config, PathFollowsAppdataThenXdgConfigHomeThenHome) {
    const fs::path tail = fs::path("MaelstrandTransfer") / "config.json";
    EXPECT_EQ(_config_path(), root_ / "appdata" / tail);
    {
        // An empty APPDATA counts as not set, and with no XDG_CONFIG_HOME either the path falls
        // back to .config under the home.
        test::ScopedEnv no_appdata{"APPDATA", ""};
        EXPECT_EQ(_config_path(), root_ / "home" / ".config" / tail);
        test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
        EXPECT_EQ(_config_path(), root_ / "xdg" / tail);
        // A relative XDG_CONFIG_HOME is ignored, not resolved against the working directory, so
        // the home is used again. This override lies on top of the one above; both end with the
        // block, in reverse order.
        test::ScopedEnv relative{"XDG_CONFIG_HOME", "relative/dir"};
        EXPECT_EQ(_config_path(), root_ / "home" / ".config" / tail);
    }
    // Here both variables are set and APPDATA wins, which depends on the blank override having
    // ended with the block.
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", (root_ / "xdg").string()};
    EXPECT_EQ(_config_path(), root_ / "appdata" / tail);
}

// Loading never reports an error to the caller: each bad file yields an empty object, and the
// defaults then come from the readers' fallbacks. The file must be neither repaired nor created,
// so a user can still rescue a damaged one.
TEST_F(Config, UnreadableFilesGiveTheDefaultsAndStayUntouched) {
    struct Case {
        const char* what;
        // No value means there is no file at all, which is a different case from a file of zero
        // bytes.
        std::optional<std::string> bytes;
    };
    // "array" and "text" are valid JSON but not objects, and the byte-order mark stands before an
    // otherwise valid object; all three are refused just like the truncated text.
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"broken", "{\"display_name\": \"Ann\""},
        {"array", "[{\"display_name\": \"Ann\"}]"},
        {"text", "\"Ann\""},
        {"byte-order mark", "\xEF\xBB\xBF{\"display_name\": \"Ann\"}"},
        {"not UTF-8", "{\"display_name\": \"Ann\xFF\"}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears the previous case's file. The overload with an error code does not throw, so a
        // failed removal would show up in the checks below instead.
        fs::remove(file(), ec);
        if (c.bytes)
            write_file(*c.bytes);
        json config = _load_config();
        EXPECT_EQ(config, json::object()) << c.what;
        EXPECT_EQ(config_text(config, "relay_url", default_relay_url()), default_relay_url());
        EXPECT_EQ(config_text(config, "display_name", ""), "");
        // The absent key is passed on as null, and null selects the fallback.
        EXPECT_TRUE(_config_bool(config.value("auto_download", json()), true));
        EXPECT_EQ(fs::exists(file()), c.bytes.has_value()) << c.what;
        if (c.bytes) {
            EXPECT_EQ(read_file(), *c.bytes) << c.what;
        }
    }
}

// Pins the bytes on disk: keys sorted at both levels, two spaces per level, non-ASCII characters
// escaped and no line break after the last brace.
TEST_F(Config, SaveWritesTheExactLayout) {
    json contact = {{"id", "ABCDEFGHIJ"},
                    {"name", "Zoë"},
                    {"session_id", "ABCDEFGHIJ"},
                    {"relay_url", "https://relay.example"},
                    {"api_url", ""},
                    {"created_at", 1700000000},
                    {"updated_at", 1700000100},
                    {"last_connected_at", 1700000100},
                    {"expires_at", 1700003600},
                    {"contact_expires_at", nullptr},
                    {"secret", "local:xyz"}};
    // The text settings carry blanks and a tab that must be trimmed. An api_url of blanks only
    // becomes the default address, while the empty api_url inside the contact is written as it
    // stands.
    ConfigFields fields{.relay_url = " https://relay.example\t",
                        .api_url = "  ",
                        .display_name = "  Ann 🐟 ",
                        .contacts = json::array({contact}),
                        .save_dir = "D:\\Inbox",
                        .auto_download = false};
    _save_config(make_config(fields));
    // The fish is U+1F41F, above U+FFFF, so it is written as the surrogate pair d83d dc1f. The
    // single backslash of the folder is doubled by JSON escaping.
    EXPECT_EQ(read_file(), platform_lines("{\n"
                                          "  \"api_url\": \"" +
                                          default_api_url() +
                                          "\",\n"
                                          "  \"auto_download\": false,\n"
                                          "  \"contacts\": [\n"
                                          "    {\n"
                                          "      \"api_url\": \"\",\n"
                                          "      \"contact_expires_at\": null,\n"
                                          "      \"created_at\": 1700000000,\n"
                                          "      \"expires_at\": 1700003600,\n"
                                          "      \"id\": \"ABCDEFGHIJ\",\n"
                                          "      \"last_connected_at\": 1700000100,\n"
                                          "      \"name\": \"Zo\\u00eb\",\n"
                                          "      \"relay_url\": \"https://relay.example\",\n"
                                          "      \"secret\": \"local:xyz\",\n"
                                          "      \"session_id\": \"ABCDEFGHIJ\",\n"
                                          "      \"updated_at\": 1700000100\n"
                                          "    }\n"
                                          "  ],\n"
                                          "  \"display_name\": \"Ann \\ud83d\\udc1f\",\n"
                                          "  \"relay_url\": \"https://relay.example\",\n"
                                          "  \"save_dir\": \"D:\\\\Inbox\"\n"
                                          "}"));

    // With nothing filled in, auto_download is true and the empty list stays on one line. The
    // folder goes through dump() because a Windows path has backslashes that need escaping.
    _save_config(make_config(ConfigFields{}));
    EXPECT_EQ(read_file(), platform_lines("{\n"
                                          "  \"api_url\": \"" +
                                          default_api_url() +
                                          "\",\n"
                                          "  \"auto_download\": true,\n"
                                          "  \"contacts\": [],\n"
                                          "  \"display_name\": \"\",\n"
                                          "  \"relay_url\": \"" +
                                          default_relay_url() +
                                          "\",\n"
                                          "  \"save_dir\": " +
                                          json(default_save_dir()).dump() +
                                          "\n"
                                          "}"));
    EXPECT_EQ(default_save_dir(), (root_ / "home" / "Downloads" / "Maelstrand").string());
}

TEST_F(Config, FirstSaveCreatesTheFoldersAndLeavesNoTemporaryFile) {
    // Guards the premise: if the folder existed already, the first save would prove nothing about
    // creating it.
    ASSERT_FALSE(fs::exists(file().parent_path()));
    _save_config(make_config({}));
    // The second save has to replace an existing file, a different situation from creating one.
    // The listing below would reveal a leftover of either save.
    _save_config(make_config({.display_name = "again"}));
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file()});
    EXPECT_EQ(_load_config()["display_name"], "again");
}

TEST_F(Config, NonAsciiNameSurvivesSaveAndLoad) {
    const std::string name = "Zoë Ω 秘 🐟";
    _save_config(make_config({.display_name = name}));
    std::string bytes = read_file();
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison.
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(config_text(_load_config(), "display_name", ""), name);
}

// Loading returns the object as found, but saving starts from ConfigFields, which has no place for
// foreign keys, so they vanish at that point.
TEST_F(Config, KeysTheClientDoesNotKnowAreGoneAfterTheNextSave) {
    write_file(R"({"display_name": "Ann", "legacy_relay_key": "k", "auto_download": "no"})");
    json loaded = _load_config();
    EXPECT_EQ(loaded["legacy_relay_key"], "k");  // survives start-up
    // The text "no" is turned into a real boolean here, so the file holds false after the save and
    // no longer a string.
    ConfigFields fields{.display_name = config_text(loaded, "display_name", ""),
                        .auto_download = _config_bool(loaded.value("auto_download", json()), true)};
    _save_config(make_config(fields));
    json saved = _load_config();
    EXPECT_FALSE(saved.contains("legacy_relay_key"));
    // The six are api_url, auto_download, contacts, display_name, relay_url and save_dir; settings
    // not given are still written with their defaults.
    EXPECT_EQ(saved.size(), 6u);
    EXPECT_EQ(saved["display_name"], "Ann");
    EXPECT_EQ(saved["auto_download"], false);
}

// Empty text, null, zero, false and empty containers all count as absent. Other values come back
// as text, so the number 5 becomes "5", and blanks around a text are kept because trimming belongs
// to saving.
TEST_F(Config, TextSettingsFallBackForFalseValuesAndAreNotTrimmedOnReading) {
    json config = {{"a", ""},
                   {"b", nullptr},
                   {"c", 0},
                   {"d", false},
                   {"e", json::array()},
                   {"f", json::object()},
                   {"g", " x "},
                   {"h", 5}};
    for (const char* key : {"a", "b", "c", "d", "e", "f", "missing"}) {
        EXPECT_EQ(config_text(config, key, "fallback"), "fallback") << key;
    }
    EXPECT_EQ(config_text(config, "g", "fallback"), " x ");
    EXPECT_EQ(config_text(config, "h", "fallback"), "5");
}

TEST(ConfigBool, Table) {
    struct Case {
        json value;
        bool fallback;
        bool expected;
    };
    // Only null uses the fallback. Text is trimmed and compared without case: blank, "0", "no",
    // "off" and "false" are false, other text is true. Numbers are true unless zero, and
    // containers are true even when empty. Apart from the null rows, each fallback is the opposite
    // of the expected result, so returning it by mistake would fail.
    const std::vector<Case> cases = {
        {nullptr, true, true},
        {nullptr, false, false},
        {true, false, true},
        {false, true, false},
        {0, true, false},
        {0.0, true, false},
        {2, false, true},
        {-0.5, false, true},
        {"", true, false},
        {"  ", true, false},
        {"0", true, false},
        {"No", true, false},
        {" OFF ", true, false},
        {"False", true, false},
        {"yes", false, true},
        {"YES", false, true},
        {"1", false, true},
        {"nope", false, true},
        {json::array(), false, true},
        {json::object(), false, true},
        {"\t\n", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_config_bool(c.value, c.fallback), c.expected) << c.value << " " << c.fallback;
    }
}

TEST(LenientIntegers, SafeAndOptionalTable) {
    struct Case {
        json value;
        std::int64_t safe;  // with fallback -1
        std::optional<std::int64_t> optional;
    };
    // Numbers are cut towards zero, so -2.9 gives -2, but text must be a whole integer: "7.5" is
    // refused although 7.5 as a number would pass. Booleans count as 1 and 0. 1e300 does not fit
    // 64 bits and is treated as unreadable instead of overflowing.
    const std::vector<Case> cases = {
        {7, 7, 7},
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {"7", 7, 7},
        {" -12 ", -12, -12},
        {"+3", 3, 3},
        {"7.5", -1, std::nullopt},
        {"a", -1, std::nullopt},
        {"", -1, std::nullopt},
        {true, 1, 1},
        {false, 0, 0},
        {nullptr, -1, std::nullopt},
        {json::array({1}), -1, std::nullopt},
        {json::object(), -1, std::nullopt},
        {1e300, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_safe_int(c.value, -1), c.safe) << c.value;
        EXPECT_EQ(_optional_int(c.value), c.optional) << c.value;
    }
    // Without a second argument the fallback is 0.
    EXPECT_EQ(_safe_int("7.5"), 0);
    EXPECT_EQ(_safe_int(json()), 0);
}

TEST(LenientIntegers, TimestampExpiredCountsTheGraceAsExpired) {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A value that cannot be read as a time means no expiry, whereas 0 is a real time long past.
    EXPECT_FALSE(_timestamp_expired(json()));
    EXPECT_FALSE(_timestamp_expired(""));
    EXPECT_FALSE(_timestamp_expired("soon"));
    EXPECT_TRUE(_timestamp_expired(0));
    // The boundary needs the clock to stay within one second across the checks; retry the rare
    // run that straddles a tick.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::int64_t start = now();
        // A time counts as expired when it is at most now plus the grace, which is 60 seconds by
        // default: 60 seconds ahead is expired, 61 is not. A second argument replaces the 60.
        const bool at_60 = _timestamp_expired(start + 60);
        const bool at_61 = _timestamp_expired(std::to_string(start + 61));
        const bool at_61_grace_61 = _timestamp_expired(start + 61, 61);
        const bool at_11_grace_10 = _timestamp_expired(start + 11, 10);
        // If the clock moved on during the calls, start + 61 may have been only 60 seconds ahead
        // and counted as expired, so the results of this round are dropped unchecked.
        if (now() != start)
            continue;
        EXPECT_TRUE(at_60);
        EXPECT_FALSE(at_61);
        EXPECT_TRUE(at_61_grace_61);
        EXPECT_FALSE(at_11_grace_10);
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

}  // namespace
}  // namespace maelstrand
