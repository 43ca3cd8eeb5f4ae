#pragma once
// A port on 127.0.0.1 for a child process to listen on, given to it by number.
//
// A port the system hands out (bind to port 0) and that is then let go can be handed out again
// at once, to any socket of any test program running beside this one, before the child binds it.
// The system hands out only ports of its local range (ip_local_port_range), so the port here is
// chosen below that range, where only a socket bound to it by number can take it, and it is
// checked free when chosen.
#include "quarn_test/loopback.hpp"

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quarn_test {

inline std::uint16_t child_port() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const int first = 10000;
    const int last = low - 1;
    if (last <= first) throw std::runtime_error("child_port: no ports below the local range");
    static std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port =
            static_cast<std::uint16_t>(std::uniform_int_distribution<int>(first, last)(pick));
        const int fd = bind_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return port;
        }
    }
    throw std::runtime_error("child_port: no free port below the local range");
}

} // namespace quarn_test
