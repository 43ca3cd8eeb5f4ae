#include "quarn_sidecar/port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "quarn_process/procfs.hpp"
#include "quarn_storage/fd.hpp"

namespace quarn_sidecar::port {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool reaches_loopback_v4(const unsigned char* a) {
    static constexpr std::array<unsigned char, 4> loopback{127, 0, 0, 1};
    static constexpr std::array<unsigned char, 4> any{0, 0, 0, 0};
    return std::equal(a, a + 4, loopback.begin()) || std::equal(a, a + 4, any.begin());
}

bool reaches_loopback_v6(const unsigned char* a) {
    static constexpr std::array<unsigned char, 16> any{};
    static constexpr std::array<unsigned char, 16> mapped_loopback{0, 0, 0,    0,    0,   0, 0, 0,
                                                                   0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::equal(a, a + 16, any.begin()) || std::equal(a, a + 16, mapped_loopback.begin());
}

// Whether 127.0.0.1 reaches the listening socket's address.
bool reaches_loopback(const quarn_process::sock_diag::Listener& l) {
    return l.v6 ? reaches_loopback_v6(l.address.data()) : reaches_loopback_v4(l.address.data());
}

// 127.0.0.1 on `port` (0: any port the system picks).
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The process and every descendant alive now.
std::vector<std::uint32_t> process_tree(std::uint32_t root) {
    std::unordered_multimap<std::uint32_t, std::uint32_t> children;
    for (std::uint32_t pid : quarn_process::procfs::all_pids()) {
        if (auto ppid = quarn_process::procfs::parent_of(pid)) children.emplace(*ppid, pid);
    }
    std::vector<std::uint32_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [from, to] = children.equal_range(tree[i]);
        for (auto it = from; it != to; ++it)
            if (std::find(tree.begin(), tree.end(), it->second) == tree.end())
                tree.push_back(it->second);
    }
    return tree;
}

// Removes from `wanted` the socket inodes that `pid` holds open.
void strike_held(std::uint32_t pid, std::set<std::uint64_t>& wanted) {
    for (std::uint64_t inode :
         quarn_process::procfs::socket_inodes(pid).value_or(std::vector<std::uint64_t>{}))
        wanted.erase(inode);
}

} // namespace

std::expected<std::uint16_t, std::error_code> free_port() {
    quarn_storage::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(last_error());
    sockaddr_in addr = loopback_address(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(last_error());
    if (::listen(fd.get(), 1) != 0) return std::unexpected(last_error());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(last_error());
    return ntohs(addr.sin_port);
}

bool held_elsewhere(std::uint16_t port) {
    quarn_storage::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    const sockaddr_in addr = loopback_address(port);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
           errno == EADDRINUSE;
}

std::vector<std::uint64_t> loopback_listeners(std::string_view table, bool v6, std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    for (const auto& l : quarn_process::procfs::tcp_listeners_in(table, v6, port))
        if (reaches_loopback(l)) inodes.push_back(l.inode);
    return inodes;
}

Listener listener_of(std::uint16_t port, std::uint32_t pid) {
    std::set<std::uint64_t> wanted;
    for (const auto& l : quarn_process::procfs::tcp_listeners(port))
        if (reaches_loopback(l)) wanted.insert(l.inode);
    if (wanted.empty()) return Listener::Absent;
    // The sidecar itself usually holds the socket: look there before walking every process.
    strike_held(pid, wanted);
    if (wanted.empty()) return Listener::Owned;
    const auto tree = process_tree(pid);
    for (std::size_t i = 1; i < tree.size() && !wanted.empty(); ++i)
        strike_held(tree[i], wanted);
    return wanted.empty() ? Listener::Owned : Listener::Foreign;
}

std::string listener_failure(Listener state, std::uint16_t port) {
    if (state == Listener::Absent)
        return "nothing listens on port " + std::to_string(port) + " yet";
    return "port " + std::to_string(port) + " is held by a process outside the sidecar";
}

} // namespace quarn_sidecar::port
