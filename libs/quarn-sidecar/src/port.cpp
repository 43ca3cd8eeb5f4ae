#include "quarn_sidecar/port.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>
#include <unordered_map>

#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

namespace quarn_sidecar::port {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool parse_hex32(std::string_view text, std::uint32_t& out) {
    if (text.size() != 8) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the native-endian integer it holds, so
// copying the parsed word back into memory restores the address bytes in network order.
bool address_bytes(std::string_view hex, unsigned char* out, std::size_t words) {
    if (hex.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (!parse_hex32(hex.substr(w * 8, 8), word)) return false;
        std::memcpy(out + w * 4, &word, 4);
    }
    return true;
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

// Files under /proc may vanish or fail mid-read when their process ends: that reads as nothing.
std::string read_small_file(const char* path) {
    return quarn_storage::read_whole_file(path).value_or(std::string());
}

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        std::uint32_t pid = 0;
        const char* name = entry->d_name;
        const auto len = std::strlen(name);
        const auto [end, ec] = std::from_chars(name, name + len, pid);
        if (ec == std::errc() && end == name + len && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

// The parent of a process from its stat line; the command name may hold spaces and
// parentheses, so fields are counted after its last ')'.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::string stat = read_small_file(path.c_str());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::uint32_t ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

// The process and every descendant alive now.
std::vector<std::uint32_t> process_tree(std::uint32_t root) {
    std::unordered_multimap<std::uint32_t, std::uint32_t> children;
    for (std::uint32_t pid : all_pids()) {
        if (auto ppid = parent_of(pid)) children.emplace(*ppid, pid);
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
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (!dir) return;
    std::array<char, 64> target{};
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
        const std::string_view digits = link.substr(8, link.size() - 9);
        std::uint64_t inode = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec == std::errc() && end == digits.data() + digits.size()) wanted.erase(inode);
        if (wanted.empty()) break;
    }
    ::closedir(dir);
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
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (state != "0A") continue; // TCP_LISTEN
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        std::uint32_t local_port = 0;
        const std::string_view port_hex = std::string_view(local).substr(colon + 1);
        const auto [pend, pec] =
            std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
        if (pec != std::errc() || pend != port_hex.data() + port_hex.size() || local_port != port)
            continue;
        std::array<unsigned char, 16> address{};
        const std::string_view address_hex = std::string_view(local).substr(0, colon);
        if (!address_bytes(address_hex, address.data(), v6 ? 4 : 1)) continue;
        if (!(v6 ? reaches_loopback_v6(address.data()) : reaches_loopback_v4(address.data())))
            continue;
        std::uint64_t number = 0;
        const auto [iend, iec] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
        if (iec == std::errc() && iend == inode.data() + inode.size() && number != 0)
            inodes.push_back(number);
    }
    return inodes;
}

Listener listener_of(std::uint16_t port, std::uint32_t pid) {
    std::set<std::uint64_t> wanted;
    for (const auto& inode : loopback_listeners(read_small_file("/proc/net/tcp"), false, port))
        wanted.insert(inode);
    for (const auto& inode : loopback_listeners(read_small_file("/proc/net/tcp6"), true, port))
        wanted.insert(inode);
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
