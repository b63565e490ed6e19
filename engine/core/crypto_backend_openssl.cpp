// The crypto backend over OpenSSL's EVP API.
#include "core/crypto_backend.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace maelstrand {
namespace {

// Implements the same primitives on OpenSSL, with its C objects held in unique_ptrs whose deleters
// call the matching free function, so early throws release them. Both AES-GCM directions follow
// one sequence: gcm_context sets cipher, key and nonce, gcm_aad feeds the associated data, and
// then the body and tag are processed. HKDF comes from OpenSSL's own KDF and X25519 keys stay
// inside EVP_PKEY objects. Library failures turn into CryptoLibraryError, unusable keys into
// std::invalid_argument, and a failed tag check into false.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct KdfDeleter {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxDeleter {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's EVP calls return 1 for success and 0 or a negative value for failure, so the test is
// against 1 and not against zero. Functions that return a pointer are tested separately.
void check(int ok, const char* what) {
    if (ok != 1)
        throw CryptoLibraryError(std::string("OpenSSL failure: ") + what);
}

// Prepares a context for one message; encrypt selects the direction and must match the calls that
// follow. The nonce must point to GCM_NONCE_BYTES bytes.
std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> gcm_context(const Bytes& key,
                                                              const std::uint8_t* nonce,
                                                              bool encrypt) {
    if (key.size() != 32)
        throw std::invalid_argument("AES-256-GCM needs a 32-byte key.");
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw CryptoLibraryError("OpenSSL failure: EVP_CIPHER_CTX_new");
    // Initialization takes two steps: the cipher is chosen first without key or nonce, because the
    // nonce length can only be set on a context that knows its cipher and must be set before the
    // nonce is loaded.
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt),
          "cipher init");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, GCM_NONCE_BYTES, nullptr),
          "set iv length");
    // A null cipher argument keeps the one chosen above and only adds key and nonce.
    check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt), "cipher key");
    return ctx;
}

// A null output pointer tells EVP_CipherUpdate that the input is associated data: authenticated
// but not encrypted. It has to come before the first body bytes.
void gcm_aad(EVP_CIPHER_CTX* ctx, const Bytes& aad) {
    int len = 0;
    if (!aad.empty())
        check(EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())), "aad");
}

}  // namespace

// The complete type must be visible before the defaulted destructor and moves below, which destroy
// it through the unique_ptr.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

// OpenSSL owns the key material; dropping the last State that holds the EVP_PKEY pointer frees it.
struct X25519PrivateKey::State {
    PkeyPtr key;
};

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    if (count)
        check(RAND_bytes(out.data(), static_cast<int>(count)), "RAND_bytes");
    return out;
}

Bytes sha256(const std::uint8_t* data, std::size_t size) {
    Sha256 hasher;
    hasher.update(data, size);
    return hasher.finish();
}

// Leaves the context ready for update. If a step throws, the already built state_ member is
// destroyed and frees the context with it.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx.reset(EVP_MD_CTX_new());
    if (!state_->ctx)
        throw CryptoLibraryError("OpenSSL failure: EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw CryptoLibraryError("OpenSSL failure: digest init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const std::uint8_t* data, std::size_t size) {
    // An empty update is skipped, so a null pointer with size zero never reaches OpenSSL.
    if (size)
        check(EVP_DigestUpdate(state_->ctx.get(), data, size), "digest update");
}

// Ends the hash: the context takes no more data until it is initialized again, which nothing here
// does. Call it once, after the last update.
Bytes Sha256::finish() {
    Bytes out(32);
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len), "digest final");
    return out;
}

Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t size) {
    Bytes out(32);
    unsigned int len = 0;
    // Gives HMAC a valid address for an empty message, whose data pointer may be null.
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), size ? data : &empty, size,
              out.data(), &len)) {
        throw CryptoLibraryError("OpenSSL failure: HMAC");
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // CRYPTO_memcmp takes the same time wherever the first difference lies. Two empty views are
    // equal without calling it, since their pointers may be null.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Runs extract and expand in one EVP_KDF_derive call, configured through a parameter list. A
// length OpenSSL refuses, such as one above 8160 bytes, surfaces as CryptoLibraryError from the
// final check.
Bytes hkdf_sha256(const Bytes& input_key, const Bytes& salt, const Bytes& info,
                  std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        throw CryptoLibraryError("OpenSSL failure: HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        throw CryptoLibraryError("OpenSSL failure: HKDF context");
    // A writable array because the parameter constructor takes a non-const char pointer; the 0
    // passed with it below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // OpenSSL takes non-const pointers but does not write through them.
    auto mut = [](const Bytes& b) { return const_cast<std::uint8_t*>(b.data()); };
    // An empty salt or info is left out rather than passed as an empty string, which OpenSSL
    // refuses; HKDF without a salt uses a block of zeros, as an empty salt means.
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mut(input_key), input_key.size());
    if (!salt.empty()) {
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mut(salt), salt.size());
    }
    if (!info.empty()) {
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mut(info), info.size());
    }
    // The marker goes behind the last entry used: with an empty salt and a non-empty info it lands
    // at index 3, and OpenSSL stops reading there.
    params[count] = OSSL_PARAM_construct_end();
    Bytes out(length);
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF derive");
    return out;
}

Bytes aes256gcm_seal(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                     std::size_t plaintext_size, const Bytes& aad) {
    Bytes out(plaintext_size + GCM_TAG_BYTES);
    aes256gcm_seal_to(key, nonce, plaintext, plaintext_size, aad, out.data());
    return out;
}

// Produces ciphertext followed by the tag, so 5 bytes of plaintext occupy 21 bytes of out. With an
// empty plaintext only the tag is written.
void aes256gcm_seal_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* plaintext,
                       std::size_t plaintext_size, const Bytes& aad, std::uint8_t* out) {
    auto ctx = gcm_context(key, nonce, true);
    gcm_aad(ctx.get(), aad);
    int len = 0;
    if (plaintext_size) {
        check(EVP_CipherUpdate(ctx.get(), out, &len, plaintext, int(plaintext_size)), "encrypt");
    }
    int tail = 0;
    // Finalizing adds no ciphertext in GCM mode but completes the tag, so it must run before the
    // tag is fetched.
    check(EVP_CipherFinal_ex(ctx.get(), out + len, &tail), "encrypt final");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES, out + plaintext_size),
          "get tag");
}

bool aes256gcm_open(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                    std::size_t sealed_size, const Bytes& aad, Bytes& plaintext) {
    if (sealed_size < GCM_TAG_BYTES)
        return false;
    plaintext.resize(sealed_size - GCM_TAG_BYTES);
    return aes256gcm_open_to(key, nonce, sealed, sealed_size, aad, plaintext.data());
}

// The body is decrypted before its authenticity is known; out must be ignored when the result is
// false. For a 20-byte input the body is 4 bytes and the last 16 are the tag.
bool aes256gcm_open_to(const Bytes& key, const std::uint8_t* nonce, const std::uint8_t* sealed,
                       std::size_t sealed_size, const Bytes& aad, std::uint8_t* out) {
    if (sealed_size < GCM_TAG_BYTES)
        return false;
    auto ctx = gcm_context(key, nonce, false);
    gcm_aad(ctx.get(), aad);
    std::size_t body = sealed_size - GCM_TAG_BYTES;
    // Taken before decrypting, which may overwrite the input.
    Bytes tag(sealed + body, sealed + sealed_size);
    int len = 0;
    if (body)
        check(EVP_CipherUpdate(ctx.get(), out, &len, sealed, int(body)), "decrypt");
    // The expected tag has to be in the context before EVP_CipherFinal_ex, which does the
    // comparison.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()),
          "set tag");
    int tail = 0;
    // Any result other than 1 means the tag did not verify. It is returned as false and not passed
    // to check, because altered data is an expected outcome.
    return EVP_CipherFinal_ex(ctx.get(), out + len, &tail) == 1;
}

X25519PrivateKey::X25519PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
X25519PrivateKey::~X25519PrivateKey() = default;
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&&) noexcept = default;

X25519PrivateKey x25519_generate() {
    // The two null arguments select the default library context and no property query.
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key)
        throw CryptoLibraryError("OpenSSL failure: X25519 key generation");
    return X25519PrivateKey(
        std::make_unique<X25519PrivateKey::State>(X25519PrivateKey::State{std::move(key)}));
}

X25519PrivateKey x25519_from_private_raw(const Bytes& raw) {
    // OpenSSL returns null for a raw key that is not 32 bytes long, so no separate length test is
    // needed.
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key)
        throw std::invalid_argument("Invalid X25519 private key.");
    return X25519PrivateKey(
        std::make_unique<X25519PrivateKey::State>(X25519PrivateKey::State{std::move(key)}));
}

Bytes x25519_public_raw(const X25519PrivateKey& key) {
    Bytes out(32);
    // Carries the buffer's capacity in and the number of bytes written out.
    std::size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(key.state().key.get(), out.data(), &len), "raw public key");
    out.resize(len);
    return out;
}

// Wraps the peer's raw bytes in an EVP_PKEY, which fails for a wrong length, and then derives the
// shared secret. Every failure here is reported as std::invalid_argument, because the peer key
// comes from outside.
Bytes x25519_agree(const X25519PrivateKey& own_private, const Bytes& peer_public_raw) {
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_raw.data(),
                                             peer_public_raw.size()));
    if (!peer)
        throw std::invalid_argument("Invalid peer public key.");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
        EVP_PKEY_CTX_new(own_private.state().key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
        throw std::invalid_argument("Key agreement failed.");
    }
    Bytes secret(32);
    std::size_t len = secret.size();
    // OpenSSL's X25519 derivation itself fails on an all-zero result, so a small-order peer key
    // ends up in this branch without a separate test.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != 32) {
        throw std::invalid_argument("Key agreement failed.");
    }
    return secret;
}

}  // namespace maelstrand
