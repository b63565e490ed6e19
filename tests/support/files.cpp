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
        auto n = std::min<std::int64_t>(left, MiB);
        out.write(reinterpret_cast<const char*>(piece.data()), n);
        left -= n;
    }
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

}  // namespace maelstrand::test
