#pragma once
// A TCP socket of a test's own on 127.0.0.1: bound to a port (0: one the system picks), with or
// without SO_REUSEADDR, listening or not. The tests that take a port before a child can, hold one
// nothing may connect to, or stand in for another program's listener all make one of these; the
// tests that speak to a listener as a client would connect with connect_loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quarn_test {

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

struct LoopbackSocket {
    bool reuse_address = false;
    bool listen = false;
    bool nonblocking = false;
};

// The socket's descriptor, or -1 with errno set where the socket, its option, the bind or the
// listen failed (nothing is left open then).
inline int bind_loopback(std::uint16_t port, LoopbackSocket how = {}) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (how.nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    const int on = 1;
    const sockaddr_in addr = loopback_address(port);
    if ((how.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        (how.listen && ::listen(fd, 16) != 0)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A blocking client socket connected to 127.0.0.1:port, or -1 with errno set where the socket or
// the connect failed (nothing is left open then).
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The port a bound socket holds (0 where it cannot be read).
inline std::uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

} // namespace quarn_test
