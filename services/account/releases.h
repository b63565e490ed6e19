// ReleaseCatalog: the published client releases, read from a folder laid out as
//
//   <releases>/<platform>/<version>/client[.ext]      the client executable (required)
//   <releases>/<platform>/<version>/installer[.ext]   an installer (optional)
//
// Platforms are [a-z0-9_-]{1,32}; versions are dotted numbers ("0.3.12") compared part by part
// as numbers, so 0.3.12 is newer than 0.3.9. Folders and files of any other name are ignored,
// and only checked names ever become part of a path. The folder is scanned on every request, so
// a release is published by copying it in (best: under another name, then renamed into place).
//
// SHA-256 digests are cached by path, size and modification time: a release is hashed once,
// not on every update check, and a file replaced in place is hashed again.
//
// Threading: every member may be called from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace maelstrand::account {

bool valid_platform(std::string_view text);
// Digits in up to 16 dot-separated parts, no empty part, at most 64 characters.
bool valid_version(std::string_view text);
// Negative, zero or positive as `a` is older than, the same as or newer than `b`; missing
// trailing parts count as 0. Both must be valid versions.
int compare_versions(std::string_view a, std::string_view b);

struct ReleaseFile {
    std::filesystem::path path;
};

struct Release {
    std::string version;
    ReleaseFile client;
    std::optional<ReleaseFile> installer;
};

class ReleaseCatalog {
  public:
    explicit ReleaseCatalog(std::filesystem::path root);

    // The newest version of the platform that has a client file. `platform` must be valid.
    std::optional<Release> latest(std::string_view platform) const;
    // That version, when it exists and has a client file. Both arguments must be valid.
    std::optional<Release> find(std::string_view platform, std::string_view version) const;
    // Lowercase hex SHA-256 of the file. Throws std::runtime_error when it cannot be read.
    std::string sha256_of(const ReleaseFile& file) const;

    const std::filesystem::path& root() const { return root_; }

  private:
    struct CachedHash {
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::string hex;
    };

    std::filesystem::path root_;
    mutable std::mutex mutex_;  // guards hashes_ only; hashing runs outside it
    mutable std::unordered_map<std::string, CachedHash> hashes_;
};

}  // namespace maelstrand::account
