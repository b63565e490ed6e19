/*
 * Makes reproducible test files and reads files or whole trees back in a form that tests can
 * compare. Large files are written and hashed in blocks of 1 MiB, while read_whole_file() and
 * describe_tree(), which uses it for each regular file, hold the contents in memory.
 */
#include "tests/support/files.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/crypto_backend.h"
#include "session/transfer_files.h"

namespace maelstrand::test {

void make_file(const std::filesystem::path& path, std::int64_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> piece(MiB / 8);
    for (std::int64_t left = size; left > 0;) {
        for (auto& word : piece)
            word = random();
        // The last piece may be written in part: a size of 2.5 MiB takes two full pieces and then
        // half of a third.
        auto n = std::min<std::int64_t>(left, MiB);
        out.write(reinterpret_cast<const char*>(piece.data()), n);
        left -= n;
    }
    // A failed write leaves the stream in an error state, so this one check covers the loop's
    // writes as well.
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
}

std::string file_sha256(const std::filesystem::path& path) {
    FileReader reader(path);
    Sha256 digest;
    Bytes block(MiB);
    while (std::size_t n = reader.read(block.data(), block.size()))
        digest.update(block.data(), n);
    return digest.finish_hex();
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::map<std::string, std::string> describe_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string name = it->path().lexically_relative(root).string();
        // The status of the entry itself, not of a link's target; otherwise a link to a folder
        // would be listed as "dir".
        auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            tree[name] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[name] = "dir";
        } else {
            // Only the owner's execute bit counts; differences in other permission bits do not
            // show in the description.
            bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            tree[name] = "file:" + read_whole_file(it->path()) + (executable ? " +x" : "");
        }
    }
    return tree;
}

}  // namespace maelstrand::test
