// Secrets stay where they belong: no credential, token, key or pairing secret in the services'
// logs or in the configuration file, and nothing but ciphertext in the relay's storage.
#include <fstream>

#include <gtest/gtest.h>

#include "core/invite.h"
#include "net/account_client.h"
#include "session/session.h"
#include "state/config.h"
#include "state/contacts.h"
#include "state/secret_store.h"
#include "tests/support/account_process.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/pairing.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/transfer_runs.h"
#include "tests/support/transfers.h"

namespace maelstrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A value to search for and the label that failures print in its place, so that a failing check
// does not itself show the secret.
struct Secret {
    std::string name;
    std::string text;
};

// Every regular file below `root`, concatenated.
std::string all_file_bytes(const fs::path& root) {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories are skipped here, so names have to be checked separately from contents.
        if (entry.is_regular_file())
            bytes += test::read_whole_file(entry.path());
    }
    return bytes;
}

void expect_none_in(const std::string& where, const std::string& text,
                    const std::vector<Secret>& secrets) {
    for (const auto& secret : secrets) {
        // An empty text is found at position 0 of any string and would look like a leak. The
        // assertion returns from this helper only; the calling test goes on.
        ASSERT_FALSE(secret.text.empty()) << secret.name;
        EXPECT_EQ(text.find(secret.text), std::string::npos) << secret.name << " in " << where;
    }
}

// Gives what follows the last dot, so "r2.session.account.1.sig" yields "sig". Without a dot,
// rfind returns npos, adding one wraps to 0, and the whole token comes back.
std::string last_field(const std::string& token) {
    return token.substr(token.rfind('.') + 1);
}

// A relay that demands a relay token from the account service or its access key, clients that
// carry both, and everything a pairing, a chat and a small transfer make the services log.
TEST(ServiceLogs, HoldNoCredentialTokenKeyOrPairingSecret) {
    test::AccountProcess account;
    const std::string credential = account.add_account("security");
    test::TempDir dir;
    const std::string access_key = b64e(random_bytes(24));
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // the relay starts and reads it.
    std::ofstream(dir / "access.key") << access_key << "\n";
    test::RelayProcess relay({"--access-key-file", (dir / "access.key").string(),
                              "--token-secret-file", account.token_secret_file().string()});

    const PairCode code = generate_pair_code();
    // The invite is made for this session id, so the pair code has to exist first and the same
    // code must be handed to the clients below.
    json invite = AccountServiceClient(account.url()).create_invite(credential, code.session_id);
    const std::string relay_token = invite["relay_token"];
    const std::string contact_token = invite["contact_token"];
    // Signatures are listed apart from their tokens: a log that shortened or split a token would
    // not match the whole, but could still show the part that matters. Of the token secret's file
    // only the first 43 characters are searched, so whatever follows them there cannot hide a
    // match.
    std::vector<Secret> secrets = {
        {"account credential", credential},
        {"token secret", test::read_whole_file(account.token_secret_file()).substr(0, 43)},
        {"access key", access_key},
        {"relay token", relay_token},
        {"relay token signature", last_field(relay_token)},
        {"contact token", contact_token},
        {"contact token signature", last_field(contact_token)},
        {"pairing secret", code.secret},
        {"pair code", code.display()},
    };
    {
        // The inner block ends the clients' lives before the logs are read, so what they cause
        // while closing is searched as well.
        test::PairedClients pair(relay.url(), test::relay_only_options(),
                                 test::relay_only_options(), {code, access_key, relay_token});
        pair.alice().session->send_chat("a line to log about");
        // Waiting for the chat to arrive proves that it went through the relay before the logs are
        // judged.
        ASSERT_TRUE(pair.bob().events.wait_for_type("chat", 30s)) << pair.bob().events.dump();
        test::make_file(dir / "small.bin", 3000, 4);
        auto received = test::send_and_receive(pair, dir / "small.bin", dir / "in", 60s);
        ASSERT_EQ(received.outcome.type, "received") << received.outcome.payload.dump();
        // The session keys exist only once the pairing is done, so they join the list here. Both
        // ends are asked, since either could have sent its own out.
        for (auto* client : {&pair.alice(), &pair.bob()}) {
            const SessionKeys keys = client->session->keys().value();
            secrets.push_back({"master key", b64e(keys.master_key)});
            secrets.push_back({"control key", b64e(keys.control_key)});
        }

        // Refused requests carry credentials that are wrong, and those must not be logged either.
        const std::string wrong_key = b64e(random_bytes(24));
        // Built in the form of a relay token for the real session, with random bytes in place of
        // the signature.
        const std::string forged_token =
            "r2." + code.session_id + ".someaccount.4102444800." + b64e(random_bytes(32));
        secrets.push_back({"wrong access key", wrong_key});
        secrets.push_back({"forged relay token", forged_token});
        // Both credentials are wrong, because a valid one of either kind would be enough to get
        // in.
        RelayClient intruder(relay.url(), DEFAULT_TIMEOUT_SECONDS, wrong_key, forged_token);
        std::string refused = test::error_text([&] { intruder.get_messages(code.session_id); });
        EXPECT_TRUE(refused.starts_with("Relay error 401: ")) << refused;
        // The wrong value contains the real credential, so logging it would trip both entries.
        std::string wrong_bearer = credential + "x";
        secrets.push_back({"wrong credential", wrong_bearer});
        EXPECT_THROW(
            AccountServiceClient(account.url()).create_invite(wrong_bearer, code.session_id),
            AccountServiceError);
    }

    // Both output streams are joined, so a secret is found whichever one it was written to.
    const std::string relay_log = relay.process().stdout_text() + relay.process().stderr_text();
    const std::string account_log =
        account.process().stdout_text() + account.process().stderr_text();
    // The logs do record the traffic, so an empty log cannot pass for a clean one.
    EXPECT_NE(relay_log.find("/messages"), std::string::npos) << relay_log;
    EXPECT_NE(account_log.find("/v1/invites"), std::string::npos) << account_log;
    expect_none_in("the relay's log", relay_log, secrets);
    expect_none_in("the account service's log", account_log, secrets);
}

class ConfigFileTest : public ::testing::Test {
  protected:
    // Comes before the guards because they take their paths from it. With all three variables
    // redirected, saving and loading use the temporary folder instead of the user's own.
    test::TempDir root_;
    test::ScopedEnv appdata_{"APPDATA", (root_ / "appdata").string()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "data").string()};
    test::ScopedEnv home_{"HOME", (root_ / "home").string()};
};

TEST_F(ConfigFileTest, SavedContactsKeepTheirSecretsOutOfTheFile) {
    PairInvite invite;
    invite.pair_code = generate_pair_code();
    invite.relay_url = "https://relay.example.org";
    // Tokens are put together by hand, as no service runs in this test; the random last field
    // makes each one a unique text to search for.
    invite.relay_token =
        "r2." + invite.pair_code.session_id + ".someaccount.4102444800." + b64e(random_bytes(32));
    invite.api_url = "https://accounts.example.org";
    invite.contact_token =
        "c1." + invite.pair_code.session_id + ".someone.4102444800." + b64e(random_bytes(32));
    invite.expires_at = 4102444800;
    invite.contact_expires_at = 4102444800;

    ConfigFields fields;
    fields.contacts = upsert_contact(json::array(), contact_from_invite(invite, "Bob"));
    // Goes through the real save path, so the text searched below is what actually reaches the
    // disk.
    _save_config(make_config(fields));
    const std::string raw = test::read_whole_file(_config_path());

    // Made from the same fields as the contact, so that a copy of the complete invite in the file
    // would be noticed too.
    const std::string invite_text =
        create_relay_invite(invite.pair_code, invite.relay_url, invite.relay_token, invite.api_url,
                            invite.contact_token, invite.expires_at, invite.contact_expires_at);
    // The last entry is a tag rather than a secret: finding it would mean that a value was merely
    // encoded, not protected.
    expect_none_in("config.json", raw,
                   {{"pairing secret", invite.pair_code.secret},
                    {"pair code", invite.pair_code.display()},
                    {"relay token", invite.relay_token},
                    {"relay token signature", last_field(invite.relay_token)},
                    {"contact token", invite.contact_token},
                    {"contact token signature", last_field(invite.contact_token)},
                    {"invite text", invite_text},
                    {"unprotected secret form", std::string(BASE64_PREFIX)}});
    // Shows that a protected value was written; otherwise a file that simply dropped the secrets
    // would pass the search.
    EXPECT_NE(raw.find(LOCAL_PREFIX), std::string::npos) << raw;

    // The secrets are in the file all the same, protected: the contact gives the invite back.
    json contacts = load_contacts(_load_config());
    ASSERT_EQ(contacts.size(), 1u) << raw;
    // Compares the whole invite, expiry times included. Turning the secrets back needs the key
    // made while saving, which the fixture's folders still hold.
    EXPECT_EQ(invite_from_contact(contacts[0]), invite);
}

// The relay stores an offered file's chunks before the receiver accepts it; neither they nor
// the offer may show the relay what the file holds or what it is called.
TEST(RelayStorage, HoldsOnlyCiphertextOfAFileNobodyAcceptedYet) {
    test::RelayProcess relay;
    // The receiver is limited to the relay, so the chunks have to pass through it even though the
    // sender has default options.
    test::PairedClients pair(relay.url(), {}, test::relay_only_options());
    test::TempDir dir;
    const std::string marker = "PLAINTEXT-MARKER-that-must-never-reach-the-relay\n";
    const fs::path source = dir / "private-report-name.txt";
    {
        // The marker is 49 bytes long and repeats through the file, so a run of 72 plaintext bytes
        // is sure to contain its first 24, the part searched for later. The block closes the
        // stream before the file is sent.
        std::ofstream out(source, std::ios::binary);
        for (std::int64_t written = 0; written < 2 * test::MiB + 5000;
             written += static_cast<std::int64_t>(marker.size())) {
            out << marker;
        }
    }
    pair.alice().session->send_file(source);
    // The offer is read but not accepted, so what the relay holds from here on is what the sender
    // stored ahead of an answer.
    auto offer = test::wait_for_offer(pair.bob().events, source.filename().string(), 60s);
    ASSERT_TRUE(offer) << pair.alice().events.dump();
    const std::string id = (*offer)["file_id"];
    const std::int64_t chunks = (*offer)["chunks"];
    ASSERT_GE(chunks, 2);
    // Waits until the sender reports 100 percent; counting the stored chunks earlier would race
    // with the upload.
    ASSERT_TRUE(pair.alice().events.wait_for(
        [&](const test::RecordedEvent& e) {
            return test::is_transfer_event(e, id) && e.payload["percent"] == 100;
        },
        60s))
        << pair.alice().events.dump();

    // Having all the chunks in place also keeps the searches below from passing on an empty
    // folder.
    EXPECT_EQ(test::stored_chunk_files(relay.data_dir()), static_cast<std::size_t>(chunks));
    const std::string stored = all_file_bytes(relay.data_dir());
    EXPECT_EQ(stored.find(marker.substr(0, 24)), std::string::npos) << "plaintext on the relay";
    EXPECT_EQ(stored.find("private-report-name"), std::string::npos) << "file name on the relay";
    // Paths are checked as well, because the joined bytes above hold file contents and not the
    // names they are stored under.
    for (const auto& entry : fs::recursive_directory_iterator(relay.data_dir())) {
        EXPECT_EQ(entry.path().string().find("private-report-name"), std::string::npos)
            << entry.path();
    }
}

}  // namespace
}  // namespace maelstrand
