/*
 * Closes descriptors with the C library call of the platform; reset ignores a failed close, while
 * close_checked throws it.
 */
#include "core/unique_fd.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <cerrno>
#include <system_error>

namespace maelstrand {
namespace {

int close_fd(int fd) {
#ifdef _WIN32
    return ::_close(fd);
#else
    return ::close(fd);
#endif
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0)
        close_fd(fd_);
    fd_ = fd;
}

void UniqueFd::close_checked() {
    // Given up before the close, so that the destructor cannot close the same number again after a
    // throw.
    int fd = release();
    if (fd >= 0 && close_fd(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "close");
}

}  // namespace maelstrand
