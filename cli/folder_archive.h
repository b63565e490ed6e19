// Folders as one file: the sending client packs a folder into a tar archive (ustar, with pax
// records where a name or size needs them), offers it as "{folder}.tar", and a receiving
// command-line client unpacks it into a new folder of the same name. Any other receiver, the
// desktop client included, simply keeps the .tar file, which every tar reader opens.
//
// The marker: the archive begins with a pax global header whose only record is the standard
// `comment` keyword with the text FOLDER_ARCHIVE_COMMENT. Readers ignore comments by the pax
// rules, so the marker costs the other receivers nothing, and a .tar the user sends as a file
// (without the marker) is kept as the file it is.
//
// Unpacking treats the archive as hostile: it writes into a private temporary folder inside the
// download folder, never follows a link while writing (each path is walked component by
// component without following links), refuses absolute paths, "..", links that lead outside,
// hard links, devices, FIFOs and sockets, and more data than the offer announced; on any refusal
// the temporary folder goes and nothing is left behind. Only a complete unpack is renamed into
// place.
//
// Threading: every function works on its own arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace maelstrand::cli {

inline constexpr std::string_view FOLDER_ARCHIVE_COMMENT = "maelstrand folder archive 1";
inline constexpr std::string_view FOLDER_ARCHIVE_SUFFIX = ".tar";

// A folder created with mode 0700 under `parent` (the system's temporary folder when empty),
// removed with everything in it when the owner lets it go.
class PrivateTempDir {
  public:
    explicit PrivateTempDir(const std::filesystem::path& parent = {},
                            const std::string& prefix = "maelstrand-");
    ~PrivateTempDir();
    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A packed folder: the archive in a private temporary folder of its own (removed with this
// object), and one line for the user per thing left out.
struct PackedFolder {
    PrivateTempDir dir;
    std::filesystem::path archive;  // dir / "{folder}.tar"
    std::vector<std::string> left_out;
    std::int64_t files = 0;
};

// Packs `folder` (which must be a folder) with its name as the archive's single top folder.
// Links whose target stays inside the folder are kept as links; links that lead outside or by an
// absolute path, devices, FIFOs, sockets and names that are not UTF-8 are left out and named in
// `left_out`. Fails with std::runtime_error naming the file that could not be read, or one that
// changed size while it was packed.
PackedFolder pack_folder(const std::filesystem::path& folder);

// Whether `file` begins with the marker (see above).
bool is_folder_archive(const std::filesystem::path& file);

// The folder name for a received archive name: without its ".tar".
std::string folder_name_for(const std::string& archive_name);

// What unpacking refused, with the entry's name; nothing was kept.
class FolderRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Unpacks `archive` into a new folder in `destination_dir` named `name` (the first free name by
// the received-file rule: "name", "name (1)", ...), and returns its path. `max_bytes` bounds the
// file data in all (the offer's size). Fails with FolderRefused for a refused entry or a
// damaged archive, and with std::runtime_error when the file system fails; either way nothing
// is left in `destination_dir`.
std::filesystem::path unpack_folder(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination_dir,
                                    const std::string& name, std::int64_t max_bytes);

}  // namespace maelstrand::cli
