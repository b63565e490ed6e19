#include "services/relay/access_policy.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "engine/openssl_util.h"
#include "engine/text_util.h"

namespace maelstrand::relay {

namespace {

std::string digest(std::string_view text) {
    return to_text(sha256(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

AccessKeyPolicy::AccessKeyPolicy(std::string_view key) {
    if (key.empty())
        throw std::invalid_argument("the relay access key is empty");
    key_digest_ = digest(key);
}

std::optional<AccessDenied> AccessKeyPolicy::check(const http::Request& request,
                                                   std::string_view) const {
    auto given = request.header(ACCESS_KEY_HEADER);
    if (given.empty())
        return AccessDenied{401, "Relay access key required"};
    if (!constant_time_equal(digest(given), key_digest_)) {
        return AccessDenied{401, "Relay access key rejected"};
    }
    return std::nullopt;
}

std::string configured_access_key(const std::string& key_file, const char* env_name) {
    if (key_file.empty()) {
        const char* value = std::getenv(env_name);
        return value ? trim_text(value) : std::string();
    }
    std::ifstream in(key_file);
    if (!in)
        throw std::runtime_error("cannot read access key file " + key_file);
    std::string line;
    std::getline(in, line);
    auto key = trim_text(line);
    if (key.empty())
        throw std::runtime_error("access key file " + key_file + " holds no key");
    return key;
}

}  // namespace maelstrand::relay
