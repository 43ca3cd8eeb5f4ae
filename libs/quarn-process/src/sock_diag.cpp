#include "quarn_process/sock_diag.hpp"

#include "quarn_storage/fd.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace quarn_process::sock_diag {

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

Request request_for(int family, std::uint32_t states, bool dump) {
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    r.header.nlmsg_seq = 1;
    r.body.sdiag_family = static_cast<std::uint8_t>(family);
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = states;
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

// Sends the request and hands each socket of the answer to `visit`. An answer of "no such
// socket" to a lookup (ENOENT) is an empty answer; any other failure is the error.
std::expected<void, std::error_code> ask(const Request& request,
                                         const std::function<void(const inet_diag_msg&)>& visit) {
    const quarn_storage::UniqueFd fd(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::unexpected(last_error());
    // The kernel answers at once; the bound is for a kernel that never does.
    const timeval bound{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request))
        return std::unexpected(last_error());
    const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    alignas(nlmsghdr) std::array<char, 32 * 1024> buffer{};
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) return std::unexpected(std::make_error_code(std::errc::protocol_error));
        // Only the kernel's answer counts: what it names decides who is given a secret.
        if (from_size != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        auto left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return std::unexpected(std::make_error_code(std::errc::protocol_error));
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (e->error == 0 || (!dump && e->error == -ENOENT)) return {};
                return std::unexpected(std::error_code(-e->error, std::system_category()));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
            // A lookup's answer is its one socket.
            if (!dump) return {};
        }
    }
}

} // namespace

std::expected<std::vector<Listener>, std::error_code> tcp_listeners(std::uint16_t port) {
    std::vector<Listener> out;
    for (const bool v6 : {false, true}) {
        // Only the listening table is walked for this state; the port narrows it further.
        Request request = request_for(v6 ? AF_INET6 : AF_INET, 1u << TCP_LISTEN, true);
        request.body.id.idiag_sport = htons(port);
        auto asked = ask(request, [&](const inet_diag_msg& m) {
            if (m.idiag_state != TCP_LISTEN || ntohs(m.id.idiag_sport) != port) return;
            Listener l;
            l.inode = m.idiag_inode;
            l.v6 = m.idiag_family == AF_INET6;
            std::memcpy(l.address.data(), m.id.idiag_src, l.v6 ? 16 : 4);
            out.push_back(l);
        });
        if (!asked) return std::unexpected(asked.error());
    }
    return out;
}

std::expected<std::optional<Socket>, std::error_code>
tcp_socket(bool v6, const unsigned char* local, std::uint16_t local_port,
           const unsigned char* remote, std::uint16_t remote_port) {
    Request request = request_for(v6 ? AF_INET6 : AF_INET, ~0u, false);
    request.body.id.idiag_sport = htons(local_port);
    request.body.id.idiag_dport = htons(remote_port);
    std::memcpy(request.body.id.idiag_src, local, v6 ? 16 : 4);
    std::memcpy(request.body.id.idiag_dst, remote, v6 ? 16 : 4);
    std::optional<Socket> found;
    auto asked = ask(request, [&](const inet_diag_msg& m) {
        if (m.idiag_inode != 0) found = Socket{m.idiag_inode, m.idiag_uid};
    });
    if (!asked) return std::unexpected(asked.error());
    return found;
}

std::expected<std::optional<std::uint64_t>, std::error_code>
tcp_socket_inode(bool v6, const unsigned char* local, std::uint16_t local_port,
                 const unsigned char* remote, std::uint16_t remote_port) {
    auto found = tcp_socket(v6, local, local_port, remote, remote_port);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>((*found)->inode);
}

} // namespace quarn_process::sock_diag
