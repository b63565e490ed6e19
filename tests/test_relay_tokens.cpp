// Relay tokens end to end: the real account service issues them, the real relay in token mode
// (--token-secret-file naming the account service's secret) checks them on every session route.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/account_client.h"
#include "net/relay_client.h"
#include "tests/support/account_process.h"
#include "tests/support/process.h"

namespace maelstrand {
namespace {

using namespace std::chrono_literals;
using test::AccountProcess;
using test::ChildProcess;
using test::RelayProcess;

// Two distinct sessions, so that a token issued for one can be tried on the other.
constexpr const char* SESSION_A = "ABCDEFGHIJ";
constexpr const char* SESSION_B = "KLMNOPQR23";
// A fixed id of 22 characters, which includes the two base64url signs besides letters.
constexpr const char* FILE_ID = "AbCdEfGhIjKlMnOpQrSt_-";

// Every kind of relay request for `session`, each run once through `relay`.
std::vector<std::pair<std::string, std::function<void(RelayClient&)>>> session_routes(
    const std::string& session) {
    // The lambdas take the session by value: the returned vector outlives the reference parameter,
    // and a captured reference could dangle by the time a test runs the route. The final true of
    // the download asks the relay to keep the chunk.
    return {
        {"post message",
         [session](RelayClient& r) {
             r.post_message(session, {{"n", 1}});
         }},
        {"get messages", [session](RelayClient& r) { r.get_messages(session); }},
        {"upload chunk",
         [session](RelayClient& r) { r.upload_chunk(session, FILE_ID, 0, Bytes(64, 7)); }},
        {"download chunk",
         [session](RelayClient& r) { r.download_chunk(session, FILE_ID, 0, true); }},
        {"delete chunk", [session](RelayClient& r) { r.delete_chunk(session, FILE_ID, 0); }},
    };
}

// The relay's status for the request; 0 when it succeeded.
int status_of(const std::function<void(RelayClient&)>& route, RelayClient& relay) {
    try {
        route(relay);
    } catch (const RelayError& e) {
        // A failure that carries no HTTP status becomes -1, because 0 already means success to the
        // callers. Exceptions other than RelayError pass through and fail the test.
        return e.status() != 0 ? e.status() : -1;
    }
    return 0;
}

// Gives the whole error text where status_of gives just the number, so that a test can tell one
// kind of 401 from another. The success value cannot equal any of the expected texts, which begin
// with "Relay error".
std::string refusal_text(const std::function<void(RelayClient&)>& route, RelayClient& relay) {
    try {
        route(relay);
    } catch (const RelayError& e) {
        return e.what();
    }
    return "(admitted)";
}

// Holds one account service and one relay that trusts its secret. A test calls start() before
// anything else, since both processes are empty until then and the helpers dereference them. The
// relay is declared after the account service and so is destroyed first, while the files it was
// pointed at still have their owner.
class RelayTokens : public ::testing::Test {
  protected:
    // The order is fixed: the account service must exist before an account can be added, and its
    // secret file and data folder must be known before the relay's command line can be completed.
    void start(std::vector<std::string> account_args = {},
               std::vector<std::string> relay_args = {}) {
        account_.emplace(account_args);
        credential_ = account_->add_account("alice");
        relay_args.insert(relay_args.end(),
                          {"--token-secret-file", account_->token_secret_file().string()});
        // A test cannot know the accounts file's path before the service runs, so it writes the
        // word ACCOUNTS and this loop puts the real path there. Thus {"--accounts-file",
        // "ACCOUNTS"} ends in the service's own accounts.json.
        for (auto& arg : relay_args) {
            if (arg == "ACCOUNTS")
                arg = (account_->data_dir() / "accounts.json").string();
        }
        relay_.emplace(relay_args);
    }

    json invite(const std::string& session) {
        return AccountServiceClient(account_->url()).create_invite(credential_, session);
    }

    // The access key, the third argument, stays empty, so that admission depends on the token
    // alone.
    RelayClient relay_with_token(const std::string& token) {
        return RelayClient(relay_->url(), 20.0, "", token);
    }

    std::optional<AccountProcess> account_;
    std::optional<RelayProcess> relay_;
    std::string credential_;
};

TEST_F(RelayTokens, AnInviteTokenOpensEveryRouteOfItsOwnSessionOnly) {
    start();
    auto relay = relay_with_token(invite(SESSION_A)["relay_token"].get<std::string>());

    // The chunk steps build on one another: the download keeps the chunk on the relay, which
    // leaves something for the delete that follows.
    EXPECT_EQ(relay.post_message(SESSION_A, {{"type", "note"}})["ok"], true);
    EXPECT_EQ(relay.get_messages(SESSION_A).size(), 1u);
    relay.upload_chunk(SESSION_A, FILE_ID, 0, Bytes(100, 1));
    EXPECT_EQ(relay.download_chunk(SESSION_A, FILE_ID, 0, true), Bytes(100, 1));
    relay.delete_chunk(SESSION_A, FILE_ID, 0);

    // Comparing the full text shows that the token was understood and refused for its session, not
    // rejected as malformed.
    for (const auto& [name, route] : session_routes(SESSION_B)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal_text(route, relay),
                  "Relay error 401: Relay token is for another session");
    }
    EXPECT_EQ(relay.health()["ok"], true);  // health needs no token
}

TEST_F(RelayTokens, RefusesEveryRouteWithoutAValidTokenForTheSession) {
    start();
    auto issued = invite(SESSION_A);
    auto genuine = issued["relay_token"].get<std::string>();
    auto tampered = genuine;
    // A reference into the copy, so the assignment below changes the token itself. Choosing B when
    // the character is A, and A otherwise, guarantees a difference from the genuine token.
    auto& mac_char = tampered[tampered.size() - 10];
    mac_char = mac_char == 'A' ? 'B' : 'A';
    // Moving the expiry forward under the old MAC.
    auto mac_start = genuine.rfind('.');
    // Searching back from just before the last dot finds the one in front of the expiry. For
    // "x.100.MAC" the dots are at 5 and 1, and the result is "x.9999999999.MAC": the MAC part
    // brings its own dot along.
    auto expiry_start = genuine.rfind('.', mac_start - 1);
    auto extended = genuine.substr(0, expiry_start) + ".9999999999" + genuine.substr(mac_start);
    // The last two entries are genuine tokens used in the wrong place: one belongs to another
    // session, the other comes from the same invite but serves contact refreshes.
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"no token", ""},
        {"garbage", "not-a-token"},
        {"tampered MAC", tampered},
        {"extended expiry", extended},
        {"another session's token", invite(SESSION_B)["relay_token"].get<std::string>()},
        {"the contact token", issued["contact_token"].get<std::string>()},
    };
    for (const auto& [what, token] : tokens) {
        auto relay = relay_with_token(token);
        for (const auto& [name, route] : session_routes(SESSION_A)) {
            SCOPED_TRACE(what + ", " + name);
            EXPECT_EQ(status_of(route, relay), 401);
        }
    }
    // Nothing of the refused requests reached the store.
    EXPECT_TRUE(relay_with_token(genuine).get_messages(SESSION_A).empty());
}

TEST_F(RelayTokens, ATokenStopsWorkingAtItsExpiry) {
    start({"--relay-token-ttl", "3"});
    auto relay = relay_with_token(invite(SESSION_A)["relay_token"].get<std::string>());
    // Proves that the token worked at first; without it, a token that was never valid could pass
    // for an expired one.
    relay.post_message(SESSION_A, {{"n", 1}});

    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string refusal = "(admitted)";
    // Polls instead of sleeping for a fixed time. Any refusal ends the loop, and the text check
    // after it makes sure that the reason was expiry. If none comes within 20 seconds, that check
    // fails on "(admitted)".
    while (refusal == "(admitted)" && std::chrono::steady_clock::now() < deadline) {
        refusal = refusal_text([](RelayClient& r) { r.get_messages(SESSION_A); }, relay);
        if (refusal == "(admitted)")
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(refusal, "Relay error 401: Relay token expired");
}

TEST_F(RelayTokens, AContactRefreshGivesATokenForTheSameSession) {
    start();
    auto contact = invite(SESSION_A)["contact_token"].get<std::string>();
    // The refresh presents the contact token and not the account credential, as a contact without
    // an account would.
    auto refreshed = AccountServiceClient(account_->url()).refresh_contact(contact);
    auto relay = relay_with_token(refreshed["relay_token"].get<std::string>());
    EXPECT_EQ(relay.post_message(SESSION_A, {{"n", 1}})["ok"], true);
    EXPECT_EQ(status_of([](RelayClient& r) { r.get_messages(SESSION_B); }, relay), 401);
}

// Removing an account ends all it handed out: new invites, contact refreshes, and the relay
// tokens already issued on a relay that reads the account service's accounts file.
TEST_F(RelayTokens, ARemovedAccountLosesInvitesRefreshesAndRelayAccess) {
    start({}, {"--accounts-file", "ACCOUNTS"});
    auto issued = invite(SESSION_A);
    auto relay = relay_with_token(issued["relay_token"].get<std::string>());
    // The token must be admitted before the removal, or the refusals below would prove nothing
    // about it.
    EXPECT_TRUE(relay.get_messages(SESSION_A).empty());

    account_->remove_account("alice");
    AccountServiceClient service(account_->url());
    // Turns a service refusal into its text, and a call that goes through into a text that no
    // expectation matches. Other exception types escape and fail the test.
    auto error = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const AccountServiceError& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(error([&] { invite(SESSION_B); }),
              "Account service error 401: Account credential rejected");
    EXPECT_TRUE(error([&] {
                    service.refresh_contact(issued["contact_token"].get<std::string>());
                }).starts_with("Contact access was revoked"));
    for (const auto& [name, route] : session_routes(SESSION_A)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal_text(route, relay), "Relay error 401: Relay token of a removed account");
    }
    EXPECT_THROW(account_->remove_account("alice"), std::runtime_error) << "removed twice";
}

TEST_F(RelayTokens, WithAnAccessKeyEitherCredentialAdmits) {
    test::TempDir keys;
    auto key_file = keys / "key";
    // The stream is a temporary, destroyed at the end of this statement, so the key is on disk
    // before the relay starts. The key that the client sends below lacks the newline and must
    // still match.
    std::ofstream(key_file) << "operator-key\n";
    start({}, {"--access-key-file", key_file.string()});
    auto token = invite(SESSION_A)["relay_token"].get<std::string>();
    auto post = [](RelayClient& r) { r.post_message(SESSION_A, {{"n", 1}}); };

    RelayClient by_key(relay_->url(), 20.0, "operator-key");
    RelayClient by_token(relay_->url(), 20.0, "", token);
    RelayClient wrong_key_good_token(relay_->url(), 20.0, "wrong", token);
    RelayClient neither(relay_->url(), 20.0);
    EXPECT_EQ(status_of(post, by_key), 0);
    EXPECT_EQ(status_of(post, by_token), 0);
    // A wrong key does not spoil a good token; when both are bad, as at the end, the refusal
    // speaks of the token.
    EXPECT_EQ(status_of(post, wrong_key_good_token), 0);
    EXPECT_EQ(refusal_text(post, neither), "Relay error 401: Relay token or access key required");
    RelayClient bad_token(relay_->url(), 20.0, "wrong", "r1.bad");
    EXPECT_EQ(refusal_text(post, bad_token), "Relay error 401: Relay token rejected");
}

TEST_F(RelayTokens, TokenModeMayServeANonLoopbackAddress) {
    AccountProcess account;
    test::TempDir data;
    // Started directly and not through the fixture, with the listen address given and the access
    // key variable overridden, so that a key in the tester's environment plays no part.
    ChildProcess relay(
        {MAELSTRAND_RELAY_BIN, "--listen", "0.0.0.0", "--port", "0", "--data-dir",
         data.path().string(), "--token-secret-file", account.token_secret_file().string()},
        {{"MAELSTRAND_RELAY_ACCESS_KEY", ""}});
    EXPECT_NO_THROW(test::wait_for_listening_url(relay, 20s));
}

TEST(RelayTokenSecret, ARelayRefusesToStartWithAnUnusableSecretFile) {
    test::TempDir dir;
    auto secret = dir / "secret";
    std::ofstream(secret) << "c2hvcnQ\n";  // base64url, but far below 32 bytes
    ChildProcess relay({MAELSTRAND_RELAY_BIN, "--port", "0", "--data-dir", (dir / "d").string(),
                        "--token-secret-file", secret.string()});
    auto status = relay.stop(0, 20s);  // signal 0: only wait for the exit
    ASSERT_TRUE(status.has_value());
    // The exit must be the relay's own decision: death by a signal does not count, and neither
    // does a zero exit code.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(relay.stderr_text().find("less than 32 bytes"), std::string::npos)
        << relay.stderr_text();
}

}  // namespace
}  // namespace maelstrand
