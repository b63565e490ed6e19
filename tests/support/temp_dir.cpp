/*
 * Creates a uniquely named folder under the system's temporary directory and deletes it with its
 * contents on destruction.
 */
#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace maelstrand::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate =
            fs::temp_directory_path() /
            ("maelstrand-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // Returns false when the name already exists, so a clash just draws another random number.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

}  // namespace maelstrand::test
