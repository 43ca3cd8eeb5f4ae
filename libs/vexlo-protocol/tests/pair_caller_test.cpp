// The sibling's verified caller: a loopback connection mapped to its process and the manifest
// beside its program.
#include "vexlo_pair_support.hpp"

#include "quarn_test/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pair_test {
namespace {

TEST(VexloPairCaller, MapsTheConnectionToItsProcessAndManifest) {
    TempDir dir;
    const int server = quarn_test::bind_loopback(0, {.listen = true});
    ASSERT_GE(server, 0);
    const std::uint16_t port = quarn_test::bound_port(server);
    const int client = quarn_test::connect_loopback(port);
    ASSERT_GE(client, 0);
    sockaddr_in c{};
    socklen_t len = sizeof c;
    const int accepted = ::accept(server, reinterpret_cast<sockaddr*>(&c), &len);
    caller::Peer peer{"127.0.0.1", ntohs(c.sin_port), "127.0.0.1", port};

    const auto exe = fs::read_symlink("/proc/self/exe");
    siblings::roots::VexloRoots roots{dir / "data", dir / "run"};
    auto register_as = [&](const std::string& id, const std::string& launch) {
        manifest::VexloPlugin m;
        m.schema = "vexlo-plugin/1";
        m.id = id;
        m.name = "n";
        m.version = "1.0.0";
        m.api_version = 1;
        m.core_api = "v1";
        m.icon.png = "i.png";
        m.launch.path = launch;
        m.ipc = {"http-loopback", "/v1/vexlo"};
        ASSERT_TRUE(siblings::registry::ensure_registered(roots, m, {}));
    };
    register_as("com.example.self", exe.native());
    register_as("com.example.other", "/bin/sh");

    auto verified = caller::verify(peer, "com.example.self", roots);
    EXPECT_EQ(verified.pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(::getpid())});
    EXPECT_EQ(verified.exe, exe.native());
    EXPECT_TRUE(verified.matches);
    EXPECT_EQ(verified.identity, "com.example.self");
    EXPECT_TRUE(caller::still_holds(verified));
    EXPECT_FALSE(caller::verify(peer, "com.example.other", roots).matches);
    EXPECT_FALSE(caller::verify(peer, "com.example.unregistered", roots).matches);
    EXPECT_FALSE(caller::verify(peer, "com.example.self", std::nullopt).matches);
    EXPECT_EQ(caller::verify(peer, "com.example.other", roots).identity,
              "exe:" + exe.native() + "\n");
    caller::Peer nobody{"127.0.0.1", 1, "127.0.0.1", port};
    EXPECT_TRUE(caller::verify(nobody, "com.example.self", roots).pids.empty());

    // A child that holds the same socket: the caller is two processes, so never verified.
    int go[2], gone[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(gone), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[0]);
        ::close(gone[1]);
        const char byte = 'x';
        (void)!::write(go[1], &byte, 1);
        char buf;
        while (::read(gone[0], &buf, 1) > 0) {
        }
        std::_Exit(0);
    }
    ::close(go[1]);
    ::close(gone[0]);
    char byte = 0;
    ASSERT_EQ(::read(go[0], &byte, 1), 1);
    auto shared = caller::verify(peer, "com.example.self", roots);
    EXPECT_EQ(shared.pids.size(), 2u);
    EXPECT_FALSE(shared.matches);
    EXPECT_EQ(shared.exe, exe.native());
    EXPECT_EQ(shared.identity, "exe:" + exe.native() + "\n");
    // What was verified no longer holds while the child holds the socket too, and holds again
    // once it has let go; what was seen of the two holds until one of them lets go.
    EXPECT_FALSE(caller::still_holds(verified));
    EXPECT_TRUE(caller::still_holds(shared));
    ::close(gone[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(caller::still_holds(verified));
    EXPECT_FALSE(caller::still_holds(shared));
    ::close(go[0]);
    ::close(accepted);
    ::close(client);
    ::close(server);
}

} // namespace
} // namespace pair_test
