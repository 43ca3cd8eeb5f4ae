// Who holds the caller's end of a connection, against real sockets and real processes: every
// thread's descriptor table, the user the socket belongs to, and a second look that tells the
// processes of the first from a child that joined, one that left, and one that became another
// program.
#include "quarn_process/holders.hpp"
#include "quarn_process/procfs.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/process.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace holders_test {
namespace {

namespace holders = quarn_process::holders;
namespace procfs = quarn_process::procfs;
using quarn_storage::UniqueFd;

std::uint64_t inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// A listener, and a client connection to it made with `flags` (0: inherited across exec).
struct Connection {
    UniqueFd server{quarn_test::bind_loopback(0, {.listen = true})};
    UniqueFd client;
    UniqueFd accepted;
    holders::Ends ends; // as the accepting side sees them

    explicit Connection(int flags = SOCK_CLOEXEC) {
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM | flags, 0));
        const auto to = quarn_test::loopback_address(port_of(server.get()));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        accepted = UniqueFd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ends = {"127.0.0.1", port_of(client.get()), "127.0.0.1", port_of(server.get())};
    }
};

// A child that holds every descriptor of this process until the test lets it go.
struct HoldingChild {
    int go[2] = {-1, -1};
    quarn_test::OwnChild child;
    HoldingChild() {
        EXPECT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char byte;
            while (::read(go[0], &byte, 1) > 0) {
            }
            std::_Exit(0);
        }
        ::close(go[0]);
        child = quarn_test::OwnChild(pid);
    }
    void leave() {
        ::close(go[1]);
        go[1] = -1;
        child.wait();
    }
    ~HoldingChild() {
        if (go[1] >= 0) ::close(go[1]);
    }
};

TEST(ProcfsUids, AreReadFromTheStatusUidLine) {
    const struct {
        std::string_view status;
        std::optional<procfs::Uids> uids;
    } cases[] = {
        {"Name:\tx\nUid:\t1000\t1000\t1000\t1000\nGid:\t1\t1\t1\t1\n",
         procfs::Uids{1000, 1000, 1000, 1000}},
        {"Uid:\t1\t0\t2\t3", procfs::Uids{1, 0, 2, 3}},
        {"Uid: 65534 65534 65534 65534\n", procfs::Uids{65534, 65534, 65534, 65534}},
        {"Uid:\t1\t2\t3\n", std::nullopt},
        {"Uid:\t1\t2\t3\t4\t5\n", std::nullopt},
        {"Uid:\t1\tx\t3\t4\n", std::nullopt},
        {"Gid:\t1\t2\t3\t4\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(procfs::uids_in(c.status), c.uids) << c.status;
    const auto mine = procfs::process_uids(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->real, ::getuid());
    EXPECT_EQ(mine->effective, ::geteuid());
    EXPECT_TRUE(mine->all(::geteuid()) || ::getuid() != ::geteuid());
}

// A thread that took a descriptor table of its own holds the socket although the process's own
// folder lists it no more: the process is still among the holders.
TEST(Holders, AThreadWithATableOfItsOwnHoldsTheSocket) {
    Connection c;
    const auto inode = inode_of(c.client.get());
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::promise<void> unshared, done;
    auto finish = done.get_future().share();
    std::thread holder([&] {
        EXPECT_EQ(::unshare(CLONE_FILES), 0);
        unshared.set_value();
        finish.wait();
    });
    unshared.get_future().wait();
    (void)c.client.close(); // the thread's table keeps its copy
    EXPECT_EQ(procfs::holders_of_socket(inode), std::vector<std::uint32_t>{self});
    done.set_value();
    holder.join();
    EXPECT_TRUE(procfs::holders_of_socket(inode).empty());
}

TEST(Holders, ASecondLookTellsTheSameProcessesFromAChangedHolding) {
    Connection c;
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto seen = holders::look(c.ends);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->socket.inode, inode_of(c.client.get()));
    EXPECT_EQ(seen->socket.uid, ::geteuid());
    ASSERT_EQ(seen->holders.size(), 1u);
    EXPECT_TRUE(seen->whole);
    EXPECT_EQ(seen->holders[0].pid, self);
    EXPECT_EQ(seen->holders[0].image, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(seen->holders[0].uids, *procfs::process_uids(self));
    EXPECT_TRUE(holders::unchanged(*seen));

    {
        // A child that joined: the socket would reach it too.
        HoldingChild joined;
        EXPECT_FALSE(holders::unchanged(*seen));
        auto both = holders::look(c.ends);
        ASSERT_TRUE(both);
        EXPECT_EQ(both->holders.size(), 2u);
        EXPECT_TRUE(holders::unchanged(*both));
        // One of the two let go.
        joined.leave();
        EXPECT_FALSE(holders::unchanged(*both));
    }
    EXPECT_TRUE(holders::unchanged(*seen));
    // The connection's end closed: no such socket any more.
    (void)c.client.close();
    EXPECT_FALSE(holders::unchanged(*seen));
    EXPECT_FALSE(holders::look(c.ends));
}

// The one holder begins to run another program with the socket it inherited: same process id,
// same start, another program.
TEST(Holders, AHolderThatBecameAnotherProgramIsAChange) {
    Connection c(0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte;
        if (::read(go[0], &byte, 1) == 1)
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        std::_Exit(0);
    }
    quarn_test::OwnChild child(pid);
    ::close(go[0]);
    (void)c.client.close(); // the child alone holds it
    auto seen = holders::look(c.ends);
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->holders.size(), 1u);
    EXPECT_EQ(seen->holders[0].pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(holders::unchanged(*seen));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    ASSERT_TRUE(quarn_test::eventually([&] {
        return procfs::process_image(static_cast<std::uint32_t>(pid)) ==
               std::filesystem::canonical("/bin/sleep");
    }));
    EXPECT_FALSE(holders::unchanged(*seen));
}

// A connection made by a process of another user: the socket is that user's, and so is the
// process that holds it, whoever asks.
TEST(Holders, TheSocketAndItsHolderOfAnotherUserAreTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    constexpr std::uint32_t kNobody = 65534;
    UniqueFd server(quarn_test::bind_loopback(0, {.listen = true}));
    const std::uint16_t port = port_of(server.get());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) std::_Exit(3);
        const int fd = quarn_test::connect_loopback(port);
        if (fd < 0) std::_Exit(4);
        (void)!::write(ready[1], "x", 1);
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        std::_Exit(0);
    }
    quarn_test::OwnChild child(pid);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd accepted(
        ::accept4(server.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto seen = holders::look({"127.0.0.1", ntohs(peer.sin_port), "127.0.0.1", port});
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->socket.uid, kNobody);
    ASSERT_EQ(seen->holders.size(), 1u);
    EXPECT_EQ(seen->holders[0].pid, static_cast<std::uint32_t>(pid));
    EXPECT_TRUE(seen->holders[0].uids.all(kNobody));
}

} // namespace
} // namespace holders_test
