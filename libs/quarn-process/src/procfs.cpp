#include "quarn_process/procfs.hpp"
#include "quarn_process/sock_diag.hpp"

#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include <arpa/inet.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace quarn_process::procfs {

std::optional<std::string> read_small_file(const std::string& path) {
    const quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    std::array<char, 16384> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> pids;
    for (const auto& entry : quarn_storage::tree::list("/proc").entries) {
        std::uint32_t pid = 0;
        const char* name = entry.name.c_str();
        const auto len = entry.name.size();
        const auto [end, ec] = std::from_chars(name, name + len, pid);
        if (ec == std::errc() && end == name + len && pid > 0) pids.push_back(pid);
    }
    return pids;
}

std::optional<std::string> stat_after_name(std::uint32_t pid) {
    auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return stat->substr(close + 1);
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    auto rest = stat_after_name(pid);
    if (!rest) return std::nullopt;
    std::istringstream fields(*rest);
    std::string state;
    std::uint32_t ppid = 0;
    if (!(fields >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::optional<std::filesystem::path> process_image(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return target;
}

std::optional<Uids> uids_in(std::string_view status) {
    for (std::size_t at = 0; at < status.size();) {
        const auto end = std::min(status.find('\n', at), status.size());
        std::string_view line = status.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        std::array<std::uint32_t, 4> ids{};
        for (auto& id : ids) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return std::nullopt;
            line.remove_prefix(start);
            const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
            if (ec != std::errc()) return std::nullopt;
            line.remove_prefix(static_cast<std::size_t>(stop - line.data()));
        }
        if (line.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
        return Uids{ids[0], ids[1], ids[2], ids[3]};
    }
    return std::nullopt;
}

std::optional<Uids> process_uids(std::uint32_t pid) {
    auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    return uids_in(*status);
}

namespace {

constexpr std::size_t kTableBlock = 16 * 1024;

TcpRow split_row(std::string_view line) {
    TcpRow row;
    std::size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t\r", at), line.size());
        if (row.count < TcpRow::kKept) row.fields[row.count] = line.substr(at, end - at);
        ++row.count;
        at = end;
    }
    return row;
}

} // namespace

bool for_each_tcp_row(const std::string& path, const std::function<bool(const TcpRow&)>& visit) {
    const quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::array<char, kTableBlock> buf{};
    std::size_t held = 0;
    bool heading = true, overlong = false;
    // False once the visitor has had enough.
    const auto take = [&](std::string_view line) {
        const bool skip = heading || overlong;
        heading = overlong = false;
        return skip || visit(split_row(line));
    };
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data() + held, buf.size() - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            if (held > 0) take(std::string_view(buf.data(), held));
            return true;
        }
        held += static_cast<std::size_t>(n);
        std::size_t start = 0;
        for (;;) {
            const auto* nl =
                static_cast<const char*>(std::memchr(buf.data() + start, '\n', held - start));
            if (!nl) break;
            const auto end = static_cast<std::size_t>(nl - buf.data());
            if (!take(std::string_view(buf.data() + start, end - start))) return true;
            start = end + 1;
        }
        std::memmove(buf.data(), buf.data() + start, held - start);
        held -= start;
        if (held == buf.size()) {
            // The block holds no line end: drop the line up to its end.
            held = 0;
            overlong = true;
        }
    }
}

void for_each_tcp_row_in(std::string_view table, const std::function<bool(const TcpRow&)>& visit) {
    const auto first = table.find('\n');
    if (first == std::string_view::npos) return;
    for (std::size_t start = first + 1; start < table.size();) {
        const auto end = std::min(table.find('\n', start), table.size());
        if (!visit(split_row(table.substr(start, end - start)))) return;
        start = end + 1;
    }
}

bool address_bytes(std::string_view hex, unsigned char* out, std::size_t words) {
    if (hex.size() != words * 8) return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        const auto part = hex.substr(w * 8, 8);
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), word, 16);
        if (ec != std::errc() || end != part.data() + part.size()) return false;
        std::memcpy(out + w * 4, &word, 4);
    }
    return true;
}

namespace {

// The socket inodes of one descriptor table's folder ("/proc/<pid>/fd" or a thread's).
std::optional<std::vector<std::uint64_t>> socket_inodes_in(const std::string& fd_dir) {
    const quarn_storage::UniqueFd dir(::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const auto listing = quarn_storage::tree::list_at(dir.get());
    if (!listing.opened) return std::nullopt;
    std::vector<std::uint64_t> inodes;
    std::array<char, 64> target{};
    for (const auto& entry : listing.entries) {
        if (entry.name.starts_with('.')) continue;
        const ssize_t n = ::readlinkat(dir.get(), entry.name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
        const std::string_view link(target.data(), static_cast<std::size_t>(n));
        if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
        const std::string_view digits = link.substr(8, link.size() - 9);
        std::uint64_t inode = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec == std::errc() && end == digits.data() + digits.size()) inodes.push_back(inode);
    }
    return inodes;
}

bool listed(const std::optional<std::vector<std::uint64_t>>& inodes, std::uint64_t inode) {
    return inodes && std::find(inodes->begin(), inodes->end(), inode) != inodes->end();
}

// Whether the process holds the socket in its own table or in the table of any of its threads
// that does not share it (kcmp tells which share; where it cannot tell, the thread's is read).
bool holds(std::uint32_t pid, std::uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/";
    if (listed(socket_inodes_in(folder + "fd"), inode)) return true;
    for (const auto& task : quarn_storage::tree::list(folder + "task").entries) {
        std::uint32_t tid = 0;
        const auto [end, ec] =
            std::from_chars(task.name.data(), task.name.data() + task.name.size(), tid);
        if (ec != std::errc() || end != task.name.data() + task.name.size() || tid == pid) continue;
        if (::syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0) continue;
        if (listed(socket_inodes_in(folder + "task/" + task.name + "/fd"), inode)) return true;
    }
    return false;
}

} // namespace

std::optional<std::vector<std::uint64_t>> socket_inodes(std::uint32_t pid) {
    return socket_inodes_in("/proc/" + std::to_string(pid) + "/fd");
}

std::vector<std::uint32_t> holders_of_socket(std::uint64_t inode) {
    std::vector<std::uint32_t> holders;
    for (std::uint32_t pid : all_pids())
        if (holds(pid, inode)) holders.push_back(pid);
    return holders;
}

namespace {

// An address of a /proc/net/tcp* "ADDR:PORT" text, or of a numeric text, as bytes and a port.
struct Endpoint {
    std::array<unsigned char, 16> bytes{};
    std::size_t length = 0;
    std::uint16_t port = 0;

    bool operator==(const Endpoint& other) const {
        return length == other.length && port == other.port &&
               std::memcmp(bytes.data(), other.bytes.data(), length) == 0;
    }
};

std::optional<Endpoint> from_proc(std::string_view text, bool v6) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Endpoint e;
    e.length = v6 ? 16 : 4;
    if (!address_bytes(text.substr(0, colon), e.bytes.data(), v6 ? 4 : 1)) return std::nullopt;
    const auto digits = text.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), e.port, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return e;
}

std::optional<Endpoint> from_numeric(const std::string& address, std::uint16_t port, bool v6) {
    Endpoint e;
    e.port = port;
    in_addr a{};
    const bool v4_text = ::inet_pton(AF_INET, address.c_str(), &a) == 1;
    if (!v6) {
        if (!v4_text) return std::nullopt;
        e.length = 4;
        std::memcpy(e.bytes.data(), &a, 4);
        return e;
    }
    e.length = 16;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        std::memcpy(e.bytes.data(), &a6, 16);
        return e;
    }
    if (!v4_text) return std::nullopt;
    // An IPv4 peer on a dual-stack socket reads as ::ffff:a.b.c.d in tcp6.
    e.bytes[10] = 0xff;
    e.bytes[11] = 0xff;
    std::memcpy(e.bytes.data() + 12, &a, 4);
    return e;
}

} // namespace

std::optional<sock_diag::Socket> peer_socket(const std::string& peer_address,
                                             std::uint16_t peer_port,
                                             const std::string& local_address,
                                             std::uint16_t local_port) {
    // Asked of the kernel first: the tables list every socket of the machine.
    bool asked = true;
    for (bool v6 : {false, true}) {
        auto want_local = from_numeric(peer_address, peer_port, v6);
        auto want_remote = from_numeric(local_address, local_port, v6);
        if (!want_local || !want_remote) continue;
        auto socket = sock_diag::tcp_socket(v6, want_local->bytes.data(), want_local->port,
                                            want_remote->bytes.data(), want_remote->port);
        if (!socket) {
            asked = false;
            break;
        }
        if (*socket) return *socket;
    }
    if (asked) return std::nullopt;
    std::optional<sock_diag::Socket> found;
    const auto number = [](std::string_view digits, auto& out) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size();
    };
    for (bool v6 : {false, true}) {
        auto want_local = from_numeric(peer_address, peer_port, v6);
        auto want_remote = from_numeric(local_address, local_port, v6);
        if (!want_local || !want_remote) continue;
        for_each_tcp_row(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const TcpRow& row) {
            if (row.count < 10) return true;
            auto local = from_proc(row.fields[1], v6);
            auto remote = from_proc(row.fields[2], v6);
            if (!local || !remote || !(*local == *want_local) || !(*remote == *want_remote))
                return true;
            sock_diag::Socket socket;
            if (number(row.fields[9], socket.inode) && socket.inode != 0 &&
                number(row.fields[7], socket.uid))
                found = socket;
            return !found;
        });
        if (found) return found;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> peer_socket_inode(const std::string& peer_address,
                                               std::uint16_t peer_port,
                                               const std::string& local_address,
                                               std::uint16_t local_port) {
    const auto socket = peer_socket(peer_address, peer_port, local_address, local_port);
    if (!socket) return std::nullopt;
    return socket->inode;
}

namespace {

// The row's socket when it listens on `port`.
std::optional<sock_diag::Listener> listener_row(const TcpRow& row, bool v6, std::uint16_t port) {
    if (row.count < 10 || row.fields[3] != "0A") return std::nullopt; // TCP_LISTEN
    auto local = from_proc(row.fields[1], v6);
    if (!local || local->port != port) return std::nullopt;
    sock_diag::Listener l;
    const auto digits = row.fields[9];
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), l.inode);
    if (ec != std::errc() || end != digits.data() + digits.size() || l.inode == 0)
        return std::nullopt;
    l.v6 = v6;
    l.address = local->bytes;
    return l;
}

} // namespace

std::vector<sock_diag::Listener> tcp_listeners(std::uint16_t port) {
    if (auto listening = sock_diag::tcp_listeners(port)) {
        std::erase_if(*listening, [](const sock_diag::Listener& l) { return l.inode == 0; });
        return std::move(*listening);
    }
    std::vector<sock_diag::Listener> found;
    for (const bool v6 : {false, true})
        for_each_tcp_row(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const TcpRow& row) {
            if (auto l = listener_row(row, v6, port)) found.push_back(*l);
            return true;
        });
    return found;
}

std::vector<sock_diag::Listener> tcp_listeners_in(std::string_view table, bool v6,
                                                  std::uint16_t port) {
    std::vector<sock_diag::Listener> found;
    for_each_tcp_row_in(table, [&](const TcpRow& row) {
        if (auto l = listener_row(row, v6, port)) found.push_back(*l);
        return true;
    });
    return found;
}

std::optional<std::uint64_t> start_time(std::uint32_t pid) {
    auto rest = stat_after_name(pid);
    if (!rest) return std::nullopt;
    // After the name: state (field 3) ... starttime (field 22), the 20th field here.
    std::istringstream fields(*rest);
    std::string field;
    for (int i = 0; i < 20; ++i)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

} // namespace quarn_process::procfs
