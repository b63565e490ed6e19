// The primitives the protocol is built from (SHA-256, HMAC-SHA256, HKDF-SHA256, AES-256-GCM,
// X25519, random bytes), over one crypto library per platform: OpenSSL where it is available,
// libgcrypt (with the system's random source) on Windows. The build picks the backend; nothing
// of either library shows through this header.
//
// Threading: every function is stateless and safe from any thread; a Sha256 object belongs to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace maelstrand {

// A call into the crypto library failed for a reason other than bad input (out of memory, a
// broken library).
class CryptoLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Bytes random_bytes(std::size_t count);

Bytes sha256(const std::uint8_t* data, std::size_t size);
inline Bytes sha256(const Bytes& data) {
    return sha256(data.data(), data.size());
}

// Incremental SHA-256 for data that does not fit in memory (whole files).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    // A moved-from hash may only be assigned to or destroyed.
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(const std::uint8_t* data, std::size_t size);
    Bytes finish();
    std::string finish_hex() { return hex_lower(finish()); }

    struct State;  // the backend's hashing context

  private:
    std::unique_ptr<State> state_;
};

Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t size);
inline Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
    return hmac_sha256(key, data.data(), data.size());
}
bool constant_time_equal(std::string_view a, std::string_view b);

// Fails with CryptoLibraryError for a length above 255 * 32 bytes, which HKDF cannot give.
Bytes hkdf_sha256(const Bytes& input_key, const Bytes& salt, const Bytes& info, std::size_t length);

constexpr std::size_t GCM_NONCE_BYTES = 12;
constexpr std::size_t GCM_TAG_BYTES = 16;

// Returns the ciphertext followed by the 16-byte tag.
Bytes aes256gcm_seal(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                     std::size_t plaintext_size, const Bytes& aad);
// The same into `out`, which must have room for plaintext_size + GCM_TAG_BYTES bytes, for
// callers that seal one large piece after another in the same buffer.
void aes256gcm_seal_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                       std::size_t plaintext_size, const Bytes& aad, std::uint8_t* out);
// Authenticates and decrypts ciphertext-with-tag; returns false when the tag does not match
// (or the input is shorter than a tag), leaving `plaintext` unspecified.
bool aes256gcm_open(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                    std::size_t sealed_size, const Bytes& aad, Bytes& plaintext);
// The same into `out`, which must have room for sealed_size - GCM_TAG_BYTES bytes and may be
// `sealed` itself (decryption in place).
bool aes256gcm_open_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                       std::size_t sealed_size, const Bytes& aad, std::uint8_t* out);

// An X25519 private key, kept in the backend's own form. Move-only.
class X25519PrivateKey {
  public:
    struct State;

    explicit X25519PrivateKey(std::unique_ptr<State> state);
    ~X25519PrivateKey();
    X25519PrivateKey(X25519PrivateKey&&) noexcept;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept;

    const State& state() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

X25519PrivateKey x25519_generate();
// The key of 32 given private bytes (the RFC 7748 scalar before clamping); for known-answer
// tests, since a key must be random. Fails with std::invalid_argument for another length.
X25519PrivateKey x25519_from_private_raw(const Bytes& raw);
Bytes x25519_public_raw(const X25519PrivateKey& key);
// Fails with std::invalid_argument when the peer key is unusable or the agreement fails
// (an all-zero shared secret among them).
Bytes x25519_agree(const X25519PrivateKey& own_private, const Bytes& peer_public_raw);

}  // namespace maelstrand
