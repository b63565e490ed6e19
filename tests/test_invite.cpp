/*
 * Checks both directions of the relay invite text: a writer that packs a pair code, a relay
 * address and an access token into a prefixed base64 body, and parse_invite, which unpacks it
 * again. One fixed code runs through most cases, so the decoded JSON can be compared byte for
 * byte, while a valid payload built by hand is altered one key at a time to reach the refusals.
 * Those tests compare the whole message, so a change of wording in the parser fails here too. A
 * bare pair code without the prefix goes through the same parser.
 */
#include "core/invite.h"
#include "tests/support/errors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace maelstrand {
namespace {

// display() writes this pair as MD1, the first part whole, then the second cut into eight groups
// of four.
const PairCode CODE{"ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ"};

// An invite whose payload is exactly `payload`, for shapes the writer never makes.
std::string invite_of(const json& payload) {
    return "QMD1-" + b64e(to_bytes(canonical_json(payload)));
}

// Holds just the four members a relay invite needs, so when a case drops or replaces one, that
// member alone causes the error.
json valid_payload() {
    return {{"v", 1},
            {"pair", CODE.display()},
            {"relay_url", "https://relay.example"},
            {"relay_token", "rt"}};
}

std::string error_of(const std::string& text) {
    return test::error_text([&] { parse_invite(text); });
}

TEST(Invite, WriterOutputIsCanonicalSortedPayload) {
    std::string text =
        create_relay_invite(CODE, " https://relay.example\n", "\trt ", " https://account.example ",
                            " ct ", 1700003600, 1702592000);
    ASSERT_TRUE(text.starts_with("QMD1-"));
    // substr(5) drops the five characters of QMD1-. Each argument has lost its outer blanks by
    // now: "\trt " is written as rt.
    EXPECT_EQ(to_text(b64d(text.substr(5))),
              "{\"api_url\":\"https://account.example\",\"contact_expires_at\":1702592000,"
              "\"contact_token\":\"ct\",\"expires_at\":1700003600,"
              "\"pair\":\"MD1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ\","
              "\"relay_token\":\"rt\",\"relay_url\":\"https://relay.example\",\"v\":1}");
    // Blank optional texts and absent times are left out, not written empty.
    EXPECT_EQ(to_text(b64d(create_relay_invite(CODE, "https://r", "t", "  ", "").substr(5))),
              "{\"pair\":\"MD1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ\","
              "\"relay_token\":\"t\",\"relay_url\":\"https://r\",\"v\":1}");
}

TEST(Invite, ReaderReturnsWhatTheWriterWasGiven) {
    PairCode code = generate_pair_code();
    // The times 17 and 18 come back as given, so parsing does not refuse an invite for having
    // expired.
    PairInvite full = parse_invite(create_relay_invite(code, " https://relay.example ", " rt ",
                                                       " https://acct.example ", " ct ", 17, 18));
    EXPECT_EQ(full, (PairInvite{code, "https://relay.example", "rt", "https://acct.example", "ct",
                                17, 18}));

    PairInvite bare = parse_invite(create_relay_invite(code, "https://r", "t", " ", " "));
    EXPECT_EQ(bare, (PairInvite{code, "https://r", "t", "", "", std::nullopt, std::nullopt}));
}

TEST(Invite, PrefixInAnyCaseAndSurroundingBlanksButBodyIsCaseSensitive) {
    std::string text = create_relay_invite(CODE, "https://r", "t");
    std::string body = text.substr(5);
    // C2 A0 is a no-break space and E3 80 80 an ideographic one, so trimming must know Unicode
    // blanks as well as ASCII ones.
    for (const std::string& pasted : {"qmd1-" + body, "Qmd1-" + body, "  \r\n" + text + "\n\t ",
                                      "\xC2\xA0" + text + "\xE3\x80\x80"}) {
        EXPECT_EQ(parse_invite(pasted).pair_code, CODE) << pasted;
    }
    std::string lowered_body = "QMD1-";
    for (char c : body)
        lowered_body += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Guards the test itself: a body without capitals would come through the lowering unchanged,
    // and the throw below would prove nothing.
    EXPECT_NE(lowered_body, text);
    EXPECT_THROW(parse_invite(lowered_body), std::invalid_argument);
}

TEST(Invite, BarePairCodesBecomeInvitesWithEmptyRelayFields) {
    const std::string display = CODE.display();
    std::string lower, plain;
    for (char c : display) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c != '-')
            plain += c;
    }
    PairInvite expected;
    expected.pair_code = CODE;
    // plain.substr(3) drops MD1 as well, so the code is accepted even without its own prefix.
    for (const std::string& pasted :
         {display, lower, plain, "  " + display + "\r\n", plain.substr(3)}) {
        EXPECT_EQ(parse_invite(pasted), expected) << pasted;
    }
}

TEST(Invite, RefusalsSayWhatIsWrong) {
    const std::string unreadable =
        "This invite could not be read. Paste the full invite that begins with QMD1.";
    const std::string unsupported = "This invite has an unsupported format.";
    const std::string no_relay = "This invite lacks the relay access details.";
    const std::string too_short =
        "Pairing code is too short. Paste the full code that starts with MD1.";
    const std::string invalid = "Pairing code has invalid characters.";

    auto without = [](const char* key) {
        json p = valid_payload();
        p.erase(key);
        return p;
    };
    auto with = [](const char* key, json value) {
        json p = valid_payload();
        p[key] = std::move(value);
        return p;
    };
    struct Case {
        std::string text;
        std::string error;
    };
    // The version must be the number 1: "1" and true are refused, though json_to_int would turn
    // both into 1. A missing pair reads as too short, just like an empty paste, while the pair
    // with a 0 has its full length and fails on that character.
    const std::vector<Case> cases = {
        {"QMD1-", unreadable},
        {"QMD1-A", unreadable},  // one character too many for whole base64 groups
        {"QMD1-" + b64e(Bytes{0xFF, 0xFE, 0x7B}), unreadable},  // not UTF-8
        {"QMD1-" + b64e(to_bytes("{\"v\": 1,")), unreadable},   // not JSON
        {invite_of(json::array({1})), unsupported},
        {invite_of("text"), unsupported},
        {invite_of(without("v")), unsupported},
        {invite_of(with("v", 2)), unsupported},
        {invite_of(with("v", "1")), unsupported},
        {invite_of(with("v", true)), unsupported},
        {invite_of(without("pair")), too_short},
        {invite_of(with("pair", "MD1-ABCDEFGHIJ")), too_short},
        {invite_of(with("pair", "MD1-ABCDEFGHI0-KLMN-OPQR-STUV-WXYZ-2345-67AB-CDEF-GHIJ")),
         invalid},
        {invite_of(without("relay_token")), no_relay},
        {invite_of(with("relay_token", "  ")), no_relay},
        {invite_of(without("relay_url")), no_relay},
        {invite_of(with("relay_url", nullptr)), no_relay},
        {"MD1-ABCDEFGHIJ-KLMN", too_short},
        {"", too_short},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Invite, ExpiryTimesAreReadAsWholeNumbers) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    // A number loses its fraction, so 1700000000.9 gives 1700000000, and text is trimmed before it
    // is read.
    const std::vector<Case> cases = {
        {1700000000.9, 1700000000},   {1700000000, 1700000000},
        {" 1700000000 ", 1700000000}, {"-5", -5},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        json payload = valid_payload();
        payload["expires_at"] = c.value;
        payload["contact_expires_at"] = c.value;
        PairInvite invite = parse_invite(invite_of(payload));
        EXPECT_EQ(invite.expires_at, c.expected) << c.value;
        EXPECT_EQ(invite.contact_expires_at, c.expected) << c.value;
    }
    // Only null stands for an absent time: empty text is refused, and so is "1.5", although the
    // number 1700000000.9 passes above.
    for (const json& bad : {json("soon"), json("1.5"), json(""), json::array()}) {
        json payload = valid_payload();
        payload["expires_at"] = bad;
        EXPECT_THROW(parse_invite(invite_of(payload)), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace maelstrand
