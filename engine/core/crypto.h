// The protocol's cryptography: wire encodings, pair codes, the handshake that turns a shared pair
// code into session keys, sealed control envelopes, and the per-file chunk encryption.
//
// Everything here is a pure function of its arguments plus the operating system's secure random
// source: nothing keeps state, nothing does I/O, and any thread may call any function.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/crypto_backend.h"
#include "core/json_util.h"

namespace maelstrand {

constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::string_view CODE_PREFIX = "MD1";
constexpr std::size_t ROOM_CHARS = 10;
constexpr std::size_t SECRET_CHARS = 32;

// Key-derivation labels of protocol version 1. Changing any of them breaks every peer.
namespace labels {
inline constexpr std::string_view PAIRING_SALT = "pair-v1:";
inline constexpr std::string_view PAIRING_KEY = "maelstrand pairing key v1";
inline constexpr std::string_view TRANSCRIPT = "maelstrand transcript v1";
inline constexpr std::string_view SESSION_KEYS = "maelstrand session keys v1";
inline constexpr std::string_view FILE_KEY = "maelstrand file key v1:";
static_assert(PAIRING_SALT.size() == 8 && PAIRING_SALT.back() == ':');
static_assert(PAIRING_KEY.size() == 25);
static_assert(TRANSCRIPT.size() == 24);
static_assert(SESSION_KEYS.size() == 26);
static_assert(FILE_KEY.size() == 23 && FILE_KEY.back() == ':');
}  // namespace labels

// A message or chunk that cannot be authenticated or decrypted.
class CryptoError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Text that is not valid base64url (whole groups could not be formed).
class DecodeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct PairCode {
    std::string session_id;  // ROOM_CHARS base32 characters; names the relay session
    std::string secret;      // SECRET_CHARS base32 characters; never leaves the pair code

    // "MD1-" + session id + "-" + the secret in eight hyphen-joined groups of four.
    std::string display() const;
    bool operator==(const PairCode&) const = default;
};

// Whether `text` has the form of a pair code's session id (ROOM_CHARS characters of the base32
// alphabet A-Z, 2-7): the relay sessions that services accept.
bool is_session_id(std::string_view text);

struct SessionKeys {
    Bytes master_key;         // 32 bytes: root of the per-file keys
    Bytes control_key;        // 32 bytes: AES-256-GCM key of the secure envelopes
    std::string fingerprint;  // 12 base64url characters, identical on both ends
};

using PrivateKey = X25519PrivateKey;

std::string b64e(const Bytes& data);
Bytes b64d(std::string_view text);

PairCode generate_pair_code();
// Fails with std::invalid_argument (not CryptoError) for a code that is too short or holds a
// character outside the base32 alphabet.
PairCode parse_pair_code(std::string_view text);
std::string new_client_id();

Bytes derive_pairing_key(const PairCode& code);
PrivateKey create_private_key();
std::string public_key_b64(const PrivateKey& key);

json make_hello(const Bytes& pairing_key, std::string_view session_id, std::string_view client_id,
                std::string_view public_key);
// Returns normally exactly when the hello's author knew the same session id and secret.
void verify_hello(const Bytes& pairing_key, std::string_view session_id, const json& message);

SessionKeys derive_session_keys(const PrivateKey& own_private, const Bytes& pairing_key,
                                std::string_view session_id, std::string_view own_client_id,
                                std::string_view own_public_key, std::string_view peer_client_id,
                                std::string_view peer_public_key);

json encrypt_control(const Bytes& control_key, std::string_view session_id,
                     std::string_view sender_client_id, const json& payload);
// encrypt_control with the given GCM_NONCE_BYTES nonce instead of a random one: for known-answer
// tests only, since a nonce used twice under one key breaks the encryption.
json encrypt_control_with_nonce(const Bytes& control_key, std::string_view session_id,
                                std::string_view sender_client_id, const json& payload,
                                const Bytes& nonce);
json decrypt_control(const Bytes& control_key, std::string_view session_id, const json& envelope);

// ---- File chunks ----

constexpr std::int64_t CHUNK_SIZE = 1048576;
constexpr std::int64_t TARGET_FILE_CHUNKS = 48;
constexpr std::int64_t MAX_CHUNK_SIZE = 67108864;
constexpr std::int64_t CHUNK_SIZE_GRANULARITY = 1048576;
// Nonce in front, tag behind: an encrypted chunk is this much longer than its plaintext.
constexpr std::int64_t CHUNK_OVERHEAD = 28;

std::string new_file_id();
Bytes new_file_salt();
Bytes derive_file_key(const Bytes& master_key, std::string_view file_id, const Bytes& salt);
Bytes file_chunk_aad(std::string_view session_id, std::string_view file_id, std::int64_t index,
                     std::int64_t total_chunks);
Bytes encrypt_chunk(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, const std::uint8_t* plaintext,
                    std::size_t size);
inline Bytes encrypt_chunk(const Bytes& file_key, std::string_view session_id,
                           std::string_view file_id, std::int64_t index, std::int64_t total_chunks,
                           const Bytes& plaintext) {
    return encrypt_chunk(file_key, session_id, file_id, index, total_chunks, plaintext.data(),
                         plaintext.size());
}
Bytes decrypt_chunk(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, const Bytes& encrypted);
// The two above in the caller's buffers, for a stream that handles one large chunk after
// another. encrypt_chunk_to writes size + CHUNK_OVERHEAD bytes to `out`; the plaintext may
// already lie at out + GCM_NONCE_BYTES, and is then encrypted where it is.
// decrypt_chunk_in_place decrypts the `size` bytes at `encrypted` where they are: the plaintext
// then starts at encrypted + GCM_NONCE_BYTES, and its length is returned.
void encrypt_chunk_to(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                      std::int64_t index, std::int64_t total_chunks, const std::uint8_t* plaintext,
                      std::size_t size, std::uint8_t* out);
// encrypt_chunk_to with the given GCM_NONCE_BYTES nonce instead of a random one: for
// known-answer tests only, like encrypt_control_with_nonce.
void encrypt_chunk_with_nonce(const Bytes& file_key, std::string_view session_id,
                              std::string_view file_id, std::int64_t index,
                              std::int64_t total_chunks, const std::uint8_t* plaintext,
                              std::size_t size, const Bytes& nonce, std::uint8_t* out);
std::size_t decrypt_chunk_in_place(const Bytes& file_key, std::string_view session_id,
                                   std::string_view file_id, std::int64_t index,
                                   std::int64_t total_chunks, std::uint8_t* encrypted,
                                   std::size_t size);
std::int64_t choose_chunk_size(std::int64_t file_size);

}  // namespace maelstrand
