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
#include "sockets.hpp"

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
using quarn_process_test::inode_of, quarn_process_test::port_of, quarn_storage::UniqueFd;

// A listener, and a client connection to it made with `flags` (0: inherited across exec).
struct Connection {
    UniqueFd server{quarn_test::bind_loopback(0, {.listen = true})};
    UniqueFd client;
    UniqueFd accepted;
    std::uint16_t client_port = 0;

    explicit Connection(int flags = SOCK_CLOEXEC) {
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM | flags, 0));
        const auto to = quarn_test::loopback_address(port_of(server.get()));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        accepted = UniqueFd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        client_port = port_of(client.get());
    }
    // A look from the accepting side, also once the client's end has closed.
    std::optional<holders::Seen> look() const {
        return holders::look("127.0.0.1", client_port, "127.0.0.1", port_of(server.get()));
    }
};

// A child that runs `body` with every descriptor of this process and two pipes to and from the
// test: a byte or the end of `to_child` is the test's word to it, a byte on `from_child` its word
// to the test. Killed and reaped when the test ends, unless the test has waited for it.
struct Forked {
    quarn_test::OwnChild child;
    UniqueFd to_child, from_child;

    template <class Body> explicit Forked(Body body) {
        int down[2], up[2];
        EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
        UniqueFd down_read(down[0]), down_write(down[1]), up_read(up[0]), up_write(up[1]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            (void)down_write.close();
            (void)up_read.close();
            body(down_read.get(), up_write.get());
            std::_Exit(0);
        }
        child = quarn_test::OwnChild(pid);
        to_child = std::move(down_write);
        from_child = std::move(up_read);
    }
    pid_t pid() const { return child.pid(); }
    // The child's word, or false when it ended without one.
    bool heard() const {
        char byte = 0;
        return ::read(from_child.get(), &byte, 1) == 1;
    }
};

// Waits for the test's word (or its end).
void wait_for_word(int from_test) {
    char byte;
    while (::read(from_test, &byte, 1) > 0) {
    }
}

TEST(ProcfsUids, AreReadFromTheStatusUidLine) {
    EXPECT_EQ(procfs::uids_in("Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t1\t1\t1\t1\n"),
              (procfs::Uids{1000, 1001, 1002, 1003}));
    EXPECT_EQ(procfs::uids_in("Uid: 65534 65534 65534 65534"),
              (procfs::Uids{65534, 65534, 65534, 65534}));
    for (const std::string_view broken : {"Uid:\t1\t2\t3\n", "Uid:\t1\t2\t3\t4\t5\n",
                                          "Uid:\t1\tx\t3\t4\n", "Gid:\t1\t2\t3\t4\n", ""})
        EXPECT_FALSE(procfs::uids_in(broken)) << broken;
    const auto mine = procfs::process_uids(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->real, ::getuid());
    EXPECT_EQ(mine->effective, ::geteuid());
    EXPECT_TRUE((procfs::Uids{7, 7, 7, 7}).all(7));
    EXPECT_FALSE((procfs::Uids{7, 7, 0, 7}).all(7));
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
    auto seen = c.look();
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
        Forked joined([](int from_test, int) { wait_for_word(from_test); });
        EXPECT_FALSE(holders::unchanged(*seen));
        auto both = c.look();
        ASSERT_TRUE(both);
        EXPECT_EQ(both->holders.size(), 2u);
        EXPECT_TRUE(holders::unchanged(*both));
        // One of the two let go.
        (void)joined.to_child.close();
        joined.child.wait();
        EXPECT_FALSE(holders::unchanged(*both));
    }
    EXPECT_TRUE(holders::unchanged(*seen));
    // The connection's end closed: no such socket any more.
    (void)c.client.close();
    EXPECT_FALSE(holders::unchanged(*seen));
    EXPECT_FALSE(c.look());
}

// The one holder begins to run another program with the socket it inherited: same process id,
// same start, another program.
TEST(Holders, AHolderThatBecameAnotherProgramIsAChange) {
    Connection c(0);
    Forked child([](int from_test, int) {
        char byte;
        if (::read(from_test, &byte, 1) == 1)
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    });
    (void)c.client.close(); // the child alone holds it
    auto seen = c.look();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->holders.size(), 1u);
    EXPECT_EQ(seen->holders[0].pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(holders::unchanged(*seen));
    ASSERT_EQ(::write(child.to_child.get(), "x", 1), 1);
    ASSERT_TRUE(quarn_test::eventually([&] {
        return procfs::process_image(static_cast<std::uint32_t>(child.pid())) ==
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
    Forked child([port](int from_test, int to_test) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return;
        const int fd = quarn_test::connect_loopback(port);
        if (fd < 0 || ::write(to_test, "x", 1) != 1) return;
        wait_for_word(from_test);
    });
    ASSERT_TRUE(child.heard());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    UniqueFd accepted(
        ::accept4(server.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    auto seen = holders::look("127.0.0.1", ntohs(peer.sin_port), "127.0.0.1", port);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->socket.uid, kNobody);
    ASSERT_EQ(seen->holders.size(), 1u);
    EXPECT_EQ(seen->holders[0].pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_TRUE(seen->holders[0].uids.all(kNobody));
}

} // namespace
} // namespace holders_test
