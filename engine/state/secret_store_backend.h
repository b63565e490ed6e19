// The platform half of the secret store: each platform's backend file defines these.
//
// Threading: as for protect_secret and unprotect_secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace maelstrand::detail {

// The full protected text (tag and body) of non-empty secret bytes.
std::string platform_protect(const Bytes& secret);

// The secret bytes of a value in a protected form that this platform knows (with its tag),
// nullopt for a tag the platform does not know. Fails like unprotect_secret.
std::optional<Bytes> platform_unprotect(std::string_view value);

}  // namespace maelstrand::detail
