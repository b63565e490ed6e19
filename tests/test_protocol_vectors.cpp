// Known answers. The published vectors pin the primitives to their standards; the protocol's own
// vectors pin every value the two ends of a session must compute alike, for fixed inputs, so that
// a change made on both ends at once (a label, a member, an order) cannot pass unnoticed: any
// such change breaks every client of an earlier version. These constants were computed once and
// are never updated to follow the code.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/crypto.h"
#include "session/direct_transfer.h"

namespace maelstrand {
namespace {

// Turns pairs of hex digits into bytes, so "0aff" gives 0A FF. std::stoi throws
// std::invalid_argument when a pair does not begin with a number.
Bytes hex(std::string_view text) {
    // Without this check the last digit of an odd text would be read alone as a small byte: "abc"
    // would give AB 0C.
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Builds a run of bytes that rises by one from `first`: counting(0xa0, 3) is A0 A1 A2. The cast
// would wrap past FF to 00, but no call here goes that far; counting(0xb0, 80) ends exactly at FF.
Bytes counting(std::uint8_t first, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// ---- Published vectors ----

TEST(PublishedVectors, HkdfSha256OfRfc5869) {
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        const char* okm;
    };
    const Case cases[] = {
        {"test case 1", Bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"test case 2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"test case 3",
         Bytes(22, 0x0b),
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        // The length asked of HKDF is that of the expected value: 42 bytes in the first case and
        // 82 in the second. SHA-256 yields 32 bytes a round, so these take two and three rounds
        // and check the chaining between them.
        const Bytes okm = hex(c.okm);
        EXPECT_EQ(hex_lower(hkdf_sha256(c.ikm, c.salt, c.info, okm.size())), c.okm) << c.name;
    }
}

TEST(PublishedVectors, X25519OfRfc7748) {
    // Section 5.2: the function itself on a scalar and a u-coordinate (the second with its top
    // bit set, which the function must ignore).
    struct Case {
        const char* scalar;
        const char* u;
        const char* result;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // Uses the calls a key exchange uses: load a raw private key, then agree with a raw public
    // one. X25519 itself fixes certain bits of the scalar, so the published scalars go in as
    // printed.
    auto x25519 = [](const Bytes& scalar, const Bytes& u) {
        PrivateKey key = x25519_from_private_raw(scalar);
        return x25519_agree(key, u);
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex_lower(x25519(hex(c.scalar), hex(c.u))), c.result) << c.scalar;

    // Section 5.2, iterated: k and u start as 9, then k becomes X25519(k, u) and u the old k.
    Bytes k(32, 0);
    // X25519 numbers are little-endian, so the value 9 goes into the first byte.
    k[0] = 9;
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        Bytes next = x25519(k, u);
        // By now both k and u have been used for `next`. The old k must move into u before k takes
        // the new value; the other way round, the old k would be lost.
        u = std::move(k);
        k = std::move(next);
        // The standard gives results after 1 and after 1000 rounds. The early one tells a wrong
        // function apart from an error that shows only in later rounds.
        if (i == 1) {
            EXPECT_EQ(hex_lower(k),
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex_lower(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");

    // Section 6.1: both ends of the Diffie-Hellman exchange.
    const Bytes alice_private =
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob_private =
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    PrivateKey alice = x25519_from_private_raw(alice_private);
    PrivateKey bob = x25519_from_private_raw(bob_private);
    EXPECT_EQ(hex_lower(x25519_public_raw(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_lower(x25519_public_raw(bob)),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each end combines its own private key with the other's public key, and both must reach the
    // same secret.
    EXPECT_EQ(hex_lower(x25519_agree(alice, x25519_public_raw(bob))), shared);
    EXPECT_EQ(hex_lower(x25519_agree(bob, x25519_public_raw(alice))), shared);
}

TEST(PublishedVectors, Aes256GcmPublishedCases) {
    // The published AES-GCM test cases 13 to 16, the ones with 256-bit keys.
    const char* key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const char* plain15 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b391aafd255";
    const char* cipher15 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662898015ad";
    struct Case {
        const char* name;
        std::string key, iv, plaintext, aad, ciphertext, tag;
    };
    // Case 16 takes the key, nonce and text of case 15, cuts the text to 120 hex digits, which is
    // 60 bytes, and adds associated data. The last AES block is then 12 bytes long instead of 16.
    // GCM encrypts as a stream, so the ciphertext is the same one cut at the same place, and only
    // the tag is new.
    const Case cases[] = {
        {"test case 13", std::string(64, '0'), std::string(24, '0'), "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"test case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"test case 15", key15, "cafebabefacedbaddecaf888", plain15, "", cipher15,
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"test case 16", key15, "cafebabefacedbaddecaf888", std::string(plain15).substr(0, 120),
         "feedfacedeadbeeffeedfacedeadbeefabaddad2", std::string(cipher15).substr(0, 120),
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        const Bytes key = hex(c.key);
        const Bytes iv = hex(c.iv);
        const Bytes plaintext = hex(c.plaintext);
        // The nonce is passed as a bare pointer without a length, so it must hold the full 12
        // bytes; each iv above has 24 hex digits.
        const Bytes sealed =
            aes256gcm_seal(key, iv.data(), plaintext.data(), plaintext.size(), hex(c.aad));
        // The sealed form is the ciphertext with the 16-byte tag behind it, so case 13, which has
        // no plaintext, yields the tag alone.
        EXPECT_EQ(hex_lower(sealed), c.ciphertext + c.tag) << c.name;
        Bytes opened;
        EXPECT_TRUE(
            aes256gcm_open(key, iv.data(), sealed.data(), sealed.size(), hex(c.aad), opened))
            << c.name;
        EXPECT_EQ(opened, plaintext) << c.name;
    }
}

// ---- The protocol's own vectors ----

constexpr const char* PAIRING_KEY =
    "82b2fb5e75c65a850b0a5f92b58d605f799fec6671a07020e583a1cf0f2dd269";
// The text form of the public key that public_key_b64 gives for Alice, whose hex form the X25519
// test above checks. It is the URL-safe alphabet, as the underscore shows.
constexpr const char* ALICE_PUBLIC_KEY = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
// Frozen as text, not as parsed JSON, so that the member order and the lack of spaces written by
// canonical_json are pinned too.
constexpr const char* HELLO = R"({"auth":"oRN_t986qZkhIOcsUKP-lDgVTNrgA-K5Tr3kzHi1RX0",)"
                              R"("public_key":"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo",)"
                              R"("sender":"ALICE234","type":"hello","version":1})";
constexpr const char* MASTER_KEY =
    "c45ae130c1e424e0fb33163a846cad49807351a936c1eb24d5ce069c03cdfbcb";
constexpr const char* CONTROL_KEY =
    "1e2b270073d16829b837a20187c74c0f0c17b455035e67a8b5cfec073b27b63e";
constexpr const char* FINGERPRINT = "feUFcHcXYP31";
constexpr const char* FILE_KEY = "237e31d639b4c418c495eb1642a532801ca0efa7a47c61d06294879aea57a7e9";
constexpr const char* CONTROL_ENVELOPE =
    R"({"ciphertext":"-mVJWrwLPkrrvAprdDsi5ts0l4pYtRfCg4dk9poymD8OW2Zx-iVG9tWW8YQuU-wbNW_c",)"
    R"("nonce":"oKGio6Slpqeoqaqr","sender":"ALICE234","type":"secure","version":1})";
// These 50 bytes are the 12-byte nonce in the clear, a0 to ab, then 22 bytes of ciphertext and a
// 16-byte tag.
constexpr const char* CHUNK =
    "a0a1a2a3a4a5a6a7a8a9aaabe8fcc00275cc50c50dd5d14cf8b557d927a0a6a0c4e796fe01ea8c4cbb1a9c60f0bc"
    "eca86c9e";
constexpr const char* DIRECT_AUTH = "fYED9_1X6YAD2dinGyyOHNeuPKUiM_AcL-sNoGT21vQ";

// Two clients paired with one fixed code, each with a fixed key pair (those of the X25519
// exchange above), sending one fixed file.
struct FixedPair {
    PairCode code{"MAELSTRND2", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
    std::string alice_id = "ALICE234";
    std::string bob_id = "BOBBY567";
    PrivateKey alice = x25519_from_private_raw(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    PrivateKey bob = x25519_from_private_raw(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    std::string alice_public = public_key_b64(alice);
    std::string bob_public = public_key_b64(bob);
    Bytes pairing_key = derive_pairing_key(code);

    // The caller's own key, id and public text come first and the peer's after them. bob_keys
    // passes the same values the other way round, and both calls must give equal keys, so the
    // derivation may not depend on which end runs it.
    SessionKeys alice_keys() const {
        return derive_session_keys(alice, pairing_key, code.session_id, alice_id, alice_public,
                                   bob_id, bob_public);
    }
    SessionKeys bob_keys() const {
        return derive_session_keys(bob, pairing_key, code.session_id, bob_id, bob_public, alice_id,
                                   alice_public);
    }

    std::string file_id = "AAECAwQFBgcICQoLDA0ODw";
    Bytes file_salt = counting(0x10, 16);
    // Derived from Alice's master key. The test of the other end derives the same key from Bob's,
    // with this id and salt.
    Bytes file_key() const { return derive_file_key(alice_keys().master_key, file_id, file_salt); }
};

TEST(ProtocolVectors, FixedInputsGiveTheFrozenValues) {
    const FixedPair pair;
    const SessionKeys keys = pair.alice_keys();
    // A fixed nonce makes the ciphertexts repeatable, which is what lets them be frozen. It is fit
    // for tests alone: GCM loses its protection when a nonce repeats under one key. The envelope
    // and the chunk below share it but use different keys.
    const Bytes nonce = counting(0xa0, GCM_NONCE_BYTES);
    // The accented letter brings non-ASCII text into the payload, so the frozen envelope also pins
    // how such text is encoded before encryption.
    const json payload = {{"kind", "chat"}, {"text", "h\u00e9llo"}};
    const Bytes chunk_plaintext = to_bytes("the first chunk of two");

    struct Case {
        const char* name;
        // Held as a function so that each value is computed in the checking loop, when its own
        // case comes up.
        std::function<std::string()> value;
        const char* expected;
    };
    const Case cases[] = {
        {"pairing key", [&] { return hex_lower(pair.pairing_key); }, PAIRING_KEY},
        {"public key", [&] { return pair.alice_public; }, ALICE_PUBLIC_KEY},
        {"hello",
         [&] {
             return canonical_json(make_hello(pair.pairing_key, pair.code.session_id, pair.alice_id,
                                              pair.alice_public));
         },
         HELLO},
        {"master key", [&] { return hex_lower(keys.master_key); }, MASTER_KEY},
        {"control key", [&] { return hex_lower(keys.control_key); }, CONTROL_KEY},
        {"fingerprint", [&] { return keys.fingerprint; }, FINGERPRINT},
        {"file key", [&] { return hex_lower(pair.file_key()); }, FILE_KEY},
        {"control envelope",
         [&] {
             return canonical_json(encrypt_control_with_nonce(
                 keys.control_key, pair.code.session_id, pair.alice_id, payload, nonce));
         },
         CONTROL_ENVELOPE},
        {"chunk",
         [&] {
             // The encryptor writes through a bare pointer, so the buffer must have its full size
             // beforehand. CHUNK_OVERHEAD is the room for nonce and tag: 22 bytes of text need 50.
             Bytes out(chunk_plaintext.size() + CHUNK_OVERHEAD);
             encrypt_chunk_with_nonce(pair.file_key(), pair.code.session_id, pair.file_id, 0, 2,
                                      chunk_plaintext.data(), chunk_plaintext.size(), nonce,
                                      out.data());
             return hex_lower(out);
         },
         CHUNK},
        {"direct request auth",
         [&] {
             return direct::_direct_auth(pair.file_key(), pair.code.session_id, pair.file_id,
                                         "dG9rZW4tb2YtdGhlLXRyYW5zZmVyLXgx", pair.alice_id,
                                         pair.bob_id);
         },
         DIRECT_AUTH},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value(), c.expected) << c.name;
}

// The frozen values are what the other end reads: it derives the same keys from its side of the
// exchange, accepts the hello, and opens the envelope and the chunk.
TEST(ProtocolVectors, TheOtherEndReadsTheFrozenValues) {
    const FixedPair pair;
    const SessionKeys bob = pair.bob_keys();
    EXPECT_EQ(hex_lower(bob.master_key), MASTER_KEY);
    EXPECT_EQ(hex_lower(bob.control_key), CONTROL_KEY);
    EXPECT_EQ(bob.fingerprint, FINGERPRINT);

    // A hello is checked with the pairing key alone. It cannot rest on the session keys, because
    // deriving those takes the public key that the hello brings.
    EXPECT_NO_THROW(verify_hello(pair.pairing_key, pair.code.session_id, json::parse(HELLO)));
    EXPECT_EQ(decrypt_control(bob.control_key, pair.code.session_id, json::parse(CONTROL_ENVELOPE)),
              (json{{"kind", "chat"}, {"text", "h\u00e9llo"}}));
    // Bob starts from his own master key, so opening the chunk also shows that both ends reach the
    // same file key.
    const Bytes file_key = derive_file_key(bob.master_key, pair.file_id, pair.file_salt);
    EXPECT_EQ(
        to_text(decrypt_chunk(file_key, pair.code.session_id, pair.file_id, 0, 2, hex(CHUNK))),
        "the first chunk of two");
    // The chunk is bound to its place in the file.
    EXPECT_THROW(decrypt_chunk(file_key, pair.code.session_id, pair.file_id, 1, 2, hex(CHUNK)),
                 CryptoError);
}

}  // namespace
}  // namespace maelstrand
