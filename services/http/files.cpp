/*
 * Creates uniquely named upload files and passes the duty to delete them between owners; an empty
 * path means that nothing is owned.
 */
#include "services/http/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace maelstrand::http {

std::pair<TempFile, UniqueFd> TempFile::create(const std::filesystem::path& folder) {
    std::string name = (folder / "upload-XXXXXX").string();
    // mkostemp writes the chosen name over the X's, so name must be mutable and is used only
    // afterwards.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
    }
    return {TempFile(name), UniqueFd(fd)};
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // Without the self check above, this would delete the very file being kept.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempFile::remove() {
    if (path_.empty())
        return;
    ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace maelstrand::http
