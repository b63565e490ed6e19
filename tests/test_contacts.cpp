/*
 * Checks the book of saved contacts, a JSON list, and the way a pairing invite survives being
 * stored in it. contact_from_invite packs the pair code and tokens into one protected secret
 * inside a record, upsert_contact puts the record into the book, and find_contact with
 * invite_from_contact leads back to the invite. Loading, inserting and renaming all yield the same
 * order, latest connection first. The book functions return a new list and leave their argument
 * alone, which lets the tests compare results with the book they started from.
 */
#include "state/contacts.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "state/secret_store.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace maelstrand {
namespace {

// Ten characters of session id and 32 of secret. The id's last four, GHIJ, return in the default
// name "Peer GHIJ".
const PairCode CODE{"ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ"};

// Tests take this before a call and expect stamps of at least that value, which still holds if a
// second passes in between.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Secrets are protected with a key in a temporary folder, never the user's own.
class Contacts : public ::testing::Test {
  protected:
    test::TempDir data_;
    // Needs data_ to be built first, so the two members must keep this order.
    test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};

    // Each field has a distinct value, so one that is lost or mixed up on the way through storage
    // shows in the comparison.
    static PairInvite invite() {
        return PairInvite{CODE,
                          "https://relay.example",
                          "relay-token",
                          "https://acct.example",
                          "contact-token",
                          1700003600,
                          1702592000};
    }
    // A stored record as the file would hold it.
    static json stored(const std::string& id, std::int64_t last, std::int64_t updated) {
        // Addresses and expiry times are left out; load_contacts has to fill them in.
        return {{"id", id},       {"session_id", id},          {"name", "N " + id},
                {"secret", "s"},  {"last_connected_at", last}, {"updated_at", updated},
                {"created_at", 1}};
    }
};

// Keeps the book's order, so comparing the result checks sorting as well as membership.
std::vector<std::string> ids(const json& book) {
    std::vector<std::string> out;
    for (const auto& r : book)
        out.push_back(r["id"].get<std::string>());
    return out;
}

std::string error_of(const json& contact) {
    return test::error_text([&] { invite_from_contact(contact); });
}

// A record needs a non-empty secret and at least one of id and session_id; the one present stands
// in for the other. Records without these, and entries that are not objects, are dropped without
// affecting the rest.
TEST_F(Contacts, LoadNormalisesAndSkipsWhatCannotBeAContact) {
    json list = json::array({
        {{"session_id", " abcdefghij "}, {"secret", " s1 "}},
        {{"id", "klmn"}, {"secret", "s2"}, {"name", "   "}},
        {{"id", "X"}, {"session_id", "Y"}, {"secret", ""}},
        {{"id", ""}, {"session_id", ""}, {"secret", "s"}},
        {{"id", "W"}, {"session_id", "W"}},
        "not an object",
        42,
        {{"id", "Z"},
         {"secret", "s3"},
         {"name", " Zoe "},
         {"relay_url", " https://r "},
         {"api_url", nullptr},
         {"created_at", "17"},
         {"updated_at", 2.9},
         {"last_connected_at", "soon"},
         {"expires_at", ""},
         {"contact_expires_at", " 1700000000 "},
         {"unknown", true}},
    });
    json book = load_contacts({{"contacts", list}});
    // All three tie at last_connected_at 0, since "soon" is unreadable. Z leads because its
    // updated_at of 2.9 is read as 2, against 0 for the others, which keep their order from the
    // list.
    ASSERT_EQ(ids(book), (std::vector<std::string>{"Z", "abcdefghij", "klmn"}));
    // The id is trimmed but keeps its case, while the session id is put in upper case. A missing
    // name is made from the last four characters of the session id.
    EXPECT_EQ(book[1], (json{{"id", "abcdefghij"},
                             {"name", "Peer GHIJ"},
                             {"session_id", "ABCDEFGHIJ"},
                             {"relay_url", ""},
                             {"api_url", ""},
                             {"created_at", 0},
                             {"updated_at", 0},
                             {"last_connected_at", 0},
                             {"expires_at", nullptr},
                             {"contact_expires_at", nullptr},
                             {"secret", "s1"}}));
    EXPECT_EQ(book[2]["session_id"], "KLMN");
    EXPECT_EQ(book[2]["name"], "");  // blanks only: the empty name, not the default
    // Numbers in text form are accepted, the empty expiry and the null address become null and
    // empty text, and the key "unknown" is not carried over.
    EXPECT_EQ(book[0], (json{{"id", "Z"},
                             {"name", "Zoe"},
                             {"session_id", "Z"},
                             {"relay_url", "https://r"},
                             {"api_url", ""},
                             {"created_at", 17},
                             {"updated_at", 2},
                             {"last_connected_at", 0},
                             {"expires_at", nullptr},
                             {"contact_expires_at", 1700000000},
                             {"secret", "s3"}}));

    // A list of the wrong type, a missing list and a configuration that is not an object all give
    // an empty book instead of an error.
    for (const json& config : {json{{"contacts", json::object()}}, json{{"contacts", "A"}},
                               json::object(), json::array()}) {
        EXPECT_EQ(load_contacts(config), json::array()) << config;
    }
}

TEST_F(Contacts, BookIsOrderedByLastConnectionThenUpdateAndOtherwiseStable) {
    // B has the latest connection. A, C and D tie at 5, where C's later update puts it ahead; A
    // and D are equal in both and stay in input order. E is last although its update is the
    // newest.
    json list = {stored("A", 5, 1), stored("B", 9, 1), stored("C", 5, 3), stored("D", 5, 1),
                 stored("E", 0, 9)};
    EXPECT_EQ(ids(load_contacts({{"contacts", list}})),
              (std::vector<std::string>{"B", "C", "A", "D", "E"}));
}

TEST_F(Contacts, SavedInviteComesBackWhole) {
    // The third argument is the record being replaced, null for a new contact, and the last one is
    // the time of connection.
    json record = contact_from_invite(invite(), "  Bob  ", nullptr, 1700000500);
    EXPECT_EQ(record["id"], "ABCDEFGHIJ");
    EXPECT_EQ(record["name"], "Bob");
    EXPECT_EQ(record["last_connected_at"], 1700000500);
    const std::string secret = record["secret"].get<std::string>();
    // The session id may be readable in the record, but neither the pairing secret nor the tokens
    // may appear anywhere in its text.
    for (const std::string& clear : std::vector<std::string>{
             CODE.secret, std::string("relay-token"), std::string("contact-token")}) {
        EXPECT_EQ(record.dump().find(clear), std::string::npos) << clear;
    }
    // The exact text matters because stored secrets must stay readable later. Its keys are in a
    // fixed order that is not alphabetical, and the pair code is in its display form.
    EXPECT_EQ(unprotect_secret(secret),
              "{\"v\":1,\"pair\":\"MD1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ\","
              "\"relay_token\":\"relay-token\",\"contact_token\":\"contact-token\"}");

    json book = upsert_contact(json::array(), record);
    // find_contact trims the id it is given, so the blanks do not prevent a match.
    EXPECT_EQ(invite_from_contact(*find_contact(book, " ABCDEFGHIJ ")), invite());

    // Only the pair code is set here: absent times are stored as null and must come back absent,
    // not as 0 or as an error.
    PairInvite bare;
    bare.pair_code = CODE;
    json bare_record = contact_from_invite(bare, "");
    EXPECT_EQ(bare_record["name"], "Peer GHIJ");
    EXPECT_EQ(bare_record["expires_at"], nullptr);
    EXPECT_EQ(invite_from_contact(bare_record), bare);
}

TEST_F(Contacts, SavingAgainKeepsIdentityAndCreationAndReplacesTheOldRecord) {
    const std::int64_t before = unix_now();
    // The 100 is the connection time only; created_at comes from the clock.
    json first = contact_from_invite(invite(), "Bob", nullptr, 100);
    EXPECT_GE(first["created_at"].get<std::int64_t>(), before);
    // Values that a fresh record would not get, so keeping them can be told apart from making them
    // anew.
    first["id"] = "original-id";
    first["created_at"] = 42;
    json book = upsert_contact(json::array({stored("X", 100, 1), stored("Y", 50, 1)}), first);

    // Passing the existing record carries over its id, creation time and name, while updated_at is
    // stamped again.
    json again = contact_from_invite(invite(), "", *find_contact(book, "original-id"), 100);
    EXPECT_EQ(again["id"], "original-id");
    EXPECT_EQ(again["created_at"], 42);
    EXPECT_EQ(again["name"], "Bob");  // blank name: the saved one is kept
    EXPECT_GE(again["updated_at"].get<std::int64_t>(), before);

    book = upsert_contact(book, again);
    // The new record is ahead of the one it ties with and the old record is gone.
    EXPECT_EQ(ids(book), (std::vector<std::string>{"original-id", "X", "Y"}));
    // A record whose id is blank is not stored, and the book comes back unchanged.
    EXPECT_EQ(upsert_contact(book, json{{"id", "  "}, {"secret", "s"}}), book);
}

TEST_F(Contacts, RenameRemoveAndFind) {
    json book =
        load_contacts({{"contacts", {stored("A", 5, 10), stored("B", 5, 20), stored("C", 1, 30)}}});
    // A and B tie on the connection time and B's later update wins. C stays last in spite of the
    // newest update, because the connection is compared first.
    EXPECT_EQ(ids(book), (std::vector<std::string>{"B", "A", "C"}));

    EXPECT_EQ(rename_contact(book, "A", " \t "), book);  // blanks change nothing
    const std::int64_t before = unix_now();
    // Renaming stamps updated_at with the current time, which lifts A above B within their tie.
    json renamed = rename_contact(book, "A", "  Alice ");
    EXPECT_EQ(ids(renamed), (std::vector<std::string>{"A", "B", "C"}));  // moved among ties only
    EXPECT_EQ(renamed[0]["name"], "Alice");
    EXPECT_GE(renamed[0]["updated_at"].get<std::int64_t>(), before);
    EXPECT_EQ(rename_contact(book, " A ", "Alice"), book);  // the id is compared exactly
    EXPECT_EQ(ids(rename_contact(renamed, "C", "Carol")),
              (std::vector<std::string>{"A", "B", "C"}));

    // Unlike renaming, removal trims the id before comparing.
    EXPECT_EQ(ids(remove_contact(book, " A ")), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(remove_contact(book, "nobody"), book);
    EXPECT_EQ((*find_contact(book, "C"))["name"], "N C");
    EXPECT_FALSE(find_contact(book, "Q").has_value());
}

TEST_F(Contacts, InviteFromContactFailures) {
    const std::string undecryptable = "Saved contact could not be decrypted.";
    const std::string unsupported = "Saved contact has an unsupported format.";
    json record = contact_from_invite(invite(), "Bob");

    // Protects any given text properly, so decryption succeeds and only the checks on the content
    // can fail.
    auto with_payload = [&](const std::string& payload) {
        json r = record;
        r["secret"] = protect_secret(payload);
        return r;
    };
    // Replaces the protected value itself, so the failure happens before any content is seen.
    auto with_secret = [&](const json& secret) {
        json r = record;
        r["secret"] = secret;
        return r;
    };
    const std::string pair = "\"pair\":\"" + CODE.display() + "\"";
    struct Case {
        json contact;
        std::string error;
    };
    // A version that is wrong, missing or not a number, and JSON that is not an object, are an
    // unsupported format. Text that is not JSON is reported like a failed decryption, and a bad
    // pair code keeps the parser's own message.
    const std::vector<Case> cases = {
        {with_payload("{\"v\":2," + pair + "}"), unsupported},
        {with_payload("{" + pair + "}"), unsupported},
        {with_payload("{\"v\":\"one\"," + pair + "}"), unsupported},
        {with_payload("[1]"), unsupported},
        {with_payload("not json"), undecryptable},
        {with_payload("{\"v\":1,\"pair\":\"MD1-ABC\"}"),
         "Pairing code is too short. Paste the full code that starts with MD1."},
        {with_secret("unknown:tag"), undecryptable},
        {with_secret(nullptr), undecryptable},
        {with_secret("local:AAAA"), undecryptable},
        {with_secret("dpapi:AAAAAAAA"), undecryptable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.contact), c.error) << c.contact["secret"];
    // A version in loose form still counts.
    EXPECT_EQ(invite_from_contact(with_payload("{\"v\":\"1\"," + pair + "}")).pair_code, CODE);
}

TEST_F(Contacts, SecretOfAnotherUserCannotBeDecrypted) {
#ifdef _WIN32
    GTEST_SKIP() << "Another Windows account's protection cannot be made from this one.";
#endif
    json record = contact_from_invite(invite(), "Bob");
    test::TempDir other_user;
    test::ScopedEnv other{"XDG_DATA_HOME", other_user.path().string()};
    // The result is dropped: the call is there to give the second folder a key of its own, so the
    // failure below comes from a different key and not from a missing one.
    protect_secret("the other user's own key");
    EXPECT_EQ(error_of(record), "Saved contact could not be decrypted.");
}

TEST_F(Contacts, ExpiryTimesAreReadLoosely) {
    // The record goes straight to invite_from_contact without passing load_contacts, so the loose
    // reading of times has to happen there too.
    json record = contact_from_invite(invite(), "Bob");
    record["expires_at"] = "";
    record["contact_expires_at"] = " 1700000000 ";
    PairInvite read = invite_from_contact(record);
    EXPECT_EQ(read.expires_at, std::nullopt);
    EXPECT_EQ(read.contact_expires_at, 1700000000);
}

}  // namespace
}  // namespace maelstrand
