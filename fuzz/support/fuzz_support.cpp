/*
 * Supplies constant keys, a depth-limited JSON reader, a temporary folder and a preloaded socket.
 * The keys and the folder are function-local statics, built on the first call and returned by
 * reference from then on. Failing to make the folder or the socket pair throws std::system_error,
 * whereas a failed property aborts the process.
 */
#include "fuzz/support/fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/unique_fd.h"

namespace maelstrand::fuzz {
namespace fs = std::filesystem;
namespace {

// A reader of a socket that holds all its bytes never waits; the bound is only a safety net.
constexpr double READER_TIMEOUT_SECONDS = 1.0;

Bytes repeated(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

class ScratchFolder {
  public:
    ScratchFolder() {
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // mutable string and is read back afterwards.
        std::string pattern = (fs::temp_directory_path() / "maelstrand-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::system_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() {
        // With an error_code, remove_all reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

}  // namespace

PairCode fixed_pair_code() {
    return PairCode{"FUZZSESS23", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
}

const Bytes& fixed_pairing_key() {
    static const Bytes key = derive_pairing_key(fixed_pair_code());
    return key;
}

const Bytes& fixed_control_key() {
    static const Bytes key = repeated(0x11, 32);
    return key;
}

const Bytes& fixed_master_key() {
    static const Bytes key = repeated(0x22, 32);
    return key;
}

const Bytes& fixed_token_secret() {
    static const Bytes secret = repeated(0x33, 32);
    return secret;
}

void require(bool condition, const char* what) {
    if (condition)
        return;
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    // abort() skips static destructors, so the scratch folder stays behind after a failed
    // property.
    std::abort();
}

std::optional<json> parse_json(std::string_view text) {
    // Depth is measured on the raw text, so input nested too deeply is turned away before a tree
    // is built for it.
    if (json_nests_deeper_than(text, MAX_JSON_DEPTH))
        return std::nullopt;
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

const fs::path& scratch_folder() {
    static const ScratchFolder folder;
    return folder.path();
}

direct::Socket socket_holding(std::string_view bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::system_category(), "socketpair");
    direct::Socket reader(fds[0], READER_TIMEOUT_SECONDS);
    // Closes when the function returns, which gives the reader its end of stream.
    UniqueFd writer(fds[1]);
    while (!bytes.empty()) {
        // Nobody reads yet, so a blocking send would hang once the buffer is full; MSG_DONTWAIT
        // makes it return -1 instead, and the bytes already sent stay readable.
        ssize_t sent =
            ::send(writer.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break;  // the buffer is full: the reader sees a stream cut short there
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return reader;
}

}  // namespace maelstrand::fuzz
