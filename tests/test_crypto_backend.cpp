// The primitives of core/crypto_backend.h where test_protocol_vectors.cpp does not reach: the
// published answers of SHA-256 and HMAC-SHA256, and the edges (limits, in-place use, refusals)
// where two crypto libraries could each behave in their own way. Every crypto backend runs the
// same cases, so a backend that drifts from the others fails here before it breaks a peer.
#include "core/crypto_backend.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace maelstrand {
namespace {

// Takes two hex digits per byte, so "feed" becomes the bytes fe and ed. The bound i + 1 < size
// means an odd last digit is dropped and an empty text gives no bytes. A pair that does not start
// with a hex digit makes std::stoi throw, which fails the test that asked for it.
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

TEST(CryptoBackendSha256, KnownDigestsInOneGoAndInPieces) {
    struct Case {
        std::string message;
        std::string digest;
    };
    // The 56-byte message leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length (56 + 1 + 8 = 65), so the padding must spill into a second block.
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
        // at moves on by the piece just used before piece grows. For 56 bytes the pieces 1 to 10
        // cover 55, and std::min trims the eleventh to the single byte left. The empty message
        // never enters the loop, so it checks a finish without any update.
        for (std::size_t at = 0, piece = 1; at < message.size(); at += piece, ++piece)
            hasher.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(hasher.finish_hex(), c.digest) << c.message;
    }
    // One million bytes in updates of 1000. As 1000 is 15 * 64 + 40, most updates begin inside a
    // block and the hasher has to carry the remainder over.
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
    // The last case has neither key nor data, where an empty Bytes may give a null data() with
    // length 0; the MAC must still come out.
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

TEST(CryptoBackendHkdf, TheLongestOutputAndNoLonger) {
    // HKDF numbers its 32-byte output blocks with one byte, so 255 blocks (8160 bytes) is the
    // limit. Each block feeds the next, so comparing only the last one checks the whole chain.
    Bytes longest = hkdf_sha256(to_bytes("k"), to_bytes("s"), to_bytes("i"), 255 * 32);
    EXPECT_EQ(hex_lower(Bytes(longest.end() - 32, longest.end())),
              "615731fb221c012561cd34c636f30223ea3f2aa7e2b87b6e405fa6872a8adb49");
    // Byte 8161 would need a block 256; the call must throw, not wrap the counter or return a
    // shorter output.
    EXPECT_THROW(hkdf_sha256(to_bytes("k"), to_bytes("s"), to_bytes("i"), 255 * 32 + 1),
                 CryptoLibraryError);
}

struct GcmCase {
    Bytes key, nonce, plaintext, aad;
    std::string sealed;  // ciphertext followed by the tag
};

// Published AES-256-GCM test case 16: a 256-bit key, associated data, and a plaintext that
// ends inside a block.
GcmCase gcm_case() {
    const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    return {
        key, unhex("cafebabefacedbaddecaf888"),
        unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c9595680953"
              "2fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
        unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"};
}

TEST(CryptoBackendGcm, SealsAndOpensInPlace) {
    const GcmCase c = gcm_case();
    Bytes buffer = c.plaintext;
    // The tag goes right behind the ciphertext, so the buffer grows from 60 to 76 bytes first.
    // Growing may move the storage, so it has to happen before data() is taken.
    buffer.resize(c.plaintext.size() + GCM_TAG_BYTES);
    aes256gcm_seal_to(c.key, c.nonce.data(), buffer.data(), c.plaintext.size(), c.aad,
                      buffer.data());
    EXPECT_EQ(hex_lower(buffer), c.sealed);
    // The length passed here includes the tag. Only the first 60 bytes are plaintext afterwards,
    // so the comparison below leaves the last 16 out.
    ASSERT_TRUE(aes256gcm_open_to(c.key, c.nonce.data(), buffer.data(), buffer.size(), c.aad,
                                  buffer.data()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - GCM_TAG_BYTES), c.plaintext);
}

TEST(CryptoBackendGcm, AnyChangeToCiphertextTagDataOrNonceIsRefused) {
    const GcmCase c = gcm_case();
    const Bytes sealed = unhex(c.sealed);
    // Takes everything by value and opens into a new buffer, so no case can affect the next.
    auto opens = [&](Bytes key, Bytes nonce, Bytes message, Bytes aad) {
        Bytes plaintext;
        return aes256gcm_open(key, nonce.data(), message.data(), message.size(), aad, plaintext);
    };
    auto flipped = [](Bytes bytes, std::size_t at) {
        bytes[at] ^= 0x01;
        return bytes;
    };
    // The untouched message must open first; otherwise the refusals below could all pass for an
    // unrelated reason.
    ASSERT_TRUE(opens(c.key, c.nonce, sealed, c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, flipped(sealed, 0), c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, flipped(sealed, sealed.size() - 1), c.aad));
    EXPECT_FALSE(opens(c.key, c.nonce, sealed, flipped(c.aad, 3)));
    EXPECT_FALSE(opens(c.key, c.nonce, sealed, {}));
    EXPECT_FALSE(opens(c.key, flipped(c.nonce, 11), sealed, c.aad));
    EXPECT_FALSE(opens(flipped(c.key, 31), c.nonce, sealed, c.aad));
    // With one byte gone the last 16 bytes no longer line up with the real tag, so the check has
    // to fail.
    EXPECT_FALSE(opens(c.key, c.nonce, Bytes(sealed.begin(), sealed.end() - 1), c.aad));
    // 15 bytes cannot even hold a tag; subtracting the tag size from that unsigned length would
    // wrap around, so this must be refused as a plain false.
    EXPECT_FALSE(opens(c.key, c.nonce, repeated(0, GCM_TAG_BYTES - 1), c.aad));
    // 16 bytes is a valid AES-128 key length, but here it is a caller's mistake, reported by an
    // exception and not by false as for a forged message.
    EXPECT_THROW(opens(repeated(0, 16), c.nonce, sealed, c.aad), std::invalid_argument);
}

TEST(CryptoBackendX25519, FreshKeysAgree) {
    auto one = x25519_generate();
    auto other = x25519_generate();
    // Two equal key pairs would agree trivially, so the keys must differ for the next check to
    // mean anything.
    EXPECT_NE(x25519_public_raw(one), x25519_public_raw(other));
    EXPECT_EQ(x25519_agree(one, x25519_public_raw(other)),
              x25519_agree(other, x25519_public_raw(one)));
}

TEST(CryptoBackendX25519, PeerKeysOfSmallOrderOrWrongLengthAreRefused) {
    auto key = x25519_generate();
    Bytes one(32, 0);
    // X25519 keys are little-endian, so this encodes the number 1. Like 0, it is a point of small
    // order that gives an all-zero shared secret whatever the private key.
    one[0] = 1;
    for (const Bytes& peer : {Bytes(32, 0), one, Bytes(31, 9), Bytes(33, 9), Bytes{}})
        EXPECT_THROW(x25519_agree(key, peer), std::invalid_argument) << hex_lower(peer);
    EXPECT_THROW(x25519_from_private_raw(Bytes(31, 1)), std::invalid_argument);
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
    // The explicit length 3 keeps the zero byte and what follows it. A comparison that stopped at
    // the zero would see "a" twice and call them equal.
    EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace maelstrand
