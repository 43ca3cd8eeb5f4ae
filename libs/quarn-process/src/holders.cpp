#include "quarn_process/holders.hpp"

#include "pidfd.hpp"

#include <poll.h>

#include <algorithm>

namespace quarn_process::holders {

namespace {

// The process's facts, read after its pidfd was opened; none when any cannot be read or the
// process ended before they all were (then they may be another's that took its id).
std::optional<Holder> pin(std::uint32_t pid) {
    Holder h;
    h.pid = pid;
    h.pidfd = quarn_storage::UniqueFd(detail::pidfd_open(static_cast<pid_t>(pid), 0));
    if (!h.pidfd) return std::nullopt;
    const auto started = procfs::start_time(pid);
    const auto uids = procfs::process_uids(pid);
    auto image = procfs::process_image(pid);
    if (!started || !uids || !image || !h.running()) return std::nullopt;
    h.start_time = *started;
    h.uids = *uids;
    h.image = std::move(*image);
    return h;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace

bool Holder::running() const {
    // A pidfd reads as readable once its process has ended.
    pollfd p{pidfd.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
}

std::optional<Seen> look(const std::string& peer_address, std::uint16_t peer_port,
                         const std::string& local_address, std::uint16_t local_port) {
    const auto socket = procfs::peer_socket(peer_address, peer_port, local_address, local_port);
    if (!socket) return std::nullopt;
    Seen seen;
    seen.peer_address = peer_address;
    seen.peer_port = peer_port;
    seen.local_address = local_address;
    seen.local_port = local_port;
    seen.socket = *socket;
    const auto pids = procfs::holders_of_socket(socket->inode);
    for (const auto pid : pids)
        if (auto held = pin(pid)) seen.holders.push_back(std::move(*held));
    // An id listed before its pidfd was opened may have been handed to another process
    // meanwhile: the pinned ones must still be the holders.
    seen.whole = seen.holders.size() == pids.size() && unchanged(seen);
    return seen;
}

bool unchanged(const Seen& seen) {
    const auto socket =
        procfs::peer_socket(seen.peer_address, seen.peer_port, seen.local_address, seen.local_port);
    if (!socket || socket->inode != seen.socket.inode || socket->uid != seen.socket.uid)
        return false;
    std::vector<std::uint32_t> pinned;
    for (const auto& h : seen.holders)
        pinned.push_back(h.pid);
    if (sorted(procfs::holders_of_socket(socket->inode)) != sorted(pinned)) return false;
    for (const auto& h : seen.holders) {
        if (!h.running() || procfs::start_time(h.pid) != h.start_time ||
            procfs::process_uids(h.pid) != h.uids || procfs::process_image(h.pid) != h.image)
            return false;
    }
    // Still running after every read: what was read was theirs, and the ids listed as holders
    // were theirs too.
    return std::all_of(seen.holders.begin(), seen.holders.end(),
                       [](const Holder& h) { return h.running(); });
}

} // namespace quarn_process::holders
