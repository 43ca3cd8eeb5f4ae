#pragma once
// TCP sockets asked of the kernel by state, port or exact address (Linux socket diagnostics over
// netlink) instead of found in the whole "/proc/net/tcp" tables: those list every socket of the
// machine, and other programs' closed connections alone make a hundred thousand rows on a busy
// one, whose reading then takes seconds of a check's time. The kernel answers these questions
// from its listening table or one lookup, whatever else is open. Where the interface is refused
// (a sandbox without netlink), each answers an error and its caller reads the tables instead.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

namespace quarn_process::sock_diag {

struct Listener {
    std::uint64_t inode = 0;
    bool v6 = false;
    // In network order: the first 4 bytes for IPv4, all 16 for IPv6.
    std::array<unsigned char, 16> address{};
};

// The sockets, IPv4 and IPv6, listening on `port` at any address.
std::expected<std::vector<Listener>, std::error_code> tcp_listeners(std::uint16_t port);

// A TCP socket as the kernel knows it: its inode and the user it belongs to (the one that made
// it, whoever holds it now).
struct Socket {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

// The one TCP socket whose local end is `local`:`local_port` and whose remote end is
// `remote`:`remote_port` (addresses of 4 bytes, or of 16 when `v6`, in network order); none
// when there is no such socket.
std::expected<std::optional<Socket>, std::error_code>
tcp_socket(bool v6, const unsigned char* local, std::uint16_t local_port,
           const unsigned char* remote, std::uint16_t remote_port);

// The inode of that socket.
std::expected<std::optional<std::uint64_t>, std::error_code>
tcp_socket_inode(bool v6, const unsigned char* local, std::uint16_t local_port,
                 const unsigned char* remote, std::uint16_t remote_port);

} // namespace quarn_process::sock_diag
