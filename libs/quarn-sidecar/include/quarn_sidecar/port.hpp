#pragma once
// Loopback ports: a free one for a new sidecar, and the check that the socket listening on a
// sidecar's port belongs to that sidecar before the Core sends it the session secret.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_sidecar::port {

// Binds a TCP listener on 127.0.0.1 port 0, reads the port the system chose and closes the
// listener. Nothing holds the port afterwards: the sidecar binds it itself.
std::expected<std::uint16_t, std::error_code> free_port();

// Whether a socket now keeps `port` from being bound on 127.0.0.1: a listener, or a socket bound
// there without address reuse. The probe reuses the address itself, so that the closed
// connections of a sidecar that has exited do not count.
bool held_elsewhere(std::uint16_t port);

// Inodes of the listening TCP sockets in the text of "/proc/net/tcp" (or "/proc/net/tcp6" when
// `v6`) on `port` whose local address can receive a connection to 127.0.0.1: 127.0.0.1 and
// 0.0.0.0; "::" and "::ffff:127.0.0.1" for IPv6.
std::vector<std::uint64_t> loopback_listeners(std::string_view table, bool v6, std::uint16_t port);

enum class Listener : std::uint8_t {
    Owned,   // every such listener is held by the process or one of its descendants
    Absent,  // nothing listens on the port yet
    Foreign, // some listener on the port is held by another process
};

// Which processes hold the listening sockets on `port`: the sockets asked of the kernel (the
// tables above where it does not answer), their holders found under /proc.
Listener listener_of(std::uint16_t port, std::uint32_t pid);

// The failure text of a probe that did not reach the sidecar because of `state` (not Owned).
std::string listener_failure(Listener state, std::uint16_t port);

} // namespace quarn_sidecar::port
