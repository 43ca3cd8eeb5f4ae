// Start and stop of the server over real sockets: its configuration's defaults and token checks,
// the addresses it binds or refuses, a listening socket handed to it, and a graceful stop.
#include "server_ipc_support.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn_core::server::server_ipc_test {
namespace {

TEST_F(IpcServer, GracefulStopFinishesTheRequestInFlightThenRefusesConnections) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto started = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(server->registry->register_handler(
        "t:held",
        [released, started](registry::CallContext,
                            registry::Args) -> asio::awaitable<registry::HandlerResult> {
            started->set_value();
            auto wait = [released] { released.wait(); };
            co_await quarn_async::run_blocking(std::move(wait));
            co_return quarn_json::Value("done");
        }));
    const auto port = server->port();
    test::RawClient busy(port);
    test::RawClient idle(port);
    EXPECT_EQ(idle.roundtrip(request_text("GET", "/v1/health", {{"host", server->host()}})).status,
              200u);
    busy.send(
        request_text("POST", "/v1/ipc/t:held",
                     {{"host", server->host()}, {"authorization", "Bearer " + server->token()}}));
    started->get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { server->stop(); });
    // The idle keep-alive connection is closed; the busy one still gets its answer.
    EXPECT_TRUE(idle.at_eof());
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release->set_value();
    auto r = busy.read();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"data":"done"})");
    EXPECT_TRUE(r.closed);
    stopping.get();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec) << "the port still accepts connections";
}

TEST(ServerConfig, DefaultsAndTokenChecks) {
    CoreConfig config;
    EXPECT_EQ(config.allowed_origins,
              (std::vector<std::string>{"wevo://localhost", "http://wevo.localhost",
                                        "https://wevo.localhost"}));
    EXPECT_FALSE(config.token);
    EXPECT_FALSE(config.agent_token.matches(""));
    EXPECT_EQ(config.max_body_bytes, 8'388'608u);
    EXPECT_EQ(endpoint_text(config.bind), "127.0.0.1:0");

    auto generated = checked_token(std::nullopt);
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->size(), 64u);
    struct Case {
        std::string token;
        bool ok;
    } cases[] = {
        {std::string(31, 'a'), false},
        {std::string(32, 'a'), true},
        {"abcdefghijklmnopqrstuvwxyz-._~AB", true},
        {std::string(39, 'a') + "+", false},
        {std::string(39, 'a') + " ", false},
        {std::string(39, 'a') + "\xC3", false},
    };
    for (const auto& c : cases) {
        auto r = checked_token(c.token);
        EXPECT_EQ(r.has_value(), c.ok) << c.token;
        if (r) {
            EXPECT_EQ(*r, c.token);
        } else {
            EXPECT_EQ(r.error().display(),
                      "token must be at least 32 characters of [A-Za-z0-9._~-]");
        }
    }
}

TEST(ServerStart, BindAddressTable) {
    test::Runtime rt;
    namespace ip = boost::asio::ip;
    // A port that is taken for the in-use case.
    boost::asio::io_context io;
    ip::tcp::acceptor taken(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const auto busy_port = taken.local_endpoint().port();
    struct Case {
        std::string what;
        ip::tcp::endpoint bind;
        std::string error; // "" for success
    } cases[] = {
        {"any address",
         {ip::make_address("0.0.0.0"), 0},
         "refusing to bind 0.0.0.0:0: Core only listens on loopback"},
        {"mapped loopback",
         {ip::make_address("::ffff:127.0.0.1"), 0},
         "refusing to bind [::ffff:127.0.0.1]:0: Core only listens on loopback"},
        {"127.0.0.2", {ip::make_address("127.0.0.2"), 0}, ""},
        {"ipv6 loopback", {ip::make_address("::1"), 0}, ""},
        {"port in use",
         {ip::address_v4::loopback(), busy_port},
         "could not bind 127.0.0.1:" + std::to_string(busy_port) + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreConfig config;
        config.bind = c.bind;
        auto r = rt.run([&]() {
            return serve_with_media(config, registry::Registry::create(), events::EventBus());
        });
        if (c.error.empty()) {
            ASSERT_OK(r);
            EXPECT_EQ(r->base_url(), "http://" + endpoint_text(r->addr()));
            EXPECT_NE(r->addr().port(), 0);
            auto running = std::make_shared<RunningCore>(std::move(*r));
            EXPECT_TRUE(rt.run([running]() { return running->shutdown(); }));
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
        }
    }
}

TEST(ServerStart, ServeListenerTakesAReservedLoopbackSocket) {
    test::Runtime rt;
    auto reserve = [](const char* address) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
        return fd;
    };
    CoreConfig config;
    config.token = std::string(40, 't');
    auto registry = registry::Registry::create();
    int fd = reserve("127.0.0.1");
    auto r =
        serve_listener(rt.executor(), config, registry, events::EventBus(), nullptr, nullptr, fd);
    ASSERT_OK(r);
    EXPECT_EQ(r->token(), std::string(40, 't'));
    test::RawClient c(r->addr().port());
    auto health =
        c.roundtrip(request_text("GET", "/v1/health", {{"host", endpoint_text(r->addr())}}));
    EXPECT_EQ(health.status, 200u);
    auto running = std::make_shared<RunningCore>(std::move(*r));
    EXPECT_TRUE(rt.run([running]() { return running->shutdown(); }));

    int wide = reserve("0.0.0.0");
    auto refused =
        serve_listener(rt.executor(), config, registry, events::EventBus(), nullptr, nullptr, wide);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("refusing to bind 0.0.0.0:"))
        << refused.error().display();
    // A refused socket is closed by the server, which owns it from the call on.
    EXPECT_EQ(::fcntl(wide, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    CoreConfig short_token;
    short_token.token = "short";
    int fd2 = reserve("127.0.0.1");
    auto bad = serve_listener(rt.executor(), short_token, registry, events::EventBus(), nullptr,
                              nullptr, fd2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "token must be at least 32 characters of [A-Za-z0-9._~-]");
    EXPECT_EQ(::fcntl(fd2, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // Not a socket at all: the address cannot be read; the descriptor is closed all the same.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    auto unreadable = serve_listener(rt.executor(), config, registry, events::EventBus(), nullptr,
                                     nullptr, pipe_fds[0]);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().display().starts_with("could not bind 127.0.0.1:0: "))
        << unreadable.error().display();
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace quarn_core::server::server_ipc_test
