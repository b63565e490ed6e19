// The crypto backend over libgcrypt, for platforms without OpenSSL (Windows). Random bytes come
// from the operating system's own source, as in the OpenSSL backend, not from libgcrypt's pool.
#include <gcrypt.h>

#include <array>
#include <limits>

#include "core/crypto_backend.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which defines the types it uses
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace maelstrand {
namespace {

// Implements the hashing, HMAC, HKDF, AES-GCM, X25519 and random-byte primitives on libgcrypt.
// Small handle structs open a library context in their constructor and close it in their
// destructor, so a throw halfway through an operation still releases an open handle. Each path
// into libgcrypt first goes through ensure_ready, either in a handle's constructor or in
// x25519_multiply. HKDF is built here from HMAC, and the one-shot seal, open and hash calls are
// thin wrappers over the buffer or incremental versions. Library errors become exceptions, while a
// failed GCM tag is an ordinary false result.
constexpr std::size_t SHA256_BYTES = 32;
constexpr std::size_t AES256_KEY_BYTES = 32;
constexpr std::size_t X25519_BYTES = 32;

[[noreturn]] void fail(const char* what, gcry_error_t code) {
    throw CryptoLibraryError(std::string("libgcrypt failure: ") + what + ": " +
                             gcry_strerror(code));
}

// Zero is libgcrypt's success code; anything else is thrown as CryptoLibraryError. Results that
// mean bad input must therefore be examined before they get here, as aes256gcm_open_to does with a
// tag mismatch.
void check(gcry_error_t code, const char* what) {
    if (code != 0)
        fail(what, code);
}

// libgcrypt must be told once, before any other call, which version the program was built
// against and that it is ready; secure memory is not used (keys live in ordinary buffers, as
// with the other backend).
void ensure_ready() {
    // The function-local static runs the setup once even when several threads arrive together; the
    // others wait for it to end. If the lambda throws, the static stays uninitialised and the next
    // call tries again.
    static const bool ready = [] {
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            throw CryptoLibraryError("libgcrypt failure: the library is older than " +
                                     std::string(GCRYPT_VERSION));
        }
        // Secure memory has to be configured before initialization is declared finished.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
}

// Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead stores
// when the buffer is about to be freed.
void wipe(std::uint8_t* data, std::size_t size) {
    volatile std::uint8_t* p = data;
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// Owns one SHA-256 context. Copying is deleted because two owners would close the same handle
// twice.
struct MdHandle {
    gcry_md_hd_t handle = nullptr;
    MdHandle() {
        ensure_ready();
        check(gcry_md_open(&handle, GCRY_MD_SHA256, 0), "digest open");
    }
    ~MdHandle() { gcry_md_close(handle); }
    MdHandle(const MdHandle&) = delete;
    MdHandle& operator=(const MdHandle&) = delete;
};

// Owns one HMAC-SHA256 context; the key is set afterwards by hmac_parts.
struct MacHandle {
    gcry_mac_hd_t handle = nullptr;
    MacHandle() {
        ensure_ready();
        check(gcry_mac_open(&handle, GCRY_MAC_HMAC_SHA256, 0, nullptr), "HMAC open");
    }
    ~MacHandle() { gcry_mac_close(handle); }
    MacHandle(const MacHandle&) = delete;
    MacHandle& operator=(const MacHandle&) = delete;
};

// Owns one AES-256-GCM context, already keyed and loaded with its nonce, good for a single
// message. The nonce pointer must have GCM_NONCE_BYTES readable bytes. The key length is tested
// first so that a wrong size is reported as bad input and not as a library failure.
struct CipherHandle {
    gcry_cipher_hd_t handle = nullptr;
    CipherHandle(const Bytes& key, const std::uint8_t* nonce) {
        if (key.size() != AES256_KEY_BYTES)
            throw std::invalid_argument("AES-256-GCM needs a 32-byte key.");
        ensure_ready();
        check(gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0),
              "cipher open");
        check(gcry_cipher_setkey(handle, key.data(), key.size()), "cipher key");
        check(gcry_cipher_setiv(handle, nonce, GCM_NONCE_BYTES), "cipher nonce");
    }
    ~CipherHandle() { gcry_cipher_close(handle); }
    CipherHandle(const CipherHandle&) = delete;
    CipherHandle& operator=(const CipherHandle&) = delete;

    // GCM takes the associated data before any plaintext or ciphertext, so this must come ahead of
    // the encrypt or decrypt call.
    void authenticate(const Bytes& aad) {
        if (!aad.empty())
            check(gcry_cipher_authenticate(handle, aad.data(), aad.size()), "aad");
    }
};

// Computes one HMAC over the parts in order, as if they were joined into one buffer, which spares
// hkdf_sha256 a concatenation per block. No separators or lengths are added between parts.
Bytes hmac_parts(const Bytes& key,
                 std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
    MacHandle mac;
    // A key shorter than the hash's block is padded with zero bytes, so the empty key and 64 zero
    // bytes are the same key; libgcrypt is given the latter, which every version accepts.
    static const std::array<std::uint8_t, 64> zero_key{};
    if (key.empty()) {
        check(gcry_mac_setkey(mac.handle, zero_key.data(), zero_key.size()), "HMAC key");
    } else {
        check(gcry_mac_setkey(mac.handle, key.data(), key.size()), "HMAC key");
    }
    for (const auto& [data, size] : parts) {
        if (size)
            check(gcry_mac_write(mac.handle, data, size), "HMAC update");
    }
    Bytes out(SHA256_BYTES);
    // Holds the buffer's capacity on entry and the number of bytes written on return.
    std::size_t length = out.size();
    check(gcry_mac_read(mac.handle, out.data(), &length), "HMAC final");
    return out;
}

// Multiplies a curve point by a scalar, both 32 bytes. Serves public-key derivation with the base
// point and key agreement with the peer's point; a library error is reported as
// std::invalid_argument, the type x25519_agree promises its callers.
Bytes x25519_multiply(const std::uint8_t* scalar, const std::uint8_t* point) {
    ensure_ready();
    Bytes out(X25519_BYTES);
    gcry_error_t code = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), scalar, point);
    if (code != 0)
        throw std::invalid_argument("Key agreement failed.");
    return out;
}

}  // namespace

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
#ifdef _WIN32
        // BCryptGenRandom takes a 32-bit length, so a larger request is filled in several pieces.
        ULONG piece = static_cast<ULONG>(
            std::min<std::size_t>(count - done, std::numeric_limits<ULONG>::max()));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, piece,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw CryptoLibraryError("The system's random source failed.");
        }
        done += piece;
#else
        // getrandom may deliver fewer bytes than asked for, so the loop continues from done until
        // the buffer is full.
        ssize_t got = ::getrandom(out.data() + done, count - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything; the same range is
            // requested again.
            if (errno == EINTR)
                continue;
            throw CryptoLibraryError("The system's random source failed.");
        }
        done += static_cast<std::size_t>(got);
#endif
    }
    return out;
}

Bytes sha256(const std::uint8_t* data, std::size_t size) {
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

// Defined ahead of the special members below, because destroying or moving the unique_ptr needs
// the complete type.
struct Sha256::State {
    MdHandle md;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    if (size)
        gcry_md_write(state_->md.handle, data, size);
}

// Reading the digest finalizes the hash implicitly. The returned pointer refers to memory inside
// the handle, so the 32 bytes are copied out before the handle can be closed.
Bytes Sha256::finish() {
    const unsigned char* digest = gcry_md_read(state_->md.handle, GCRY_MD_SHA256);
    if (digest == nullptr)
        throw CryptoLibraryError("libgcrypt failure: digest final");
    return Bytes(digest, digest + SHA256_BYTES);
}

Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t size) {
    return hmac_parts(key, {{data, size}});
}

// Collects the differences of all bytes and decides only at the end, so the running time does not
// show where the first mismatch lies. Strings of different length return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// RFC 5869 on HMAC-SHA256: extract, then expand block by block.
Bytes hkdf_sha256(const Bytes& input_key, const Bytes& salt, const Bytes& info,
                  std::size_t length) {
    // The block counter is one byte, so at most 255 blocks of 32 bytes, 8160 in all, can be
    // produced. A length of zero is refused as well.
    if (length == 0 || length > 255 * SHA256_BYTES)
        throw CryptoLibraryError("libgcrypt failure: HKDF length out of range");
    // Extract step: the salt is the HMAC key and the input key is the message. An empty salt
    // reaches the zero-key branch of hmac_parts.
    Bytes prk = hmac_sha256(salt, input_key);
    Bytes out;
    out.reserve(length);
    Bytes block;
    // Each block is the HMAC of the previous block, the info and the counter, which starts at 1;
    // for the first one the previous block is empty and is skipped. For length 42 the loop runs
    // twice, taking 32 bytes and then min(32, 42 - 32) = 10.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        block = hmac_parts(
            prk, {{block.data(), block.size()}, {info.data(), info.size()}, {&counter, 1}});
        out.insert(out.end(), block.begin(),
                   block.begin() + std::min(block.size(), length - out.size()));
    }
    wipe(prk.data(), prk.size());
    wipe(block.data(), block.size());
    return out;
}

Bytes aes256gcm_seal(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                     std::size_t plaintext_size, const Bytes& aad) {
    Bytes out(plaintext_size + GCM_TAG_BYTES);
    aes256gcm_seal_to(key, nonce, plaintext, plaintext_size, aad, out.data());
    return out;
}

// Writes the ciphertext at out and the tag right behind it: 5 bytes of plaintext fill 21 bytes. An
// empty plaintext skips encryption and yields only a tag, which still covers the associated data.
void aes256gcm_seal_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                       std::size_t plaintext_size, const Bytes& aad, std::uint8_t* out) {
    CipherHandle cipher(key, nonce);
    cipher.authenticate(aad);
    if (plaintext_size) {
        // A null input asks libgcrypt to encrypt in place.
        const std::uint8_t* input = plaintext == out ? nullptr : plaintext;
        check(gcry_cipher_encrypt(cipher.handle, out, plaintext_size, input,
                                  input ? plaintext_size : 0),
              "encrypt");
    }
    check(gcry_cipher_gettag(cipher.handle, out + plaintext_size, GCM_TAG_BYTES), "get tag");
}

bool aes256gcm_open(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                    std::size_t sealed_size, const Bytes& aad, Bytes& plaintext) {
    if (sealed_size < GCM_TAG_BYTES)
        return false;
    plaintext.resize(sealed_size - GCM_TAG_BYTES);
    return aes256gcm_open_to(key, nonce, sealed, sealed_size, aad, plaintext.data());
}

// Decrypts first and checks the tag afterwards, so out already holds unauthenticated bytes when
// false is returned; callers must not use them. An input of exactly 16 bytes has an empty body and
// only its tag is checked.
bool aes256gcm_open_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                       std::size_t sealed_size, const Bytes& aad, std::uint8_t* out) {
    if (sealed_size < GCM_TAG_BYTES)
        return false;
    CipherHandle cipher(key, nonce);
    cipher.authenticate(aad);
    std::size_t body = sealed_size - GCM_TAG_BYTES;
    // Taken before decrypting, which may overwrite the input.
    std::array<std::uint8_t, GCM_TAG_BYTES> tag{};
    std::copy(sealed + body, sealed + sealed_size, tag.begin());
    if (body) {
        const std::uint8_t* input = sealed == out ? nullptr : sealed;
        check(gcry_cipher_decrypt(cipher.handle, out, body, input, input ? body : 0), "decrypt");
    }
    gcry_error_t verdict = gcry_cipher_checktag(cipher.handle, tag.data(), tag.size());
    // A checksum error is the expected outcome for altered data or a wrong key, nonce or
    // associated data. Other errors are library failures and throw.
    if (gcry_err_code(verdict) == GPG_ERR_CHECKSUM)
        return false;
    check(verdict, "check tag");
    return true;
}

// Holds the raw scalar and clears it on destruction. Copying is deleted so the bytes are not
// duplicated unnoticed; moving a key only passes on the unique_ptr.
struct X25519PrivateKey::State {
    std::array<std::uint8_t, X25519_BYTES> scalar{};
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { wipe(scalar.data(), scalar.size()); }
};

X25519PrivateKey::X25519PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
X25519PrivateKey::~X25519PrivateKey() = default;
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&&) noexcept = default;

X25519PrivateKey x25519_generate() {
    auto state = std::make_unique<X25519PrivateKey::State>();
    Bytes scalar = random_bytes(X25519_BYTES);
    std::copy(scalar.begin(), scalar.end(), state->scalar.begin());
    // The temporary vector would otherwise leave a second copy of the private key in freed memory.
    wipe(scalar.data(), scalar.size());
    return X25519PrivateKey(std::move(state));
}

X25519PrivateKey x25519_from_private_raw(const Bytes& raw) {
    if (raw.size() != X25519_BYTES)
        throw std::invalid_argument("Invalid X25519 private key.");
    auto state = std::make_unique<X25519PrivateKey::State>();
    std::copy(raw.begin(), raw.end(), state->scalar.begin());
    return X25519PrivateKey(std::move(state));
}

Bytes x25519_public_raw(const X25519PrivateKey& key) {
    // The curve's base point has u-coordinate 9, little-endian: the first byte is 9 and the
    // remaining 31 are zero.
    static constexpr std::array<std::uint8_t, X25519_BYTES> base_point{9};
    return x25519_multiply(key.state().scalar.data(), base_point.data());
}

Bytes x25519_agree(const X25519PrivateKey& own_private, const Bytes& peer_public_raw) {
    if (peer_public_raw.size() != X25519_BYTES)
        throw std::invalid_argument("Invalid peer public key.");
    Bytes secret = x25519_multiply(own_private.state().scalar.data(), peer_public_raw.data());
    // The OR of all bytes is zero only if each byte is zero, and the loop has no exit that depends
    // on the secret.
    std::uint8_t any = 0;
    for (auto byte : secret)
        any |= byte;
    // A peer key of small order gives the all-zero secret, which anyone could compute.
    if (any == 0)
        throw std::invalid_argument("Key agreement failed.");
    return secret;
}

}  // namespace maelstrand
