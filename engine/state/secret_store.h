// Protection of the secrets the client keeps on disk (the pairing secret and relay access of
// every saved contact), so that they never lie in the configuration file in the clear.
//
// A protected text is a tag followed by a body:
//   "dpapi:"  base64url of the blob that Windows data protection made for the UTF-8 secret;
//             written on Windows, readable only by the same Windows user.
//   "local:"  base64url of nonce || AES-256-GCM ciphertext || tag under a random per-user key
//             kept in a file that only the user can read; written where Windows data protection
//             does not exist.
//   "base64:" the UTF-8 secret in base64url with no protection at all; read for old files,
//             never written.
// The empty secret is stored as the empty text, with no tag.
//
// Threading: nothing is cached; both functions may be called from any thread at once (two
// first uses that race for the key file agree on one key).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace maelstrand {

inline constexpr std::string_view DPAPI_PREFIX = "dpapi:";
inline constexpr std::string_view BASE64_PREFIX = "base64:";
inline constexpr std::string_view LOCAL_PREFIX = "local:";

// The platform's protection refused to protect or to turn back a secret (another user, another
// computer, damaged data, a missing or unsafe key).
class SecretStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The empty text gives the empty text. Fails with SecretStoreError when the platform protection
// fails; never falls back to storing the secret in the clear.
std::string protect_secret(std::string_view text);

// The empty text gives the empty text, and so does a value with no known tag. Fails when the
// body is not base64url (DecodeError), when the platform refuses it (SecretStoreError, also for
// a "dpapi:" value where Windows data protection does not exist and for a "local:" value on
// Windows) and when the result is not UTF-8 (Utf8DecodeError).
std::string unprotect_secret(std::string_view value);

#ifdef _WIN32
// The Windows data-protection calls behind "dpapi:" values. Fail with SecretStoreError.
Bytes _dpapi_protect(const Bytes& data);
Bytes _dpapi_unprotect(const Bytes& data);
#endif

}  // namespace maelstrand
