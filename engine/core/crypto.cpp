/*
 * Turns a shared pairing code into keys and uses them to seal messages and file chunks between two
 * peers. The code's secret gives a pairing key, which authenticates the hello messages that carry
 * the X25519 public keys. The key agreement, the pairing key and both identities then give a
 * master key and a control key. Control messages are sealed under the control key, file chunks
 * under a key derived from the master key per file. Deriving the session keys does not check a
 * hello, so verify_hello belongs before it. State travels through arguments and results, and
 * failures of peer input are thrown.
 */
#include "core/crypto.h"

#include <algorithm>
#include <cctype>

namespace maelstrand {
namespace {

// The position of a character is its 6-bit value, so the order must agree with b64_value.
constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char BASE32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps a character of the standard or the URL-safe alphabet to its 6-bit value, so 'a' gives 26
// and '0' gives 52. Anything else, '=' included, gives -1.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-' || c == '+')
        return 62;
    if (c == '_' || c == '/')
        return 63;
    return -1;
}

// Unpadded RFC 4648 base32 text of `data`, upper case.
std::string base32(const Bytes& data) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (auto byte : data) {
        // Bits already written stay in the upper part of the buffer and finally shift out; the
        // 0x1F mask hides them, so the buffer needs no clearing.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out += BASE32[(buffer >> (bits - 5)) & 0x1F];
            bits -= 5;
        }
    }
    // Leftover bits are filled up with zeros on the right. The byte 0xFF first gives 31, '7', and
    // leaves three one-bits; shifted left by two they make 28, '4', so the text is 74.
    if (bits > 0)
        out += BASE32[(buffer << (5 - bits)) & 0x1F];
    return out;
}

// Five bits go into a character, so the byte count must cover the wanted length: substr cuts a
// longer text but cannot extend a shorter one.
std::string random_base32(std::size_t random_byte_count, std::size_t chars) {
    return base32(random_bytes(random_byte_count)).substr(0, chars);
}

// Upper case only, so callers convert first; the digits 0, 1, 8 and 9 are outside the alphabet.
bool is_base32_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

Bytes concat(std::string_view a, std::string_view b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A non-object, a missing member and a member of another type all give an empty string, so a
// malformed peer message fails the caller's comparison instead of throwing a JSON type error here.
std::string member_text(const json& message, const char* key) {
    if (!message.is_object())
        return {};
    auto it = message.find(key);
    if (it == message.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Binds the sender's id and public key to the session under the pairing key. Maker and verifier
// both call this, so a change to the fields or their names makes peers refuse each other's hellos.
std::string hello_mac(const Bytes& pairing_key, std::string_view session_id,
                      std::string_view client_id, std::string_view public_key) {
    json signed_fields = {{"client_id", client_id},
                          {"public_key", public_key},
                          {"session_id", session_id},
                          {"version", PROTOCOL_VERSION}};
    return b64e(hmac_sha256(pairing_key, to_bytes(canonical_json(signed_fields))));
}

// The associated data is not sent as such: the receiver rebuilds it from the envelope's sender and
// its own session id. An altered sender or a message from another session therefore fails
// authentication.
Bytes control_aad(std::string_view sender, std::string_view session_id) {
    return to_bytes(
        canonical_json({{"sender", sender}, {"session_id", session_id}, {"type", "secure"}}));
}

}  // namespace

bool is_session_id(std::string_view text) {
    return text.size() == ROOM_CHARS && std::all_of(text.begin(), text.end(), is_base32_char);
}

// Writes the prefix, the session id and the secret in groups of four, joined by hyphens. A
// ten-character secret gives groups of 4, 4 and 2, since substr stops at the end. parse_pair_code
// drops the hyphens again.
std::string PairCode::display() const {
    std::string out(CODE_PREFIX);
    out += '-';
    out += session_id;
    for (std::size_t i = 0; i < secret.size(); i += 4) {
        out += '-';
        out += secret.substr(i, 4);
    }
    return out;
}

// Encodes with the URL-safe alphabet and no padding; b64d puts the padding back.
std::string b64e(const Bytes& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
        out += B64URL[v & 63];
    }
    // One leftover byte gives two characters and two give three. The byte 0x41 becomes 0x410000,
    // whose top two 6-bit groups are both 16, so the text is QQ.
    if (std::size_t rest = data.size() - i) {
        unsigned v = data[i] << 16;
        if (rest == 2)
            v |= data[i + 1] << 8;
        out += B64URL[(v >> 18) & 63];
        out += B64URL[(v >> 12) & 63];
        if (rest == 2)
            out += B64URL[(v >> 6) & 63];
    }
    return out;
}

Bytes b64d(std::string_view text) {
    // Written by hand on purpose: OpenSSL's decoder knows the standard alphabet only and refuses
    // what this reader must take from older peers and pasted text (both alphabets mixed, line
    // breaks and other stray characters, missing padding).
    //
    // Pad to whole groups first, then decode leniently: characters outside both alphabets are
    // skipped, and padding that completes a group ends it.
    std::string padded(text);
    // QQ becomes QQ==, while a text whose length is already a multiple of four gets nothing added.
    while (padded.size() % 4)
        padded += '=';
    Bytes out;
    out.reserve(padded.size() / 4 * 3);
    unsigned buffer = 0;
    int quad = 0;
    int pads = 0;
    for (char c : padded) {
        if (c == '=') {
            // The short circuit leaves pads alone while quad is below two, so '=' at the start of
            // a group is ignored. For QQ== the first sign makes 2 + 1 and waits, the second makes
            // 2 + 2 and ends the group. The buffer then holds 16 * 64 + 16 = 1040, and 1040 >> 4
            // is the byte 65.
            if (quad >= 2 && quad + ++pads >= 4) {
                // A group of two or three characters completed by padding.
                if (quad == 2)
                    out.push_back(static_cast<std::uint8_t>(buffer >> 4));
                // Three characters hold 18 bits: two bytes and two spare low bits, which are
                // dropped.
                if (quad == 3) {
                    out.push_back(static_cast<std::uint8_t>(buffer >> 10));
                    out.push_back(static_cast<std::uint8_t>(buffer >> 2));
                }
                quad = 0, pads = 0, buffer = 0;
            }
            continue;
        }
        int v = b64_value(c);
        if (v < 0)
            continue;
        // A data character after an incomplete run of padding continues the group, so the count of
        // signs starts over.
        pads = 0;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        if (++quad == 4) {
            out.push_back(static_cast<std::uint8_t>(buffer >> 16));
            out.push_back(static_cast<std::uint8_t>(buffer >> 8));
            out.push_back(static_cast<std::uint8_t>(buffer));
            quad = 0, buffer = 0;
        }
    }
    // A single character holds 6 bits, too few for a byte, so it cannot be completed by padding.
    if (quad == 1)
        throw DecodeError("Invalid base64 text: a character too many for whole groups.");
    if (quad != 0)
        throw DecodeError("Invalid base64 text: incorrect padding.");
    return out;
}

// Twenty random bytes are 160 bits, which make exactly 32 base32 characters before the cut to the
// secret's length.
PairCode generate_pair_code() {
    return PairCode{random_base32(6, ROOM_CHARS), random_base32(20, SECRET_CHARS)};
}

// Accepts a code in any case and with any separators, since characters other than letters and
// digits are dropped before the checks. Throws std::invalid_argument with a message when the rest
// is too short or leaves the base32 alphabet.
PairCode parse_pair_code(std::string_view text) {
    std::string cleaned;
    for (char c : text) {
        // The cast matters: isalnum and toupper have undefined behaviour for negative char values,
        // which non-ASCII text can produce.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            cleaned += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (cleaned.starts_with(CODE_PREFIX))
        cleaned.erase(0, CODE_PREFIX.size());
    if (cleaned.size() < ROOM_CHARS + SECRET_CHARS) {
        throw std::invalid_argument(
            "Pairing code is too short. Paste the full code that starts with MD1.");
    }
    // Cutting before the alphabet check means that text pasted after a full code is ignored rather
    // than refused.
    cleaned.resize(ROOM_CHARS + SECRET_CHARS);
    if (!std::all_of(cleaned.begin(), cleaned.end(), is_base32_char)) {
        throw std::invalid_argument("Pairing code has invalid characters.");
    }
    return PairCode{cleaned.substr(0, ROOM_CHARS), cleaned.substr(ROOM_CHARS)};
}

// Five bytes are 40 bits, exactly eight base32 characters, so no random bits are cut off.
std::string new_client_id() {
    return random_base32(5, 8);
}

// The session id is part of the salt, so the same secret under another session id gives a
// different key. Both peers reach the same key from the same code without sending it.
Bytes derive_pairing_key(const PairCode& code) {
    return hkdf_sha256(to_bytes(code.secret), concat(labels::PAIRING_SALT, code.session_id),
                       to_bytes(labels::PAIRING_KEY), 32);
}

PrivateKey create_private_key() {
    return x25519_generate();
}

std::string public_key_b64(const PrivateKey& key) {
    return b64e(x25519_public_raw(key));
}

json make_hello(const Bytes& pairing_key, std::string_view session_id, std::string_view client_id,
                std::string_view public_key) {
    return {{"type", "hello"},
            {"version", PROTOCOL_VERSION},
            {"sender", client_id},
            {"public_key", public_key},
            {"auth", hello_mac(pairing_key, session_id, client_id, public_key)}};
}

// Returns normally only for a hello whose sender knew the pairing key; otherwise it throws. The
// order counts: the type check establishes that the message is an object before find is used on
// it, and the public key is decoded only after the MAC has matched.
void verify_hello(const Bytes& pairing_key, std::string_view session_id, const json& message) {
    if (member_text(message, "type") != "hello")
        throw CryptoError("Not a hello message.");
    auto version = message.find("version");
    // Reading the number as a double accepts both 1 and 1.0, while the string "1" is refused.
    if (version == message.end() || !version->is_number() || version->get<double>() != 1.0) {
        throw CryptoError("Unsupported protocol version.");
    }
    std::string sender = member_text(message, "sender");
    std::string public_key = member_text(message, "public_key");
    std::string auth = member_text(message, "auth");
    // Missing members arrive here as empty strings. The comparison is on the encoded text, so auth
    // must be spelled exactly as b64e writes it.
    if (!constant_time_equal(hello_mac(pairing_key, session_id, sender, public_key), auth)) {
        throw CryptoError("The peer did not prove they know the pairing code.");
    }
    if (b64d(public_key).size() != 32)
        throw CryptoError("Invalid peer public key.");
}

// Both peers run this with own and peer swapped and must end with identical keys, so whatever
// feeds the hashes has to be independent of the side. Throws CryptoError when the peer's key is
// not 32 bytes.
SessionKeys derive_session_keys(const PrivateKey& own_private, const Bytes& pairing_key,
                                std::string_view session_id, std::string_view own_client_id,
                                std::string_view own_public_key, std::string_view peer_client_id,
                                std::string_view peer_public_key) {
    Bytes peer_raw = b64d(peer_public_key);
    if (peer_raw.size() != 32)
        throw CryptoError("Invalid peer public key.");
    Bytes shared = x25519_agree(own_private, peer_raw);

    json own = {{"client_id", own_client_id}, {"public_key", own_public_key}};
    json peer = {{"client_id", peer_client_id}, {"public_key", peer_public_key}};
    // Sorted by client id; equal ids keep the own entry first.
    json peers =
        peer_client_id < own_client_id ? json::array({peer, own}) : json::array({own, peer});
    std::string transcript = canonical_json({{"peers", peers}, {"session_id", session_id}});

    // With the pairing key and the transcript in the salt, a differing code, id, public key or
    // session leads to different keys, even where the X25519 result is the same.
    Bytes salt_input = to_bytes(labels::TRANSCRIPT);
    salt_input.insert(salt_input.end(), pairing_key.begin(), pairing_key.end());
    salt_input.insert(salt_input.end(), transcript.begin(), transcript.end());
    Bytes salt = sha256(salt_input);

    Bytes material = hkdf_sha256(shared, salt, to_bytes(labels::SESSION_KEYS), 64);
    Bytes fingerprint_input = salt;
    fingerprint_input.insert(fingerprint_input.end(), material.begin(), material.end());

    SessionKeys keys;
    // The 64 bytes are split in halves, so files and control messages work under separate keys.
    keys.master_key.assign(material.begin(), material.begin() + 32);
    keys.control_key.assign(material.begin() + 32, material.end());
    // Twelve base64 characters carry 72 bits of the hash. Both sides get the same text when their
    // salt and key material agree.
    keys.fingerprint = b64e(sha256(fingerprint_input)).substr(0, 12);
    return keys;
}

// Both peers seal under the same control key, and GCM loses its protection when a nonce repeats
// under one key, so each message draws a fresh random nonce.
json encrypt_control(const Bytes& control_key, std::string_view session_id,
                     std::string_view sender_client_id, const json& payload) {
    return encrypt_control_with_nonce(control_key, session_id, sender_client_id, payload,
                                      random_bytes(GCM_NONCE_BYTES));
}

// The caller answers for the nonce being unused under this key; only its length is checked here.
json encrypt_control_with_nonce(const Bytes& control_key, std::string_view session_id,
                                std::string_view sender_client_id, const json& payload,
                                const Bytes& nonce) {
    if (nonce.size() != GCM_NONCE_BYTES)
        throw std::invalid_argument("A secure message needs a 12-byte nonce.");
    std::string plaintext = canonical_json(payload);
    Bytes sealed = aes256gcm_seal(control_key, nonce.data(),
                                  reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                  plaintext.size(), control_aad(sender_client_id, session_id));
    return {{"type", "secure"},
            {"version", PROTOCOL_VERSION},
            {"sender", sender_client_id},
            {"nonce", b64e(nonce)},
            {"ciphertext", b64e(sealed)}};
}

// Returns the payload object or throws CryptoError. The sender in the envelope is covered by the
// authentication, but it is up to the caller to compare it with the expected peer.
json decrypt_control(const Bytes& control_key, std::string_view session_id, const json& envelope) {
    if (member_text(envelope, "type") != "secure")
        throw CryptoError("Not a secure message.");
    Bytes aad = control_aad(member_text(envelope, "sender"), session_id);
    json payload;
    try {
        auto nonce_it = envelope.find("nonce");
        auto cipher_it = envelope.find("ciphertext");
        if (nonce_it == envelope.end() || cipher_it == envelope.end() || !nonce_it->is_string() ||
            !cipher_it->is_string()) {
            throw CryptoError("missing member");
        }
        Bytes nonce = b64d(nonce_it->get<std::string>());
        Bytes sealed = b64d(cipher_it->get<std::string>());
        Bytes plaintext;
        if (nonce.size() != GCM_NONCE_BYTES ||
            !aes256gcm_open(control_key, nonce.data(), sealed.data(), sealed.size(), aad,
                            plaintext)) {
            throw CryptoError("authentication failed");
        }
        std::string text = to_text(plaintext);
        // Decryption yields arbitrary bytes, so the encoding and the nesting depth are checked
        // before the parser builds a tree from them.
        require_utf8(text);
        // Every payload is copied into events and read on worker threads: a peer must not be
        // able to nest it deep enough to exhaust a thread's stack.
        if (json_nests_deeper_than(text, MAX_JSON_DEPTH))
            throw CryptoError("payload nests too deeply");
        payload = json::parse(text);
    } catch (const std::exception&) {
        // Bad base64, a failed tag and malformed JSON all leave with this one message; the inner
        // texts are discarded.
        throw CryptoError("Could not decrypt secure message.");
    }
    // Outside the try block, so this error keeps its own message.
    if (!payload.is_object())
        throw CryptoError("Secure message payload was not an object.");
    return payload;
}

// Sixteen bytes encode to 22 characters without padding.
std::string new_file_id() {
    return b64e(random_bytes(16));
}

Bytes new_file_salt() {
    return random_bytes(16);
}

// The file id goes into the HKDF info and the salt is separate, so both sides need the same id and
// salt to reach the same key.
Bytes derive_file_key(const Bytes& master_key, std::string_view file_id, const Bytes& salt) {
    return hkdf_sha256(master_key, salt, concat(labels::FILE_KEY, file_id), 32);
}

// Ties a chunk to its session, file, position and the total count. A chunk moved to another index,
// or opened with a different total, fails authentication, so both sides must pass the same values.
Bytes file_chunk_aad(std::string_view session_id, std::string_view file_id, std::int64_t index,
                     std::int64_t total_chunks) {
    return to_bytes(canonical_json({{"file_id", file_id},
                                    {"index", index},
                                    {"session_id", session_id},
                                    {"total_chunks", total_chunks}}));
}

Bytes encrypt_chunk(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, const std::uint8_t* plaintext,
                    std::size_t size) {
    Bytes out(size + CHUNK_OVERHEAD);
    encrypt_chunk_to(file_key, session_id, file_id, index, total_chunks, plaintext, size,
                     out.data());
    return out;
}

// The buffer at out must have room for size + CHUNK_OVERHEAD bytes, as the nonce and the tag are
// stored with the data.
void encrypt_chunk_to(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                      std::int64_t index, std::int64_t total_chunks, const std::uint8_t* plaintext,
                      std::size_t size, std::uint8_t* out) {
    encrypt_chunk_with_nonce(file_key, session_id, file_id, index, total_chunks, plaintext, size,
                             random_bytes(GCM_NONCE_BYTES), out);
}

// Writes the nonce, then the sealed data. Plaintext starting at out itself would be overwritten by
// the nonce before it is sealed.
void encrypt_chunk_with_nonce(const Bytes& file_key, std::string_view session_id,
                              std::string_view file_id, std::int64_t index,
                              std::int64_t total_chunks, const std::uint8_t* plaintext,
                              std::size_t size, const Bytes& nonce, std::uint8_t* out) {
    if (nonce.size() != GCM_NONCE_BYTES)
        throw std::invalid_argument("A chunk needs a 12-byte nonce.");
    // The plaintext may lie at out + GCM_NONCE_BYTES: the nonce goes in front of it.
    std::copy(nonce.begin(), nonce.end(), out);
    aes256gcm_seal_to(file_key, out, plaintext, size,
                      file_chunk_aad(session_id, file_id, index, total_chunks),
                      out + GCM_NONCE_BYTES);
}

namespace {

void open_chunk(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                std::int64_t index, std::int64_t total_chunks, const std::uint8_t* encrypted,
                std::size_t size, std::uint8_t* out) {
    if (size < GCM_NONCE_BYTES + 1)
        throw CryptoError("Encrypted chunk is too short.");
    if (!aes256gcm_open_to(file_key, encrypted, encrypted + GCM_NONCE_BYTES, size - GCM_NONCE_BYTES,
                           file_chunk_aad(session_id, file_id, index, total_chunks), out)) {
        // The index counts from zero, the message from one: index 0 is reported as chunk 1.
        throw CryptoError("Could not decrypt chunk " + std::to_string(index + 1) + ".");
    }
}

}  // namespace

Bytes decrypt_chunk(const Bytes& file_key, std::string_view session_id, std::string_view file_id,
                    std::int64_t index, std::int64_t total_chunks, const Bytes& encrypted) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge allocation when the
    // input is shorter than the overhead.
    Bytes plaintext(encrypted.size() > static_cast<std::size_t>(CHUNK_OVERHEAD)
                        ? encrypted.size() - CHUNK_OVERHEAD
                        : 0);
    open_chunk(file_key, session_id, file_id, index, total_chunks, encrypted.data(),
               encrypted.size(), plaintext.data());
    return plaintext;
}

// Returns the plaintext length; the plaintext itself starts at encrypted + GCM_NONCE_BYTES. Throws
// CryptoError when the chunk fails to open.
std::size_t decrypt_chunk_in_place(const Bytes& file_key, std::string_view session_id,
                                   std::string_view file_id, std::int64_t index,
                                   std::int64_t total_chunks, std::uint8_t* encrypted,
                                   std::size_t size) {
    // The nonce stays in front, so the plaintext lands right behind it.
    open_chunk(file_key, session_id, file_id, index, total_chunks, encrypted, size,
               encrypted + GCM_NONCE_BYTES);
    return size - CHUNK_OVERHEAD;
}

// Picks a size that keeps a file within TARGET_FILE_CHUNKS chunks until MAX_CHUNK_SIZE is reached;
// beyond that the number of chunks grows instead. Empty and negative sizes get CHUNK_SIZE.
std::int64_t choose_chunk_size(std::int64_t file_size) {
    if (file_size <= 0)
        return CHUNK_SIZE;
    // Divides rounding up: a file one byte longer than ten times the target count needs 11 bytes
    // per chunk, before CHUNK_SIZE sets the lower limit.
    std::int64_t target =
        std::max(CHUNK_SIZE, (file_size + TARGET_FILE_CHUNKS - 1) / TARGET_FILE_CHUNKS);
    // Rounds up to a multiple of the granularity, since rounding down could push the count over
    // the target.
    std::int64_t rounded =
        (target + CHUNK_SIZE_GRANULARITY - 1) / CHUNK_SIZE_GRANULARITY * CHUNK_SIZE_GRANULARITY;
    return std::clamp(rounded, CHUNK_SIZE, MAX_CHUNK_SIZE);
}

}  // namespace maelstrand
