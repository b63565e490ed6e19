/*
 * Connects one blocking TCP socket and collects what arrives in received_, from which the read
 * calls take their results. receive_some() is the single place that reads from the socket; it
 * records the end of the stream in peer_closed_, after which no further receive is tried. A
 * time-out leaves peer_closed_ false, so a later read can still get data.
 */
#include "tests/support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace maelstrand::test {

LoopbackSocket::LoopbackSocket(int port, std::chrono::milliseconds read_timeout)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_)
        throw std::runtime_error("socket failed");
    auto millis = read_timeout.count();
    // 1500 ms becomes 1 s and 500000 microseconds. Zero means no limit to SO_RCVTIMEO, so a read
    // could then block forever.
    timeval timeout{static_cast<time_t>(millis / 1000),
                    static_cast<suseconds_t>(millis % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool LoopbackSocket::send_all(std::string_view data) {
    while (!data.empty()) {
        auto sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            last_error_ = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool LoopbackSocket::receive_some() {
    if (peer_closed_)
        return false;
    char buffer[16384];
    auto n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    // Nothing was read, but true makes the caller's loop try again.
    if (n < 0 && errno == EINTR)
        return true;
    if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0 || errno == ECONNRESET) {
        peer_closed_ = true;
    }
    if (n < 0)
        last_error_ = errno;
    return false;
}

std::string LoopbackSocket::read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos) {
        if (!receive_some())
            break;
    }
    // With the marker "\n" and "ab\ncd" kept, this returns "ab\n" and leaves "cd". Without the
    // marker, all kept data is returned and removed.
    auto end = received_.find(marker);
    auto length = end == std::string::npos ? received_.size() : end + marker.size();
    auto text = received_.substr(0, length);
    received_.erase(0, length);
    return text;
}

std::string LoopbackSocket::read_to_end() {
    while (receive_some()) {
    }
    return std::exchange(received_, {});
}

bool LoopbackSocket::closed_by_peer(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!peer_closed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait{fd_.get(), POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // The result is ignored: the loop ends on peer_closed_, which only the end of the stream
        // or a reset sets.
        receive_some();
        received_.clear();
    }
    return true;
}

}  // namespace maelstrand::test
