#pragma once
// The processes that hold the caller's end of a connection we accepted, each pinned by a pidfd:
// a second look can then tell the very processes the first one saw from others that took their
// ids since, and from one that has begun to run another program or as another user. A check that
// hands something to the processes it verified looks again right before it does.
#include "quarn_process/procfs.hpp"
#include "quarn_storage/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn_process::holders {

// One process seen holding the socket.
struct Holder {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    procfs::Uids uids;
    std::filesystem::path image; // "/proc/<pid>/exe"
    quarn_storage::UniqueFd pidfd;
    // While it reads as running, `pid` names this process and no other.
    bool running() const;
};

// The socket and the processes that held it, as one look saw them.
struct Seen {
    // The connection's two ends, numeric addresses, as `look` was given them.
    std::string peer_address, local_address;
    std::uint16_t peer_port = 0, local_port = 0;
    sock_diag::Socket socket;
    std::vector<Holder> holders; // in the order of /proc
    // Every process found holding the socket was pinned and read; false when one ended or hid
    // its files meanwhile, so that who holds the socket is not known whole.
    bool whole = false;
};

// The socket at the caller's end of a connection we accepted (its ends as
// procfs::peer_socket takes them) and every process holding it; none when the kernel shows no
// such socket.
std::optional<Seen> look(const std::string& peer_address, std::uint16_t peer_port,
                         const std::string& local_address, std::uint16_t local_port);

// Whether a fresh look finds what `seen` found: the same socket of the same user, held by exactly
// the pinned processes (no more, no fewer), each still running, with the same start time, program
// and user ids.
bool unchanged(const Seen& seen);

} // namespace quarn_process::holders
