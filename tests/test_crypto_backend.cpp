// The primitives of core/crypto_backend.h against published known answers (FIPS 180-2,
// RFC 4231, RFC 5869, the GCM specification's test cases, RFC 7748). Every crypto backend runs
// the same cases, so a backend that drifts from the others fails here before it breaks a peer.
#include "core/crypto_backend.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace maelstrand {
namespace {

Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes repeated(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

Bytes counting(int first, int last) {
    Bytes out;
    for (int b = first; b <= last; ++b)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(CryptoBackendSha256, KnownDigestsInOneGoAndInPieces) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        Bytes message = to_bytes(c.message);
        EXPECT_EQ(hex_lower(sha256(message)), c.digest) << c.message;
        // Pieces of 1, 2, 3, ... bytes, so that no piece lines up with the 64-byte blocks.
        Sha256 hasher;
        for (std::size_t at = 0, piece = 1; at < message.size(); at += piece, ++piece)
            hasher.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(hasher.finish_hex(), c.digest) << c.message;
    }
    Sha256 million;
    const Bytes thousand = repeated('a', 1000);
    for (int i = 0; i < 1000; ++i)
        million.update(thousand.data(), thousand.size());
    EXPECT_EQ(million.finish_hex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoBackendHmac, Rfc4231CasesAndTheEmptyKey) {
    struct Case {
        Bytes key;
        std::string data;
        std::string mac;
    };
    const std::vector<Case> cases = {
        {repeated(0x0b, 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {to_bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {repeated(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, to_bytes(c.data))), c.mac) << c.data;
}

TEST(CryptoBackendHkdf, Rfc5869CasesAndTheLengthLimit) {
    struct Case {
        Bytes key, salt, info;
        std::size_t length;
        std::string okm;
    };
    const std::vector<Case> cases = {
        {repeated(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // No salt and no info: the salt is a block of zero bytes.
        {repeated(0x0b, 22),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_lower(hkdf_sha256(c.key, c.salt, c.info, c.length)), c.okm);

    Bytes longest = hkdf_sha256(to_bytes("k"), to_bytes("s"), to_bytes("i"), 255 * 32);
    EXPECT_EQ(hex_lower(Bytes(longest.end() - 32, longest.end())),
              "615731fb221c012561cd34c636f30223ea3f2aa7e2b87b6e405fa6872a8adb49");
    EXPECT_THROW(hkdf_sha256(to_bytes("k"), to_bytes("s"), to_bytes("i"), 255 * 32 + 1),
                 CryptoLibraryError);
}

struct GcmCase {
    const char* name;
    Bytes key, nonce, plaintext, aad;
    std::string sealed;  // ciphertext followed by the tag
};

std::vector<GcmCase> gcm_cases() {
    const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    return {
        {"empty", repeated(0, 32), repeated(0, 12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
        {"one zero block",
         repeated(0, 32),
         repeated(0, 12),
         repeated(0, 16),
         {},
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"with associated data", key, unhex("cafebabefacedbaddecaf888"),
         unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c9595680953"
               "2fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
         unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
         "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
}

TEST(CryptoBackendGcm, KnownCiphertextsSealAndOpenInSeparateBuffersAndInPlace) {
    for (const auto& c : gcm_cases()) {
        SCOPED_TRACE(c.name);
        Bytes sealed =
            aes256gcm_seal(c.key, c.nonce.data(), c.plaintext.data(), c.plaintext.size(), c.aad);
        EXPECT_EQ(hex_lower(sealed), c.sealed);
        Bytes opened;
        ASSERT_TRUE(
            aes256gcm_open(c.key, c.nonce.data(), sealed.data(), sealed.size(), c.aad, opened));
        EXPECT_EQ(opened, c.plaintext);

        Bytes buffer = c.plaintext;
        buffer.resize(c.plaintext.size() + GCM_TAG_BYTES);
        aes256gcm_seal_to(c.key, c.nonce.data(), buffer.data(), c.plaintext.size(), c.aad,
                          buffer.data());
        EXPECT_EQ(hex_lower(buffer), c.sealed);
        ASSERT_TRUE(aes256gcm_open_to(c.key, c.nonce.data(), buffer.data(), buffer.size(), c.aad,
                                      buffer.data()));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - GCM_TAG_BYTES), c.plaintext);
    }
}

TEST(CryptoBackendGcm, AnyChangeToCiphertextTagDataOrNonceIsRefused) {
    const GcmCase c = gcm_cases().back();
    const Bytes sealed = unhex(c.sealed);
    auto opens = [&](Bytes key, Bytes nonce, Bytes message, Bytes aad) {
        Bytes plaintext;
        return aes256gcm_open(key, nonce.data(), message.data(), message.size(), aad, plaintext);
    };
    auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    ASSERT_TRUE(opens(c.key, c.nonce, sealed, c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, flipped(sealed, 0), c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, flipped(sealed, sealed.size() - 1), c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, sealed, flipped(c.aad, 3)));
    EXPECT_FALSE(opens(c.key, c.nonce, sealed, {}));
    EXPECT_FALSE(opens(c.key, flipped(c.nonce, 11), sealed, c.aad));
    EXPECT_FALSE(opens(flipped(c.key, 31), c.nonce, sealed, c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, Bytes(sealed.begin(), sealed.end() - 1), c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, repeated(0, GCM_TAG_BYTES - 1), c.aad));
    EXPECT_THROW(opens(repeated(0, 16), c.nonce, sealed, c.aad), std::invalid_argument);
}

TEST(CryptoBackendX25519, Rfc7748KeysAndAgreement) {
    auto alice = x25519_private_from_raw(
        unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    auto bob = x25519_private_from_raw(
        unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    const Bytes alice_public = x25519_public_raw(alice);
    const Bytes bob_public = x25519_public_raw(bob);
    EXPECT_EQ(hex_lower(alice_public),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hex_lower(bob_public),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hex_lower(x25519_agree(alice, bob_public)), shared);
    EXPECT_EQ(hex_lower(x25519_agree(bob, alice_public)), shared);

    // The peer's u-coordinate has its top bit set, which must be ignored.
    auto scalar = x25519_private_from_raw(
        unhex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"));
    EXPECT_EQ(
        hex_lower(x25519_agree(
            scalar, unhex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
        "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    auto one = x25519_generate();
    auto other = x25519_generate();
    EXPECT_EQ(x25519_agree(one, x25519_public_raw(other)),
              x25519_agree(other, x25519_public_raw(one)));
}

TEST(CryptoBackendX25519, PeerKeysOfSmallOrderOrWrongLengthAreRefused) {
    auto key = x25519_generate();
    Bytes one(32, 0);
    one[0] = 1;
    for (const Bytes& peer : {Bytes(32, 0), one, Bytes(31, 9), Bytes(33, 9), Bytes{}})
        EXPECT_THROW(x25519_agree(key, peer), std::invalid_argument) << hex_lower(peer);
    EXPECT_THROW(x25519_private_from_raw(Bytes(31, 1)), std::invalid_argument);
}

TEST(CryptoBackendRandom, GivesTheAskedLengthAndFreshBytes) {
    EXPECT_TRUE(random_bytes(0).empty());
    EXPECT_EQ(random_bytes(1).size(), 1u);
    EXPECT_EQ(random_bytes(100000).size(), 100000u);
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(CryptoBackendCompare, ConstantTimeEqualCases) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace maelstrand
