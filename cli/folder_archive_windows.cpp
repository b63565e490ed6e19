// Folders on Windows, where the archive library of the other platforms is not built: a folder
// cannot be sent yet, and a received folder archive is kept as the .tar file it is, as every
// receiver that does not unpack keeps it.
#include <random>
#include <stdexcept>
#include <utility>

#include "cli/folder_archive.h"

namespace maelstrand::cli {
namespace fs = std::filesystem;

PrivateTempDir::PrivateTempDir(const fs::path& parent, const std::string& prefix) {
    // A folder under the user's own profile is the user's alone by its inherited permissions.
    fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / (prefix + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("Could not create a temporary folder in " + base.string());
}

PrivateTempDir::~PrivateTempDir() {
    if (path_.empty())
        return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
    std::swap(path_, other.path_);  // ours goes with `other`
    return *this;
}

PackedFolder pack_folder(const fs::path& folder) {
    throw std::runtime_error("Cannot send " + folder.string() +
                             ": sending folders is not available on Windows yet.");
}

bool is_folder_archive(const fs::path&) {
    return false;
}

std::string folder_name_for(const std::string& archive_name) {
    std::string name = archive_name;
    if (name.size() > FOLDER_ARCHIVE_SUFFIX.size() && name.ends_with(FOLDER_ARCHIVE_SUFFIX))
        name.erase(name.size() - FOLDER_ARCHIVE_SUFFIX.size());
    return name;
}

fs::path unpack_folder(const fs::path& archive, const fs::path&, const std::string&, std::int64_t) {
    throw FolderRefused("Folder archives are not unpacked on Windows yet: " + archive.string());
}

}  // namespace maelstrand::cli
