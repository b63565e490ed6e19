/*
 * Passes secrets to the platform's backend, which writes and reads its own tags; only the
 * unprotected base64 form, the same on every platform, is decoded here.
 */
#include "state/secret_store.h"

#include "core/crypto.h"
#include "state/secret_store_backend.h"

namespace maelstrand {

std::string protect_secret(std::string_view text) {
    if (text.empty())
        return {};
    return detail::platform_protect(to_bytes(text));
}

std::string unprotect_secret(std::string_view value) {
    if (value.empty())
        return {};
    std::optional<Bytes> secret;
    if (value.starts_with(BASE64_PREFIX)) {
        secret = b64d(value.substr(BASE64_PREFIX.size()));
    } else {
        secret = detail::platform_unprotect(value);
    }
    if (!secret)
        return {};
    std::string text = to_text(*secret);
    // Checked after both branches, so whichever form was read, the caller gets valid UTF-8.
    require_utf8(text);
    return text;
}

}  // namespace maelstrand
