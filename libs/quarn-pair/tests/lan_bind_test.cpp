// What the LAN listener binds and offers: TLS 1.3 with a pinned certificate and HTTP/1.1 only,
// the addresses it refuses, shutdown, a private address inside a network namespace, and
// openssl's own client.
#include "lan_support.hpp"

#include "quarn_process/procfs.hpp"
#include "quarn_test/child.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace lan_test {
namespace {

// Whether a socket of this process listens on `port`. Asked of the kernel rather than by a
// connection: once freed, the port can be given to another program at once.
bool listens_here(std::uint16_t port) {
    const auto mine = quarn_process::procfs::socket_inodes(static_cast<std::uint32_t>(::getpid()));
    if (!mine) throw std::runtime_error("this process's descriptors cannot be listed");
    for (const auto& l : quarn_process::procfs::tcp_listeners(port))
        if (std::ranges::find(*mine, l.inode) != mine->end()) return true;
    return false;
}

TEST(PairLan, OnlyTls13IsOffered) {
    Listener lan;
    Phone old(lan.rig.id().fingerprint, true);
    boost::system::error_code ec;
    old.connect(lan.port(), ec);
    EXPECT_TRUE(ec);
    Phone pinned_elsewhere(std::string(43, 'A'));
    pinned_elsewhere.connect(lan.port(), ec);
    EXPECT_TRUE(ec);
    Phone good(lan.rig.id().fingerprint);
    auto s = good.connect(lan.port(), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(SSL_version(s->native_handle()), TLS1_3_VERSION);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(s->native_handle(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
}

TEST(PairLan, BindRulesAndShutdown) {
    pair_support::Rig rig;
    asio::io_context io;
    auto forward = std::make_shared<FakeForward>();
    auto start_with = [&](const tls::TlsIdentity& identity, const char* address, std::uint16_t port,
                          bool loopback) {
        lan::LanOptions options{asio::ip::tcp::endpoint(asio::ip::make_address(address), port),
                                8'388'608, true, loopback};
        auto fut = start_on(io, options, rig.service, identity, forward);
        io.restart();
        io.run_one();
        while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return fut.get();
    };
    auto start = [&](const char* address, std::uint16_t port, bool loopback) {
        return start_with(rig.id(), address, port, loopback);
    };
    auto wildcard = start("0.0.0.0", 0, true);
    ASSERT_FALSE(wildcard);
    EXPECT_EQ(wildcard.error().display(),
              "refusing to bind 0.0.0.0: the LAN listener only binds private addresses");
    EXPECT_FALSE(start("127.0.0.1", 0, false));
    auto mismatched = rig.id();
    mismatched.key_der = tls::KeyPair::generate()->pkcs8_der();
    auto refused = start_with(mismatched, "127.0.0.1", 0, true);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("TLS identity: "))
        << refused.error().display();
    Listener first;
    // The port is taken: a port of the system's choice instead.
    auto fallback = start("127.0.0.1", first.port(), true);
    ASSERT_TRUE(fallback);
    EXPECT_NE(fallback->addr().port(), first.port());
    const auto port = first.port();
    ASSERT_TRUE(listens_here(port));
    first.stop();
    EXPECT_FALSE(listens_here(port));
}

// The desktop's own setting, loopback refused, on a private address: inside a network namespace
// of this thread's own (gone with the thread), never on the machine's network.
TEST(PairLan, PrivateAddressInANamespaceOfItsOwn) {
    pair_support::Rig rig;
    const auto identity = rig.id();
    std::string skipped, failure;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = "no network namespace: " + std::string(std::strerror(errno));
            return;
        }
        // Children forked from this thread and threads it starts share its namespace.
        if (std::system("ip link set lo up && ip link add qpair0 type veth peer name qpair1 && "
                        "ip addr add 10.231.0.1/24 dev qpair0 && ip addr add 10.231.0.2/24 dev "
                        "qpair1 && ip link set qpair0 up && ip link set qpair1 up") != 0) {
            skipped = "ip could not set up the namespace's links";
            return;
        }
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread runner([&] { io.run(); });
        auto forward = std::make_shared<FakeForward>();
        auto refused = start_on(io,
                                {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                 8'388'608, true, false},
                                rig.service, identity, forward)
                           .get();
        auto running = start_on(io,
                                {asio::ip::tcp::endpoint(asio::ip::make_address("10.231.0.1"), 0),
                                 8'388'608, true, false},
                                rig.service, identity, forward)
                           .get();
        if (refused) failure += "loopback was bound; ";
        if (!running) {
            failure += "10.231.0.1 was not bound: " + running.error().display();
        } else {
            const auto port = running->addr().port();
            Phone phone(identity.fingerprint);
            phone.host = "10.231.0.1";
            auto r =
                phone.call(port, http::verb::get, "/v1/pair/claim/x", {}, {{"x-quarn-nonce", "n"}});
            if (r.result_int() != 401) failure += "private peer not served; ";
            // A peer on loopback is closed before any TLS record.
            asio::io_context client;
            asio::ip::tcp::socket socket(client);
            socket.open(asio::ip::tcp::v4());
            socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            boost::system::error_code ec;
            socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("10.231.0.1"), port), ec);
            if (!ec) {
                char byte;
                socket.read_some(asio::buffer(&byte, 1), ec);
                if (ec != asio::error::eof && ec != asio::error::connection_reset)
                    failure += "loopback peer not closed: " + ec.message();
            }
            auto stop = running->shutdown();
            std::promise<void> done;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await std::move(stop);
                    done.set_value();
                },
                asio::detached);
            done.get_future().wait();
        }
        work.reset();
        runner.join();
    });
    inside.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_EQ(failure, "");
}

// openssl's own client agrees on the protocol choices.
std::string s_client(std::uint16_t port, const char* version) {
    return child::run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                       version, "-alpn", "http/1.1"})
        .output;
}

TEST(PairLan, OpensslClientSeesTls13AndHttp11) {
    Listener lan;
    const auto modern = s_client(lan.port(), "-tls1_3");
    EXPECT_NE(modern.find("TLSv1.3"), std::string::npos) << modern;
    EXPECT_NE(modern.find("ALPN protocol: http/1.1"), std::string::npos) << modern;
    const auto old = s_client(lan.port(), "-tls1_2");
    EXPECT_EQ(old.find("ALPN protocol: http/1.1"), std::string::npos) << old;
    EXPECT_NE(old.find("alert"), std::string::npos) << old;
}

} // namespace
} // namespace lan_test
