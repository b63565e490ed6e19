/*
 * Exercises protect_secret and unprotect_secret as a pair: text goes in, tagged text comes out,
 * and the tag decides how it is turned back. The fixture points HOME and XDG_DATA_HOME into a
 * temporary folder before each test, so outside Windows the key made by the first protect_secret
 * call lands there and later calls in that test share it. The first group of tests covers round
 * trips, unknown tags and damage on either platform. After that, Windows checks its own data
 * protection, while other systems check the key file's place, mode, size and refusal rules.
 */
#include "state/secret_store.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace maelstrand {
namespace {
namespace fs = std::filesystem;

// The tag of what this platform writes, and one that only another platform can turn back.
#ifdef _WIN32
constexpr std::string_view OWN_PREFIX = DPAPI_PREFIX;
constexpr std::string_view FOREIGN_PREFIX = LOCAL_PREFIX;
#else
constexpr std::string_view OWN_PREFIX = LOCAL_PREFIX;
constexpr std::string_view FOREIGN_PREFIX = DPAPI_PREFIX;
#endif

// Keeps the key of the saved secrets inside a temporary folder, never in the user's own.
class SecretStore : public ::testing::Test {
  protected:
    // Declared first because both environment guards read its path in their initialisers, and so
    // it is also destroyed after them.
    test::TempDir home_;
    test::ScopedEnv home_env_{"HOME", home_.path().string()};
    test::ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").string()};

    fs::path folder() const { return home_ / "data" / "MaelstrandTransfer"; }
    fs::path key_file() const { return folder() / "secret-store.key"; }
};

TEST_F(SecretStore, RoundTripKeepsEveryCharacterAndNeverShowsTheSecret) {
    // The explicit length 10 counts "nul", the zero byte and "inside"; without it the string would
    // stop after "nul".
    for (const std::string& secret : std::vector<std::string>{
             "s", "pässwörd ✓ 秘密 🔑", std::string("nul\0inside", 10), std::string(5000, 'x')}) {
        std::string stored = protect_secret(secret);
        ASSERT_TRUE(stored.starts_with(OWN_PREFIX)) << stored;
        // A one-letter secret such as "s" can turn up in the encoded text by chance, so only the
        // longer ones are searched for.
        if (secret.size() > 8) {
            EXPECT_EQ(stored.find(secret), std::string::npos);
        }
        EXPECT_EQ(unprotect_secret(stored), secret);
        // A fresh nonce each time: equal secrets do not give equal stored texts.
        EXPECT_NE(protect_secret(secret), stored);
    }
}

TEST_F(SecretStore, EmptySecretIsTheEmptyTextBothWays) {
    EXPECT_EQ(protect_secret(""), "");
    EXPECT_EQ(unprotect_secret(""), "");
    EXPECT_FALSE(fs::exists(folder()));  // nothing to protect, so no key is made
}

TEST_F(SecretStore, FirstUsesRacingFromManyThreadsAgreeOnOneKey) {
    // Sized before the threads start, so each thread writes its own element and no reallocation
    // can move it.
    std::vector<std::string> stored(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] { stored[i] = protect_secret("secret " + std::to_string(i)); });
    }
    for (auto& t : threads)
        t.join();
    // If two threads had kept different keys, some of these texts could not be turned back with
    // the one on disk.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(unprotect_secret(stored[i]), "secret " + std::to_string(i));
    }
}

TEST_F(SecretStore, Base64ValuesAreReadAtEveryBodyLength) {
    // 3, 4 and 5 bytes give bodies of length 0, 2 and 3 modulo four.
    for (const std::string& secret : std::vector<std::string>{"abc", "abcd", "ab\xC3\xA9"}) {
        std::string body = b64e(to_bytes(secret));
        // Bodies carry no padding: "abcd" becomes the six characters YWJjZA, and the reader must
        // cope with the missing "==".
        EXPECT_EQ(body.find('='), std::string::npos);
        EXPECT_EQ(unprotect_secret(std::string(BASE64_PREFIX) + body), secret) << body;
    }
    EXPECT_EQ(unprotect_secret("base64:"), "");
}

TEST_F(SecretStore, UnknownTagGivesTheEmptyText) {
    // An unknown tag is not an error, unlike a damaged body. The tag must match exactly:
    // "b64:YWJj" has a body that would decode to "abc", yet gives nothing.
    for (const std::string& value : std::vector<std::string>{"plain secret", "DPAPI:AAAA",
                                                             "Local:AAAA", "local", "b64:YWJj"}) {
        EXPECT_EQ(unprotect_secret(value), "") << value;
    }
}

TEST_F(SecretStore, DamagedValuesFailInsteadOfGivingAWrongSecret) {
    std::string stored = protect_secret("the real secret");
    std::string flipped = stored;
    // Swapping to A, or to B where A already stands, guarantees a real change that is still valid
    // base64. Character 20 opens the sixth group of four, so the change lands in byte 15 of the
    // decoded data and not in unused trailing bits.
    flipped[OWN_PREFIX.size() + 20] = flipped[OWN_PREFIX.size() + 20] == 'A' ? 'B' : 'A';
    const std::vector<std::string> damaged = {
        flipped, stored.substr(0, stored.size() - 2),
        std::string(OWN_PREFIX) + "AAAA",          // far too short to be protected data
        std::string(FOREIGN_PREFIX) + "AAAAAAAA",  // only another platform can turn it back
    };
    for (const auto& value : damaged)
        EXPECT_THROW(unprotect_secret(value), SecretStoreError) << value;
    // Five characters leave one over after a group of four, and six bits cannot make a byte, so
    // decoding fails before decryption is tried.
    EXPECT_THROW(unprotect_secret(std::string(OWN_PREFIX) + "AAAAA"), DecodeError);
    EXPECT_THROW(unprotect_secret("base64:A"), DecodeError);
    // This is good base64 but bad text: 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a
    // continuation byte.
    EXPECT_THROW(unprotect_secret("base64:" + b64e(Bytes{0xC3, 0x28})), Utf8DecodeError);
}

#ifdef _WIN32

TEST_F(SecretStore, DataProtectionFailuresSayWindowsCouldNotDecrypt) {
    std::string stored = protect_secret("s");
    Bytes blob = b64d(stored.substr(DPAPI_PREFIX.size()));
    EXPECT_EQ(_dpapi_unprotect(blob), to_bytes("s"));
    blob.resize(blob.size() / 2);
    // Caught by hand rather than with EXPECT_THROW because the message is compared too.
    try {
        _dpapi_unprotect(blob);
        ADD_FAILURE() << "a cut blob was accepted";
    } catch (const SecretStoreError& error) {
        EXPECT_EQ(std::string(error.what()), "Windows was unable to decrypt the saved key.");
    }
    EXPECT_FALSE(fs::exists(folder()));  // no key of the program's own takes part
}

#else

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

unsigned mode_of(const fs::path& path) {
    // lstat reports on a link itself, not its target. If it fails, the zeroed struct makes the
    // result 0 besides the recorded failure.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(SecretStore, KeyFileIsCreatedPrivateOnFirstUse) {
    protect_secret("s");
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    // The folder must hold the key file and nothing else, so a temporary file left over from
    // creating the key would fail the test.
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(folder()))
        leftovers.push_back(entry.path());
    EXPECT_EQ(leftovers, std::vector<fs::path>{key_file()});
}

TEST_F(SecretStore, WithoutXdgDataHomeTheKeyLivesInTheHomeFolder) {
    // Overrides the fixture's value for this test alone; HOME still points into the temporary
    // folder.
    test::ScopedEnv unset{"XDG_DATA_HOME", std::nullopt};
    std::string stored = protect_secret("s");
    EXPECT_TRUE(fs::exists(home_ / ".local" / "share" / "MaelstrandTransfer" / "secret-store.key"));
    EXPECT_EQ(unprotect_secret(stored), "s");
}

TEST_F(SecretStore, MissingOrOtherKeyFails) {
    std::string stored = protect_secret("s");
    std::string key = read_bytes(key_file());
    fs::remove(key_file());
    EXPECT_THROW(unprotect_secret(stored), SecretStoreError);
    EXPECT_FALSE(fs::exists(key_file()));  // reading never makes a new key

    protect_secret("other");  // a new key
    EXPECT_THROW(unprotect_secret(stored), SecretStoreError);
    fs::remove(key_file());
    write_bytes(key_file(), key);
    // The rewritten file gets its mode from the umask, and a key that others can read is refused,
    // so it is narrowed to 0600 first.
    fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(unprotect_secret(stored), "s");
}

TEST_F(SecretStore, KeyFileThatOthersCanReadIsRefusedAndLeftAsItIs) {
    std::string stored = protect_secret("s");
    // Each mode adds a single bit to 0600: group read, others read, group write.
    for (unsigned mode : {0640u, 0604u, 0620u}) {
        ASSERT_EQ(::chmod(key_file().c_str(), mode), 0);
        EXPECT_THROW(protect_secret("t"), SecretStoreError) << std::oct << mode;
        EXPECT_THROW(unprotect_secret(stored), SecretStoreError) << std::oct << mode;
        EXPECT_EQ(mode_of(key_file()), mode);
    }
    ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
    EXPECT_EQ(unprotect_secret(stored), "s");
}

TEST_F(SecretStore, PlantedLinksAndUnsafeFoldersAreNeverUsed) {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    const fs::path target = home_ / "planted";
    // The target has the length of a real key, so its size cannot be the reason for the refusal.
    write_bytes(target, std::string(32, 'k'));
    fs::create_symlink(target, key_file());
    EXPECT_THROW(protect_secret("s"), SecretStoreError);
    EXPECT_EQ(read_bytes(target), std::string(32, 'k'));
    fs::remove(key_file());

    fs::permissions(folder(),
                    fs::perms::owner_all | fs::perms::group_write | fs::perms::others_write);
    EXPECT_THROW(protect_secret("s"), SecretStoreError);
    EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SecretStore, ShortKeyFileIsDamaged) {
    std::string stored = protect_secret("s");
    // Truncating the existing file keeps its private mode, which leaves the length, 31 instead of
    // 32, as the only thing wrong.
    write_bytes(key_file(), std::string(31, 'k'));
    EXPECT_THROW(unprotect_secret(stored), SecretStoreError);
    EXPECT_THROW(protect_secret("s"), SecretStoreError);
}

#endif

}  // namespace
}  // namespace maelstrand
