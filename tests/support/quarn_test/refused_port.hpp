#pragma once
// A port on 127.0.0.1 where a connection is refused for as long as the test program runs.
//
// Closing a socket to free a port is not enough: the port then goes back to the system, and
// another test program running beside this one can be given it and listen there before the
// connection is tried. Here the port stays bound by a socket that never listens and sets no
// SO_REUSEADDR, so no other socket can bind it, and a connection to it is answered with a reset.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quarn_test {

inline std::uint16_t refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("refused_port: no socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("refused_port: no port on 127.0.0.1");
    }
    // Held, never closed: the program's end frees them.
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);
    held.push_back(fd);
    return ntohs(a.sin_port);
}

} // namespace quarn_test
