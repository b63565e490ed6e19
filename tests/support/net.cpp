/*
 * Lets the kernel choose a loopback port and reports its number in host byte order.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/unique_fd.h"

namespace maelstrand::test {

int free_loopback_port() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // sin_port is still 0 at the bind; getsockname then overwrites the address with the port the
    // kernel chose, so the order matters.
    if (socket.get() < 0 || ::bind(socket.get(), generic, sizeof(address)) != 0 ||
        ::getsockname(socket.get(), generic, &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    return ntohs(address.sin_port);
}

}  // namespace maelstrand::test
