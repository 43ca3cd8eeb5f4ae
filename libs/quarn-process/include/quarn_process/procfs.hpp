#pragma once
// Readers of the Linux process file system shared by every check that maps a socket or a port to
// the process behind it. Files under /proc may vanish or fail mid-read when their process ends:
// that reads as nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_process/sock_diag.hpp"

namespace quarn_process::procfs {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path);

// Every process id listed under /proc.
std::vector<std::uint32_t> all_pids();

// The "/proc/<pid>/stat" fields after the command name (which may hold spaces and parentheses,
// so they start after its last ')'): the state letter first, then the parent id.
std::optional<std::string> stat_after_name(std::uint32_t pid);
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The target of "/proc/<pid>/exe", or none (no such process, or not permitted).
std::optional<std::filesystem::path> process_image(std::uint32_t pid);

// The user ids of a process: real, effective, saved set and file system ("/proc/<pid>/status").
struct Uids {
    std::uint32_t real = 0, effective = 0, saved = 0, fs = 0;
    bool operator==(const Uids&) const = default;
    // Every one of them is `uid`.
    bool all(std::uint32_t uid) const {
        return real == uid && effective == uid && saved == uid && fs == uid;
    }
};
std::optional<Uids> process_uids(std::uint32_t pid);
// The same from a status file's text.
std::optional<Uids> uids_in(std::string_view status);

// One row of a "/proc/net/tcp" or "/proc/net/tcp6" table split at white space: its first fields
// (local address is field 1, remote address field 2, state field 3, inode field 9) as views into
// the reader's buffer, valid while the row is visited, and how many fields the row has in all.
struct TcpRow {
    static constexpr std::size_t kKept = 10;
    std::array<std::string_view, kKept> fields{};
    std::size_t count = 0;
};

// Visits each row after the heading line until `visit` returns false. The table is read a block
// at a time and each row split where it lies: it lists every TCP socket of the machine (other
// programs' connections make tens of thousands of rows on a busy one, and any local process can
// add more), so what a check holds stays one block whatever its size. A line longer than a block
// is no row of the kernel's and is skipped. False when the file cannot be opened or read.
bool for_each_tcp_row(const std::string& path, const std::function<bool(const TcpRow&)>& visit);

// The same over a table's text.
void for_each_tcp_row_in(std::string_view table, const std::function<bool(const TcpRow&)>& visit);

// The address bytes, in network order, of a "/proc/net/tcp*" address text of `words` 32-bit words
// (1 for IPv4, 4 for IPv6): the kernel prints each word as the native-endian integer it holds.
bool address_bytes(std::string_view hex, unsigned char* out, std::size_t words);

// The socket inodes the process holds open ("socket:[N]" links under "/proc/<pid>/fd"); none when
// that folder cannot be listed.
std::optional<std::vector<std::uint64_t>> socket_inodes(std::uint32_t pid);

// Every process, in the order of /proc, that holds the socket with this inode open: more than
// one when the socket was inherited or passed on. Each thread's descriptor table counts: one that
// a thread unshared from its process holds descriptors "/proc/<pid>/fd" never lists. Processes
// whose descriptors this one may not read are not seen.
std::vector<std::uint32_t> holders_of_socket(std::uint64_t inode);

// The TCP socket on this machine whose local end is the peer of a connection we accepted and
// whose remote end is our side of it: the caller's own socket, with the user it belongs to (a TCP
// socket carries no credentials of its peer: SO_PEERCRED names no process and no user for it).
// Addresses are numeric texts (an IPv4 peer of a dual-stack socket may read as
// "::ffff:a.b.c.d"). Asked of the kernel (sock_diag.hpp), the tables read only where it does not
// answer.
std::optional<sock_diag::Socket> peer_socket(const std::string& peer_address,
                                             std::uint16_t peer_port,
                                             const std::string& local_address,
                                             std::uint16_t local_port);
// Its inode.
std::optional<std::uint64_t> peer_socket_inode(const std::string& peer_address,
                                               std::uint16_t peer_port,
                                               const std::string& local_address,
                                               std::uint16_t local_port);

// The sockets, IPv4 and IPv6, listening on `port` at any address: asked of the kernel
// (sock_diag.hpp), the tables read only where it does not answer.
std::vector<sock_diag::Listener> tcp_listeners(std::uint16_t port);

// The listening sockets on `port` in one table's text (of "/proc/net/tcp6" when `v6`): the
// tables' reading of tcp_listeners, apart so that a table's shape can be tested.
std::vector<sock_diag::Listener> tcp_listeners_in(std::string_view table, bool v6,
                                                  std::uint16_t port);

// The process's start time in clock ticks after boot ("/proc/<pid>/stat" field 22): with the id,
// it names one process even after the id is reused.
std::optional<std::uint64_t> start_time(std::uint32_t pid);

} // namespace quarn_process::procfs
