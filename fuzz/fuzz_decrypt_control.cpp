// decrypt_control under the fixed session's control key, two ways, chosen by the first byte:
//   even: the rest is any JSON a relay may hand over as a secure envelope;
//   odd:  the rest is the plaintext of an envelope that the peer sealed correctly, so that what
//         a paired peer may put inside one (bytes that are not UTF-8, not JSON, not an object)
//         reaches the payload checks.
// Every failure is a CryptoError. A payload that comes out can be copied into an event (no
// payload nests deep enough to exhaust the stack of the thread that copies it) and seals and
// opens again to an equal value, so the canonical JSON that every MAC is computed over reads
// back as what it wrote.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/crypto.h"
#include "fuzz/support/fuzz_support.h"

using namespace maelstrand;

namespace {

const std::string& session_id() {
    static const std::string id = fuzz::fixed_pair_code().session_id;
    return id;
}

// An envelope around `plaintext` as encrypt_control seals it: the associated data binds the
// sender and the session.
json sealed_envelope(std::string_view plaintext) {
    static const Bytes nonce(GCM_NONCE_BYTES, 0x44);
    const std::string sender(fuzz::PEER_CLIENT_ID);
    Bytes aad = to_bytes(
        canonical_json({{"sender", sender}, {"session_id", session_id()}, {"type", "secure"}}));
    Bytes sealed = aes256gcm_seal(fuzz::fixed_control_key(), nonce.data(),
                                  reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                  plaintext.size(), aad);
    return {{"type", "secure"},
            {"version", PROTOCOL_VERSION},
            {"sender", sender},
            {"nonce", b64e(nonce)},
            {"ciphertext", b64e(sealed)}};
}

void open_envelope(const json& envelope) {
    json payload;
    try {
        payload = decrypt_control(fuzz::fixed_control_key(), session_id(), envelope);
    } catch (const CryptoError&) {
        return;
    }
    fuzz::require(payload.is_object(), "a decrypted payload is an object");
    // What the session does with every payload: it hands a copy to its event sink.
    json event = {{"type", "chat"}, {"message", payload}};
    json again = decrypt_control(
        fuzz::fixed_control_key(), session_id(),
        encrypt_control(fuzz::fixed_control_key(), session_id(), fuzz::PEER_CLIENT_ID, payload));
    fuzz::require(again == payload, "a payload sealed again opens to an equal value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 1) {
        open_envelope(sealed_envelope(rest));
    } else if (auto envelope = fuzz::parse_json(rest)) {
        open_envelope(*envelope);
    }
    return 0;
}
