#include "quarn_sidecar/port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>

#include "quarn_process/procfs.hpp"
#include "quarn_process/sock_diag.hpp"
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

// The inode of the row's socket when it listens on `port` at an address that 127.0.0.1 reaches.
std::optional<std::uint64_t> loopback_listener(const quarn_process::procfs::TcpRow& row, bool v6,
                                               std::uint16_t port) {
    if (row.count < 10) return std::nullopt;
    const std::string_view local = row.fields[1];
    const std::string_view inode = row.fields[9];
    if (row.fields[3] != "0A") return std::nullopt; // TCP_LISTEN
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint32_t local_port = 0;
    const std::string_view port_hex = local.substr(colon + 1);
    const auto [pend, pec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
    if (pec != std::errc() || pend != port_hex.data() + port_hex.size() || local_port != port)
        return std::nullopt;
    std::array<unsigned char, 16> address{};
    if (!quarn_process::procfs::address_bytes(local.substr(0, colon), address.data(), v6 ? 4 : 1))
        return std::nullopt;
    if (!(v6 ? reaches_loopback_v6(address.data()) : reaches_loopback_v4(address.data())))
        return std::nullopt;
    std::uint64_t number = 0;
    const auto [iend, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
    if (iec != std::errc() || iend != inode.data() + inode.size() || number == 0)
        return std::nullopt;
    return number;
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(last_error());
    if (::listen(fd.get(), 1) != 0) return std::unexpected(last_error());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(last_error());
    return ntohs(addr.sin_port);
}

std::vector<std::uint64_t> loopback_listeners(std::string_view table, bool v6, std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    quarn_process::procfs::for_each_tcp_row_in(
        table, [&](const quarn_process::procfs::TcpRow& row) {
            if (auto inode = loopback_listener(row, v6, port)) inodes.push_back(*inode);
            return true;
        });
    return inodes;
}

Listener listener_of(std::uint16_t port, std::uint32_t pid) {
    std::set<std::uint64_t> wanted;
    // Asked of the kernel when it answers (the tables list every socket of the machine).
    if (auto listening = quarn_process::sock_diag::tcp_listeners(port)) {
        for (const auto& l : *listening)
            if (l.inode != 0 && (l.v6 ? reaches_loopback_v6(l.address.data())
                                      : reaches_loopback_v4(l.address.data())))
                wanted.insert(l.inode);
    } else {
        for (const bool v6 : {false, true})
            quarn_process::procfs::for_each_tcp_row(v6 ? "/proc/net/tcp6" : "/proc/net/tcp",
                                                    [&](const quarn_process::procfs::TcpRow& row) {
                                                        if (auto inode =
                                                                loopback_listener(row, v6, port))
                                                            wanted.insert(*inode);
                                                        return true;
                                                    });
    }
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
