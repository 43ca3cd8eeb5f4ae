// The kernel's answers about TCP sockets against real sockets of this process: each socket's
// inode is what fstat tells of its descriptor.
#include "quarn_process/procfs.hpp"
#include "quarn_process/sock_diag.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/loopback.hpp"
#include "sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

namespace sock_diag = quarn_process::sock_diag;
using quarn_storage::UniqueFd;

using quarn_process_test::inode_of;
using quarn_process_test::port_of;

// A socket bound to 127.0.0.1 on a port of the kernel's choice; listening when asked.
UniqueFd loopback_v4(bool listening) {
    UniqueFd fd(quarn_test::bind_loopback(0, {.listen = listening}));
    EXPECT_GE(fd.get(), 0) << std::strerror(errno);
    return fd;
}

bool lists(const std::vector<sock_diag::Listener>& all, std::uint64_t inode) {
    return std::any_of(all.begin(), all.end(), [&](const auto& l) { return l.inode == inode; });
}

// The listeners of one family. A port is the kernel's choice in each family on its own: while
// other programs run, the other family may have a listener of its own on the same number.
std::vector<sock_diag::Listener> of_family(const std::vector<sock_diag::Listener>& all, bool v6) {
    std::vector<sock_diag::Listener> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const auto& l) { return l.v6 == v6; });
    return out;
}

TEST(SockDiag, ListenersOfAPortAreTheSocketsListeningThere) {
    auto server = loopback_v4(true);
    const auto port = port_of(server.get());
    // Bound on another port but not listening: not a listener of either port.
    auto idle = loopback_v4(false);

    auto listening = sock_diag::tcp_listeners(port);
    ASSERT_TRUE(listening) << listening.error().message();
    const auto v4 = of_family(*listening, false);
    ASSERT_EQ(v4.size(), 1u);
    const auto& l = v4.front();
    EXPECT_EQ(l.inode, inode_of(server.get()));
    const unsigned char loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(l.address.data(), loopback, 4), 0);

    auto none = sock_diag::tcp_listeners(port_of(idle.get()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(of_family(*none, false).empty());

    // An IPv6 listener on the same kind of port is listed as one, where the machine has IPv6.
    UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    if (v6 && ::bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
        ::listen(v6.get(), 4) == 0) {
        auto six = sock_diag::tcp_listeners(port_of(v6.get()));
        ASSERT_TRUE(six);
        const auto v6_listeners = of_family(*six, true);
        ASSERT_EQ(v6_listeners.size(), 1u);
        EXPECT_EQ(v6_listeners.front().inode, inode_of(v6.get()));
        EXPECT_EQ(std::memcmp(v6_listeners.front().address.data(), &in6addr_loopback, 16), 0);
    }

    // Closed, it is gone.
    server = UniqueFd();
    auto after = sock_diag::tcp_listeners(port);
    ASSERT_TRUE(after);
    EXPECT_TRUE(of_family(*after, false).empty());
}

TEST(SockDiag, TheKernelsListenersAreTheOnesTheTablesList) {
    auto server = loopback_v4(true);
    const auto port = port_of(server.get());
    const auto inode = inode_of(server.get());

    // What callers ask: the kernel's answer where it gives one.
    auto asked = of_family(quarn_process::procfs::tcp_listeners(port), false);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked.front().inode, inode);

    // The tables' reading, where netlink is refused, finds the same socket at the same address.
    auto table = quarn_process::procfs::read_small_file("/proc/net/tcp");
    ASSERT_TRUE(table);
    auto read = quarn_process::procfs::tcp_listeners_in(*table, false, port);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.front().inode, inode);
    EXPECT_EQ(read.front().address, asked.front().address);
    // Another port's listeners never hold it.
    EXPECT_FALSE(lists(quarn_process::procfs::tcp_listeners_in(
                           *table, false, static_cast<std::uint16_t>(port ^ 1)),
                       inode));
}

TEST(SockDiag, ALookupFindsTheOneConnectionByItsEndsAndAgreesWithTheTables) {
    auto server = loopback_v4(true);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(server.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);

    const unsigned char loopback[4] = {127, 0, 0, 1};
    const auto client_port = port_of(client.get());
    const auto server_port = port_of(server.get());
    // Seen from either end: the client's socket, then the accepted one.
    auto mine = sock_diag::tcp_socket_inode(false, loopback, client_port, loopback, server_port);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(*mine, inode_of(client.get()));
    auto theirs = sock_diag::tcp_socket_inode(false, loopback, server_port, loopback, client_port);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*theirs, inode_of(accepted.get()));
    // Ends that no socket has.
    auto none = sock_diag::tcp_socket_inode(false, loopback, client_port, loopback,
                                            static_cast<std::uint16_t>(server_port ^ 1));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The accepting side's question, as the agent checks ask it: the caller's own socket.
    EXPECT_EQ(quarn_process::procfs::peer_socket_inode("127.0.0.1", client_port, "127.0.0.1",
                                                       server_port),
              inode_of(client.get()));
}

} // namespace
