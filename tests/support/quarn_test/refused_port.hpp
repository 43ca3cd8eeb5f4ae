#pragma once
// A port on 127.0.0.1 where a connection is refused for as long as the test program runs.
//
// Closing a socket to free a port is not enough: the port then goes back to the system, and
// another test program running beside this one can be given it and listen there before the
// connection is tried. Here the port stays bound by a socket that never listens and sets no
// SO_REUSEADDR, so no other socket can bind it, and a connection to it is answered with a reset.
#include "quarn_test/loopback.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace quarn_test {

inline std::uint16_t refused_port() {
    const int fd = bind_loopback(0);
    const std::uint16_t port = fd >= 0 ? bound_port(fd) : 0;
    if (port == 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("refused_port: no port on 127.0.0.1");
    }
    // Held, never closed: the program's end frees them.
    static std::mutex mutex;
    static std::vector<int> held;
    std::lock_guard lock(mutex);
    held.push_back(fd);
    return port;
}

} // namespace quarn_test
