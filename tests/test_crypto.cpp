// The protocol's encodings, pair codes, handshake keys, control envelopes and chunk encryption.
#include <gtest/gtest.h>
#include "tests/support/errors.h"

#include "core/crypto.h"

namespace maelstrand {
namespace {

using maelstrand::test::error_text;

TEST(Base64, RoundTripsWithoutPaddingAndDecodesLeniently) {
    Bytes key = random_bytes(32);
    std::string text = b64e(key);
    // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters; padding would
    // have made it 44.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(b64d(text), key);
    EXPECT_EQ(b64d(text + "="), key);
    // Both alphabets, and characters outside them skipped.
    EXPECT_EQ(b64d("-_-_"), b64d("+/+/"));
    EXPECT_EQ(to_text(b64d("aGVs\nbG8=")), "hello");
    // Lengths 0 to 19 cover the empty input and each remainder of a division by three, which
    // decides how the last group is cut.
    for (std::size_t n = 0; n < 20; ++n) {
        Bytes data = random_bytes(n);
        EXPECT_EQ(b64d(b64e(data)), data) << n;
    }
}

TEST(Base64, RefusesTextThatCannotFormWholeGroups) {
    // Five characters leave one over after a group of four, and its 6 bits cannot fill a byte.
    EXPECT_THROW(b64d("abcde"), DecodeError);
    EXPECT_THROW(b64d("a"), DecodeError);
    EXPECT_THROW(b64d("ab!"), std::invalid_argument);  // pads to 4, leaves two data characters
    // Code that catches only CryptoError will not catch a decoding failure. The extra parentheses
    // keep the macro from splitting its argument at the comma.
    EXPECT_FALSE((std::is_base_of_v<CryptoError, DecodeError>));
}

TEST(CanonicalJson, SortsKeysAndEscapesEverythingOutsidePrintableAscii) {
    // The keys are added out of alphabetical order, so the sorted result cannot come from
    // insertion order.
    json value = json::object();
    value["version"] = 1;
    value["client_id"] = "x";
    EXPECT_EQ(canonical_json(value), R"({"client_id":"x","version":1})");

    struct Case {
        json input;
        std::string expected;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: a surrogate pair
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t\x01", R"("\b\f\n\r\t\u0001")"},
        {"~\x7F", R"("~\u007f")"},
        {json::array({1, true, nullptr, 2.5}), "[1,true,null,2.5]"},
        {100.0, "100.0"},
        {json{{"b", {{"d", 1}, {"c", 2}}}, {"a", json::array()}}, R"({"a":[],"b":{"c":2,"d":1}})"},
        // Bytes that are not UTF-8 (a name from the disk) are written as U+FFFD, one per byte.
        {json{{"k", json::array({"a\xFF\xFE", "\xC3"})}}, R"({"k":["a\ufffd\ufffd","\ufffd"]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_json(c.input), c.expected) << c.input.dump();
}

TEST(PairCode, DisplayFormParsesBackInEveryTypedForm) {
    PairCode code = generate_pair_code();
    EXPECT_EQ(code.session_id.size(), ROOM_CHARS);
    EXPECT_EQ(code.secret.size(), SECRET_CHARS);
    std::string display = code.display();
    // "MD1-" is 4 characters, the session id 10, and the secret makes eight groups of four with a
    // dash before each, 40 more: 54 in all.
    ASSERT_EQ(display.size(), 54u);
    EXPECT_TRUE(display.starts_with("MD1-"));

    std::string lower = display;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare = code.session_id + code.secret;
    // Puts whitespace after each character, a line break where the index is a multiple of five and
    // a blank elsewhere, as in text wrapped by a mail program.
    std::string spaced;
    for (std::size_t i = 0; i < bare.size(); ++i)
        spaced += std::string(1, bare[i]) + (i % 5 ? " " : "\n");
    // Only the first 42 characters after the prefix count. The 9s in "EXTRA99" are not in the
    // base32 alphabet, so the surplus must be cut before the characters are checked. Dropping a
    // leading "MD1" without its dash is unambiguous, because 1 cannot occur in a code.
    for (const std::string& form : {display, lower, bare, "MD1" + bare, spaced, bare + "EXTRA99"}) {
        EXPECT_EQ(parse_pair_code(form), code) << form;
    }
}

TEST(PairCode, RefusesShortCodesAndCharactersOutsideBase32) {
    const std::string valid =
        "ABCDEFGHIJ"
        "KLMNOPQRSTUVWXYZ234567ABCDEFGHIJ";
    ASSERT_NO_THROW(parse_pair_code(valid));
    const std::string too_short =
        "Pairing code is too short. Paste the full code that starts with MD1.";
    // One character short of the 42 needed. With the prefix the text is 45 long and still too
    // short, so the prefix must not be counted.
    EXPECT_EQ(error_text([&] { parse_pair_code(valid.substr(0, 41)); }), too_short);
    EXPECT_EQ(error_text([&] { parse_pair_code("MD1-" + valid.substr(0, 41)); }), too_short);
    // Base32 uses A to Z and 2 to 7, which leaves out exactly these four digits. The length stays
    // at 42, so the length check passes and the alphabet check has to catch them.
    for (char bad : {'0', '1', '8', '9'}) {
        std::string code = valid;
        code[20] = bad;
        EXPECT_EQ(error_text([&] { parse_pair_code(code); }),
                  "Pairing code has invalid characters.");
    }
    EXPECT_THROW(parse_pair_code(""), std::invalid_argument);
}

// One side of a connection, with fresh random values for each object. The key must be declared
// before public_key, which is computed from it.
struct End {
    PrivateKey key = create_private_key();
    std::string id = new_client_id();
    std::string public_key = public_key_b64(key);
};

TEST(Handshake, BothEndsDeriveTheSameKeysWhicheverIdIsSmaller) {
    PairCode code = generate_pair_code();
    Bytes pairing_key = derive_pairing_key(code);
    // The pairing key depends on the code's content, not on the form in which it was typed.
    EXPECT_EQ(pairing_key, derive_pairing_key(parse_pair_code(code.display())));
    // The ids are random, so a single round would test one order of the two. Eight rounds make it
    // very likely that both orders occur, though nothing forces it.
    for (int round = 0; round < 8; ++round) {
        End a, b;
        // Reports a refusal by throwing, which ends the test as a failure, so no assertion is
        // needed around it.
        verify_hello(pairing_key, code.session_id,
                     make_hello(pairing_key, code.session_id, a.id, a.public_key));
        // Each side passes its own key, id and public key first and the peer's after them. The
        // results must agree although the arguments are in opposite order.
        auto ka = derive_session_keys(a.key, pairing_key, code.session_id, a.id, a.public_key, b.id,
                                      b.public_key);
        auto kb = derive_session_keys(b.key, pairing_key, code.session_id, b.id, b.public_key, a.id,
                                      a.public_key);
        EXPECT_EQ(ka.master_key, kb.master_key);
        EXPECT_EQ(ka.control_key, kb.control_key);
        EXPECT_EQ(ka.fingerprint, kb.fingerprint);
        EXPECT_EQ(ka.fingerprint.size(), 12u);
        // Control messages have a key separate from the master key, so one must not simply repeat
        // the other.
        EXPECT_NE(ka.master_key, ka.control_key);
    }
}

TEST(Handshake, HelloRefusals) {
    PairCode code = generate_pair_code();
    Bytes key = derive_pairing_key(code);
    End a;
    json hello = make_hello(key, code.session_id, a.id, a.public_key);
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["version"], 1);
    EXPECT_EQ(hello["auth"].get<std::string>().size(), 43u);

    PairCode other = generate_pair_code();
    // Same secret under a different session id, which shows that the session id takes part in the
    // proof as well.
    PairCode other_room{other.session_id, code.secret};
    json swapped = hello;
    // The auth value is still the one made for the old public key, so replacing the key on the way
    // is noticed.
    swapped["public_key"] = End{}.public_key;
    json wrong_type = hello;
    wrong_type["type"] = "secure";
    json wrong_version = hello;
    wrong_version["version"] = 2;
    json short_key = hello;
    // One byte less than a valid key. The auth value is made again for it below, so the proof
    // holds and only the check of the key itself can refuse the message.
    short_key["public_key"] = b64e(random_bytes(31));
    short_key["auth"] =
        make_hello(key, code.session_id, a.id, short_key["public_key"].get<std::string>())["auth"];

    const std::string unproven = "The peer did not prove they know the pairing code.";
    struct Case {
        const char* name;
        Bytes verifier_key;
        std::string room;
        json message;
        std::string expected;
    };
    const Case cases[] = {
        {"another secret", derive_pairing_key(other), code.session_id, hello, unproven},
        {"another session id", derive_pairing_key(other_room), other.session_id, hello, unproven},
        {"key swapped after signing", key, code.session_id, swapped, unproven},
        {"another type", key, code.session_id, wrong_type, "Not a hello message."},
        {"version 2", key, code.session_id, wrong_version, "Unsupported protocol version."},
        {"31-byte key", key, code.session_id, short_key, "Invalid peer public key."},
        {"not an object", key, code.session_id, json::array(), "Not a hello message."},
    };
    for (const auto& c : cases) {
        try {
            verify_hello(c.verifier_key, c.room, c.message);
            // Reached only when nothing was thrown. An exception other than CryptoError is not
            // caught here and fails the test too.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CryptoError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
    }
}

TEST(ControlEnvelope, BindsSenderAndSessionAndRequiresAnObject) {
    Bytes key = random_bytes(32);
    json payload = {{"kind", "chat"}, {"payload", {{"text", "caf\xC3\xA9"}}}};
    json envelope = encrypt_control(key, "ROOMROOMRO", "SENDERAA", payload);
    EXPECT_EQ(envelope["type"], "secure");
    // 16 characters of base64 are a nonce of 12 bytes.
    EXPECT_EQ(envelope["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(decrypt_control(key, "ROOMROOMRO", envelope), payload);

    const std::string undecryptable = "Could not decrypt secure message.";
    json other_sender = envelope;
    // The sender is readable in the envelope but bound to the ciphertext, so changing the name
    // alone makes decryption fail.
    other_sender["sender"] = "SENDERBB";
    json tampered = envelope;
    std::string text = tampered["ciphertext"];
    // Picks a letter that differs from the present one in either case. The fourth character closes
    // a full group, so all its bits count; at the end of the text a change could fall on unused
    // bits.
    text[3] = text[3] == 'A' ? 'B' : 'A';
    tampered["ciphertext"] = text;
    json missing_nonce = envelope;
    missing_nonce.erase("nonce");
    struct Case {
        const char* name;
        Bytes key;
        std::string room;
        json envelope;
        std::string expected;
    };
    // A missing nonce is reported like a failed decryption, not as a format error. The array
    // payload decrypts correctly and is refused afterwards, because callers expect an object with
    // keys.
    const Case cases[] = {
        {"another sender", key, "ROOMROOMRO", other_sender, undecryptable},
        {"another session", key, "ROOMROOMRX", envelope, undecryptable},
        {"another key", random_bytes(32), "ROOMROOMRO", envelope, undecryptable},
        {"altered ciphertext", key, "ROOMROOMRO", tampered, undecryptable},
        {"missing nonce", key, "ROOMROOMRO", missing_nonce, undecryptable},
        {"a hello", key, "ROOMROOMRO", json{{"type", "hello"}}, "Not a secure message."},
        {"array payload", key, "ROOMROOMRO",
         encrypt_control(key, "ROOMROOMRO", "SENDERAA", json::array()),
         "Secure message payload was not an object."},
    };
    for (const auto& c : cases) {
        try {
            decrypt_control(c.key, c.room, c.envelope);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CryptoError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
    }
}

TEST(ChunkEncryption, RoundTripsAndBindsPlaceFileSessionAndCount) {
    Bytes master = random_bytes(32);
    std::string file_id = new_file_id();
    // An id of 22 characters corresponds to 16 bytes in base64 without padding.
    EXPECT_EQ(file_id.size(), 22u);
    Bytes salt = new_file_salt();
    Bytes key = derive_file_key(master, file_id, salt);
    // Even with the same salt, two files of one session get different keys.
    EXPECT_NE(key, derive_file_key(master, new_file_id(), salt));
    EXPECT_EQ(key, derive_file_key(master, file_id, salt));

    Bytes plain = random_bytes(1000);
    Bytes sealed = encrypt_chunk(key, "ROOMROOMRO", file_id, 3, 9, plain);
    Bytes again = encrypt_chunk(key, "ROOMROOMRO", file_id, 3, 9, plain);
    // Sealing adds 28 bytes to the 1000: 12 at the front, which the next check finds to differ
    // between calls, and 16 more. An empty chunk is therefore 28 bytes long.
    ASSERT_EQ(sealed.size(), 1028u);
    // The same chunk sealed twice must not start alike: using a nonce again under one key would
    // undo the protection.
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 12), Bytes(again.begin(), again.begin() + 12));
    EXPECT_EQ(decrypt_chunk(key, "ROOMROOMRO", file_id, 3, 9, sealed), plain);
    EXPECT_EQ(encrypt_chunk(key, "ROOMROOMRO", file_id, 0, 1, Bytes{}).size(), 28u);

    Bytes flipped = sealed;
    // Index 500 lies well past the first 12 bytes, so this alters the encrypted content and not
    // the nonce.
    flipped[500] ^= 1;
    // Chunks are numbered from 0 in calls but from 1 in messages, so index 4 is reported as chunk
    // 5. The bytes are intact here; only the claimed position is wrong, as only the total is in
    // the next check.
    EXPECT_EQ(error_text([&] { decrypt_chunk(key, "ROOMROOMRO", file_id, 4, 9, sealed); }),
              "Could not decrypt chunk 5.");
    EXPECT_EQ(error_text([&] { decrypt_chunk(key, "ROOMROOMRO", file_id, 3, 10, sealed); }),
              "Could not decrypt chunk 4.");
    EXPECT_THROW(decrypt_chunk(key, "ROOMROOMRX", file_id, 3, 9, sealed), CryptoError);
    EXPECT_THROW(decrypt_chunk(key, "ROOMROOMRO", new_file_id(), 3, 9, sealed), CryptoError);
    EXPECT_THROW(decrypt_chunk(key, "ROOMROOMRO", file_id, 3, 9, flipped), CryptoError);
    // Twelve bytes leave nothing after the nonce and are refused by length. Twenty get past that
    // check and fail in decryption instead.
    EXPECT_EQ(error_text([&] { decrypt_chunk(key, "ROOMROOMRO", file_id, 0, 1, Bytes(12)); }),
              "Encrypted chunk is too short.");
    EXPECT_EQ(error_text([&] { decrypt_chunk(key, "ROOMROOMRO", file_id, 0, 1, Bytes(20)); }),
              "Could not decrypt chunk 1.");
}

TEST(ChunkSize, FollowsTheWorkedTable) {
    // 64 bits are needed because the largest size below, 10240 MiB, is 10737418240 bytes and does
    // not fit in 32.
    const std::int64_t MiB = 1048576;
    struct Case {
        std::int64_t size, chunk;
    };
    // The size is divided by 48 and rounded up to whole MiB, then kept between 1 and 64 MiB. 100
    // MiB / 48 is about 2.08 and gives 3, and one byte over 48 MiB already gives 2. 3072 MiB
    // reaches 64 exactly; above that the chunk stops growing and the number of chunks rises. Zero
    // and negative sizes get the minimum.
    const Case cases[] = {{0, MiB},
                          {-5, MiB},
                          {MiB, MiB},
                          {48 * MiB, MiB},
                          {48 * MiB + 1, 2 * MiB},
                          {100 * MiB, 3 * MiB},
                          {1024 * MiB, 22 * MiB},
                          {3072 * MiB, 64 * MiB},
                          {3072 * MiB + 1, 64 * MiB},
                          {10240 * MiB, 64 * MiB}};
    for (const auto& c : cases)
        EXPECT_EQ(choose_chunk_size(c.size), c.chunk) << c.size;
}

}  // namespace
}  // namespace maelstrand
