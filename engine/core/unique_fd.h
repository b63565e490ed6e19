// The owner of a file descriptor of the C library: the engine's POSIX files, the services' files
// and locks and the tests' sockets all hold theirs in one.
//
// Threading: an owner belongs to one thread at a time; moving it hands the descriptor over.
#pragma once

#include <utility>

namespace maelstrand {

// Closes the descriptor it holds, once, on destruction. -1 means none.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (errors ignored) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports a failed close (which can mean lost data) as std::system_error.
    void close_checked();

  private:
    int fd_ = -1;
};

}  // namespace maelstrand
