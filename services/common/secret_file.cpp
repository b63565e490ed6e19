/*
 * Loads the token secret from its file, making the file first if asked to. Both entry points end
 * in load_secret_file, so a freshly made secret passes the same read, decode and length checks as
 * an old one. Refusals while loading go through fail, which names the file but not its content.
 */
#include "services/common/secret_file.h"

#include <stdexcept>
#include <string>

#include "core/crypto.h"
#include "core/text_util.h"
#include "services/common/private_file.h"
#include "services/common/relay_tokens.h"
#include "services/http/log.h"

namespace maelstrand::tokens {

namespace {

// Longer than any secret line; a bigger file is not a secret file.
constexpr std::size_t MAX_SECRET_FILE_BYTES = 4096;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& problem) {
    throw std::runtime_error("the token secret file " + path.string() + " " + problem);
}

}  // namespace

Bytes load_secret_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = trim_text(files::read_small_file(path, MAX_SECRET_FILE_BYTES));
    } catch (const std::runtime_error& e) {
        fail(path, std::string("cannot be used: ") + e.what());
    }
    // Loose permissions only bring a warning; loading goes on.
    if (files::open_to_others(path)) {
        http::log_line("warning: the token secret file " + path.string() +
                       " is open to other users; it should have mode 0600");
    }
    Bytes secret;
    try {
        secret = b64d(text);
    } catch (const std::invalid_argument&) {
        fail(path, "does not hold base64url text");
    }
    if (secret.size() < TOKEN_SECRET_BYTES)
        fail(path, "holds less than 32 bytes");
    return secret;
}

Bytes load_or_create_secret_file(const std::filesystem::path& path) {
    std::error_code ec;
    // An error in exists counts as absent, and creation then decides. A false from
    // create_private_file means the name is taken, so nothing is logged and the existing file is
    // read.
    if (!std::filesystem::exists(path, ec) &&
        files::create_private_file(path, b64e(random_bytes(TOKEN_SECRET_BYTES)) + "\n")) {
        http::log_line("tokens: created a new token secret in " + path.string());
    }
    return load_secret_file(path);
}

}  // namespace maelstrand::tokens
