// verify_hello on any JSON a relay may hand over as a peer's hello, under the fixed session's
// pairing key, followed, for a hello that passes, by the key agreement with its public key.
//
// Each message is checked twice: as it came, and with its `auth` replaced by the right MAC for
// its own sender and public key, so that the checks behind the MAC (public key, version) are
// reached too. Failures are the invalid-value family only (CryptoError, and the decoder's own
// error for a public key that is not base64url); a re-signed hello never fails the MAC.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/crypto.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

namespace {

constexpr const char* MAC_FAILURE = "The peer did not prove they know the pairing code.";
constexpr std::string_view OWN_CLIENT_ID = "OWNCLI23";

const PrivateKey& own_key() {
    static const PrivateKey key = create_private_key();
    return key;
}

std::string member_string(const json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Verifies the hello and agrees keys with it; returns the failure text, empty on success.
std::string try_handshake(const json& message) {
    const std::string& session_id = fuzz::fixed_pair_code().session_id;
    try {
        verify_hello(fuzz::fixed_pairing_key(), session_id, message);
        static const std::string own_public = public_key_b64(own_key());
        SessionKeys keys = derive_session_keys(
            own_key(), fuzz::fixed_pairing_key(), session_id, OWN_CLIENT_ID, own_public,
            member_string(message, "sender"), member_string(message, "public_key"));
        fuzz::require(keys.master_key.size() == 32 && keys.control_key.size() == 32 &&
                          keys.fingerprint.size() == 12,
                      "session keys have their fixed sizes");
        return {};
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = fuzz::parse_json(fuzz::as_text(data, size));
    if (!message)
        return 0;
    try_handshake(*message);
    if (!message->is_object())
        return 0;
    json signed_hello =
        make_hello(fuzz::fixed_pairing_key(), fuzz::fixed_pair_code().session_id,
                   member_string(*message, "sender"), member_string(*message, "public_key"));
    (*message)["auth"] = signed_hello["auth"];
    fuzz::require(try_handshake(*message) != MAC_FAILURE,
                  "a hello signed with the pairing key passes the MAC check");
    return 0;
}
