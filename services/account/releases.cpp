/*
 * Finds releases by scanning version-named folders and computes the digests of their files.
 * latest() keeps the folder names that valid_version accepts, sorts them with compare_versions and
 * walks down until read_release finds a client file; find() goes straight to read_release.
 * Listings are not kept between calls, and the one piece of shared mutable state is the digest
 * cache in sha256_of(), guarded by the mutex. latest() and find() put their arguments into paths
 * unchecked, so callers must run valid_platform and valid_version first.
 */
#include "services/account/releases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/crypto_backend.h"
#include "services/http/files.h"

namespace maelstrand::account {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_PLATFORM_LENGTH = 32;
constexpr std::size_t MAX_VERSION_LENGTH = 64;
constexpr std::size_t MAX_VERSION_PARTS = 16;
constexpr std::size_t HASH_BUFFER_BYTES = 1 << 20;

// Unlike std::isdigit, this ignores the locale and is defined for negative char values.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// valid_version relies on this to reject such names. The parts are views, so the text behind
// `version` must outlive them.
std::vector<std::string_view> version_parts(std::string_view version) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = version.find('.', start);
        // Without a further dot `end` is npos, and the huge length that results is cut by substr
        // to the rest of the text.
        parts.push_back(version.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Parts are compared as numbers of any length: without leading zeros the longer is larger.
int compare_parts(std::string_view a, std::string_view b) {
    // "007" becomes "7", while "0" and "000" both become empty, so zeros are equal and smaller
    // than any other number.
    auto strip = [](std::string_view part) {
        auto first = part.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : part.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // "12" beats "9" by length alone; at equal length, text order is number order. Nothing is
    // converted to an integer, so a long part cannot overflow.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// The file `stem` or `stem.<anything>` in the folder; the first in name order when several.
std::optional<ReleaseFile> named_file(const fs::path& folder, std::string_view stem) {
    std::optional<fs::path> found;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop and so no file, not
    // an exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        // "client.exe" matches; "client." has nothing after the dot and "client2" has no dot at
        // the right place. The size test comes first, which keeps the index in range.
        bool matches = name == stem || (name.size() > stem.size() + 1 && name.starts_with(stem) &&
                                        name[stem.size()] == '.');
        // Directory order is unspecified, so the smallest path is kept: "client" wins over
        // "client.exe" on every scan.
        if (matches && entry.is_regular_file(ec) && (!found || entry.path() < *found))
            found = entry.path();
    }
    if (!found)
        return std::nullopt;
    return ReleaseFile{*found};
}

// The client file decides whether the release exists; a missing installer just leaves that field
// empty.
std::optional<Release> read_release(const fs::path& folder, std::string version) {
    auto client = named_file(folder, "client");
    if (!client)
        return std::nullopt;
    return Release{std::move(version), std::move(*client), named_file(folder, "installer")};
}

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// Taken from the open descriptor, not the path, so it describes the very file being hashed even if
// another is renamed over the path meanwhile.
FileStamp stamp_of(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    return {static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Reads from the descriptor's current position to the end, so it needs a freshly opened one.
// Memory use stays at one 1 MiB buffer whatever the file size.
std::string hash_file(int fd, const fs::path& path) {
    Sha256 hash;
    std::vector<std::uint8_t> buffer(HASH_BUFFER_BYTES);
    for (;;) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0)
            return hash.finish_hex();
        hash.update(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

// Dots and slashes are refused, so a valid platform is a single path component and can never be
// "..".
bool valid_platform(std::string_view text) {
    return !text.empty() && text.size() <= MAX_PLATFORM_LENGTH &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
           });
}

bool valid_version(std::string_view text) {
    if (text.empty() || text.size() > MAX_VERSION_LENGTH)
        return false;
    // "1.2." splits into "1", "2" and an empty part and is refused, as is "..".
    auto parts = version_parts(text);
    return parts.size() <= MAX_VERSION_PARTS &&
           std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
               return !part.empty() && std::all_of(part.begin(), part.end(), is_digit);
           });
}

int compare_versions(std::string_view a, std::string_view b) {
    auto left = version_parts(a);
    auto right = version_parts(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        // For "1.2" against "1.2.1" the third round compares "0" with "1" and returns a negative
        // number.
        auto l = i < left.size() ? left[i] : std::string_view("0");
        auto r = i < right.size() ? right[i] : std::string_view("0");
        if (int order = compare_parts(l, r); order != 0)
            return order;
    }
    return 0;
}

ReleaseCatalog::ReleaseCatalog(fs::path root) : root_(std::move(root)) {}

std::optional<Release> ReleaseCatalog::latest(std::string_view platform) const {
    std::vector<std::string> versions;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / std::string(platform), ec)) {
        auto name = entry.path().filename().string();
        if (valid_version(name) && entry.is_directory(ec))
            versions.push_back(std::move(name));
    }
    // Newest first; among equal versions ("1.0", "1.0.0") the longer name, so the pick is stable.
    std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        int order = compare_versions(a, b);
        return order != 0 ? order > 0 : a > b;
    });
    // A newer folder that has no client file yet is passed over, and the next older release is
    // offered.
    for (auto& version : versions) {
        if (auto release = read_release(root_ / std::string(platform) / version, version))
            return release;
    }
    return std::nullopt;
}

std::optional<Release> ReleaseCatalog::find(std::string_view platform,
                                            std::string_view version) const {
    // The folder is looked up by its literal name: "1.0" does not find a folder called "1.0.0",
    // though the two compare as equal.
    return read_release(root_ / std::string(platform) / std::string(version), std::string(version));
}

std::string ReleaseCatalog::sha256_of(const ReleaseFile& file) const {
    http::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw std::runtime_error("cannot read " + file.path.string() + ": " + std::strerror(errno));
    }
    auto before = stamp_of(fd.get(), file.path);
    auto key = file.path.string();
    {
        // The lock is dropped before hashing, so a large file does not hold up lookups of others.
        // Two first requests for one file may both hash it, and the later one simply overwrites
        // the entry.
        std::lock_guard lock(mutex_);
        auto found = hashes_.find(key);
        if (found != hashes_.end() &&
            FileStamp{found->second.size, found->second.mtime_ns} == before)
            return found->second.hex;
    }
    auto hex = hash_file(fd.get(), file.path);
    // A file that changed while it was read gets no cache entry; the next request hashes again.
    if (stamp_of(fd.get(), file.path) == before) {
        std::lock_guard lock(mutex_);
        hashes_[key] = CachedHash{before.size, before.mtime_ns, hex};
    }
    return hex;
}

}  // namespace maelstrand::account
