// The token secret on disk: 32 random bytes as one line of base64url text in a file that only
// its owner may read. The account service creates it at its first start; the relay reads the
// same file, so that both hold the key without it ever passing a command line or a log.
//
// Threading: the functions touch only the file system and may be called from any thread.
#pragma once

#include <filesystem>

#include "core/crypto_backend.h"

namespace maelstrand::tokens {

// Reads the secret. Throws std::runtime_error when the file cannot be read or holds no secret of
// at least 32 bytes.
Bytes load_secret_file(const std::filesystem::path& path);

// Reads the secret, first creating the file with a fresh one when it does not exist. The new
// file is written whole under a private temporary name (mode 0600, made with O_EXCL) and then
// linked into place, which fails rather than replaces when another process got there first; in
// that case the other process's secret is read. A reader therefore never sees half a file.
Bytes load_or_create_secret_file(const std::filesystem::path& path);

}  // namespace maelstrand::tokens
