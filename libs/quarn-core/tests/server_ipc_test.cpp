// The channel route, the envelope, body limits, start and stop of the server, over real sockets.
#include "quarn_core/crash.hpp"

#include "quarn_core_test/support.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn_core::server::server_ipc_test {
namespace {

namespace asio = boost::asio;
using test::request_text;

// Answers {"n": number of arguments, "args": the arguments}.
asio::awaitable<registry::HandlerResult> echo(registry::CallContext ctx, registry::Args args) {
    quarn_json::Object o;
    o.emplace("n", args.size());
    quarn_json::Array a(args.values().begin(), args.values().end());
    o.emplace("args", std::move(a));
    o.emplace("origin", ctx.origin ? quarn_json::Value(boost::json::string_view(*ctx.origin))
                                   : quarn_json::Value(nullptr));
    co_return quarn_json::Value(std::move(o));
}

struct IpcServer : ::testing::Test {
    test::Runtime rt;
    std::optional<test::TestServer> server;
    void SetUp() override {
        server.emplace(rt);
        ASSERT_TRUE(server->registry->register_handler("t:echo", echo));
    }
    test::HttpReply post(std::string target, std::string body,
                         std::vector<std::pair<std::string, std::string>> extra = {
                             {"content-type", "application/json"}}) {
        std::vector<std::pair<std::string, std::string>> h{
            {"host", server->host()}, {"authorization", "Bearer " + server->token()}};
        h.insert(h.end(), extra.begin(), extra.end());
        test::RawClient c(server->port());
        return c.roundtrip(request_text("POST", target, h, body));
    }
};

TEST_F(IpcServer, ArgumentParsingTable) {
    const std::string ct = "content-type";
    using Hs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string what;
        std::string body;
        Hs headers;
        unsigned status;
        std::string reply;
    };
    std::string sixteen = "[", seventeen;
    for (int i = 0; i < 16; ++i)
        sixteen += (i ? "," : "") + std::to_string(i);
    seventeen = sixteen + ",16]";
    sixteen += "]";
    const std::vector<Case> cases = {
        {"empty body, no content type",
         "",
         {},
         200,
         R"({"ok":true,"data":{"n":0,"args":[],"origin":null}})"},
        {"blank body, no content type",
         " \t\r\n ",
         {},
         200,
         R"({"ok":true,"data":{"n":0,"args":[],"origin":null}})"},
        {"empty array, content type in capitals with charset",
         "[]",
         {{ct, " APPLICATION/JSON ; charset=utf-8"}},
         200,
         R"({"ok":true,"data":{"n":0,"args":[],"origin":null}})"},
        {"empty array inside JSON white space",
         "\r\n [] \t",
         {{ct, "application/json"}},
         200,
         R"({"ok":true,"data":{"n":0,"args":[],"origin":null}})"},
        {"empty array without content type",
         "[]",
         {},
         415,
         R"({"ok":false,"error":"content-type must be application/json"})"},
        {"empty array after a no-break space (not JSON white space)",
         "\xC2\xA0[]",
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"args are not valid JSON"})"},
        {"two empty arrays",
         "[][]",
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"args are not valid JSON"})"},
        {"array without content type",
         "[1]",
         {},
         415,
         R"({"ok":false,"error":"content-type must be application/json"})"},
        {"array with another content type",
         "[1]",
         {{ct, "text/json"}},
         415,
         R"({"ok":false,"error":"content-type must be application/json"})"},
        {"object body",
         R"({"a":1})",
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"args must be a JSON array"})"},
        {"truncated JSON",
         "[1,",
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"args are not valid JSON"})"},
        {"trailing garbage",
         "[1] x",
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"args are not valid JSON"})"},
        {"sixteen arguments", sixteen, {{ct, "application/json"}}, 200, ""},
        {"seventeen arguments",
         seventeen,
         {{ct, "application/json"}},
         400,
         R"({"ok":false,"error":"too many args"})"},
        {"object keys keep their order",
         R"([{"z":1,"a":2},null,"s"])",
         {{ct, "application/json"}},
         200,
         R"({"ok":true,"data":{"n":3,"args":[{"z":1,"a":2},null,"s"],"origin":null}})"},
        {"origin reaches the context",
         "[]",
         {{ct, "application/json"}, {"origin", "wevo://localhost"}},
         200,
         R"({"ok":true,"data":{"n":0,"args":[],"origin":"wevo://localhost"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post("/v1/ipc/t:echo", c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        EXPECT_EQ(r.header_or("content-type"), "application/json");
        EXPECT_EQ(r.header_or("cache-control"), "no-store");
    }
}

TEST_F(IpcServer, ChannelNameTable) {
    const std::string big(8'388'609, ' ');
    struct Case {
        std::string what, target, body;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"128 bytes, unregistered", "/v1/ipc/" + std::string(128, 'a'), "", 404,
         R"({"ok":false,"error":"No handler registered for ')" + std::string(128, 'a') + "'\"}"},
        {"129 bytes", "/v1/ipc/" + std::string(129, 'a'), "", 400,
         R"({"ok":false,"error":"channel name is invalid"})"},
        {"encoded space", "/v1/ipc/a%20b", "", 400,
         R"({"ok":false,"error":"channel name is invalid"})"},
        {"encoded slash with a body over the limit", "/v1/ipc/a%2Fb", big, 400,
         R"({"ok":false,"error":"channel name is invalid"})"},
        {"percent-encoded colon reaches the channel", "/v1/ipc/t%3Aecho", "", 200, ""},
        {"unregistered well-formed name", "/v1/ipc/no:such", "", 404,
         R"({"ok":false,"error":"No handler registered for 'no:such'"})"},
        {"two segments", "/v1/ipc/t:echo/x", "", 404, R"({"ok":false,"error":"not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post(c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
    }
}

TEST_F(IpcServer, BodyLimitIsCheckedWhileReading) {
    constexpr std::size_t kLimit = 8'388'608;
    std::string exact = "[\"" + std::string(kLimit - 4, 'a') + "\"]";
    ASSERT_EQ(exact.size(), kLimit);
    auto r = post("/v1/ipc/t:echo", exact);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(R"("n":1)"), std::string::npos);

    auto over = post("/v1/ipc/t:echo", exact + " ");
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body.substr(0, 200), R"({"ok":false,"error":"request body is too large"})");

    // A declared length far over the limit is refused before the body is sent.
    test::RawClient c(server->port());
    c.send("POST /v1/ipc/t:echo HTTP/1.1\r\nhost: " + server->host() +
           "\r\nauthorization: Bearer " + server->token() +
           "\r\ncontent-type: application/json\r\ncontent-length: 100000000000\r\n\r\n[");
    auto early = c.read();
    EXPECT_EQ(early.status, 413u);
    EXPECT_TRUE(early.closed);

    // Chunked bodies are bounded the same way.
    test::RawClient chunked(server->port());
    std::string head = "POST /v1/ipc/t:echo HTTP/1.1\r\nhost: " + server->host() +
                       "\r\nauthorization: Bearer " + server->token() +
                       "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
    chunked.send(head);
    const std::string piece(1 << 20, 'a');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (int i = 0; i < 9; ++i) {
        boost::system::error_code ec;
        boost::asio::write(chunked.socket(),
                           boost::asio::buffer(std::string(size_line) + piece + "\r\n"), ec);
        if (ec) break;
    }
    auto chunked_reply = chunked.read();
    EXPECT_EQ(chunked_reply.status, 413u);
}

// One reply as it came off the socket: the head to its blank line, then as many body bytes as
// its content-length says.
std::string raw_reply(test::RawClient& c) {
    std::string bytes;
    boost::system::error_code ec;
    const std::size_t head_end =
        asio::read_until(c.socket(), asio::dynamic_buffer(bytes), "\r\n\r\n", ec);
    if (ec) throw std::runtime_error("no response head: " + ec.message());
    std::string lower = bytes.substr(0, head_end);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(lower.substr(at + 18));
    if (bytes.size() < head_end + length)
        asio::read(c.socket(), asio::dynamic_buffer(bytes),
                   asio::transfer_exactly(head_end + length - bytes.size()), ec);
    return bytes.substr(0, head_end + length);
}

// Every reply's bytes are what Beast's own serializer writes for the same status, fields and
// body once the message is kept alive (or not) and its payload prepared, as the server decides
// for each request.
TEST_F(IpcServer, ReplyBytesAreWhatTheSerializerWrites) {
    namespace http = boost::beast::http;
    const std::string host = "\r\nhost: " + server->host();
    const std::string bearer = "\r\nauthorization: Bearer " + server->token();
    const std::string json = "\r\ncontent-type: application/json\r\ncontent-length: 3\r\n\r\n[1]";
    struct Case {
        std::string request;
        bool keep_alive;
    } cases[] = {
        {"GET /v1/health HTTP/1.1" + host + "\r\n\r\n", true},
        {"GET /v1/health HTTP/1.1" + host + "\r\nconnection: close\r\n\r\n", false},
        {"GET /v1/health HTTP/1.0" + host + "\r\n\r\n", false},
        {"GET /v1/health HTTP/1.0" + host + "\r\nconnection: keep-alive\r\n\r\n", true},
        {"POST /v1/ipc/t:echo HTTP/1.1" + host + bearer + json, true},
        {"POST /v1/ipc/t:echo HTTP/1.0" + host + bearer + json, false},
        {"POST /v1/ipc/t:echo HTTP/1.1" + host + json, false},         // 401, its body left unread
        {"POST /v1/ipc/t:none HTTP/1.1" + host + bearer + json, true}, // unknown channel
        {"GET /v1/nowhere HTTP/1.1" + host + bearer + "\r\n\r\n", true}, // 404
        {"OPTIONS /v1/ipc/t:echo HTTP/1.1" + host + "\r\n\r\n", true},   // 405
        {"OPTIONS /v1/ipc/t:echo HTTP/1.1" + host +
             "\r\norigin: " + std::string(origin::kShellOrigins[0]) +
             "\r\naccess-control-request-method: POST\r\n\r\n",
         true}, // a preflight: 204, no body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        test::RawClient client(server->port());
        client.send(c.request);
        const std::string got = raw_reply(client);

        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::system::error_code ec;
        parser.put(asio::buffer(got), ec);
        ASSERT_FALSE(ec) << ec.message() << "\n" << got;
        const auto& seen = parser.get();
        http::response<http::string_body> expected{seen.result(), seen.version()};
        for (const auto& field : seen)
            if (field.name() != http::field::content_length &&
                field.name() != http::field::connection)
                expected.insert(field.name_string(), field.value());
        expected.body() = seen.body();
        expected.keep_alive(c.keep_alive);
        expected.prepare_payload();
        std::ostringstream serialized;
        serialized << expected;
        EXPECT_EQ(got, serialized.str());
    }
}

// A client that waits to be asked for its body is told to go on, in those bytes, before the
// body is read; an HTTP/1.0 client, which knows no interim answers, is not.
TEST_F(IpcServer, AnExpectedBodyIsAskedForOnlyOverHttp11) {
    const std::string head = "\r\nhost: " + server->host() + "\r\nauthorization: Bearer " +
                             server->token() +
                             "\r\ncontent-type: application/json\r\ncontent-length: 3"
                             "\r\nexpect: 100-continue\r\n\r\n";
    {
        test::RawClient client(server->port());
        client.send("POST /v1/ipc/t:echo HTTP/1.1" + head);
        EXPECT_EQ(raw_reply(client), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("[1]");
        const std::string reply = raw_reply(client);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_NE(reply.find(R"("n":1)"), std::string::npos) << reply;
    }
    {
        test::RawClient client(server->port());
        client.send("POST /v1/ipc/t:echo HTTP/1.0" + head + "[1]");
        const std::string reply = raw_reply(client);
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
        EXPECT_NE(reply.find(R"("n":1)"), std::string::npos) << reply;
    }
}

TEST_F(IpcServer, HandlerOutcomesAndEnvelopeForms) {
    auto previous = crash::set_panic_handler([](const crash::PanicInfo&) {});
    ASSERT_TRUE(server->registry->register_handler(
        "t:null",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::HandlerResult> {
            co_return quarn_json::Value(nullptr);
        }));
    ASSERT_TRUE(server->registry->register_handler(
        "t:fail",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::HandlerResult> {
            co_return std::unexpected(registry::HandlerError("write_failed: disk \"full\""));
        }));
    ASSERT_TRUE(server->registry->register_handler(
        "t:throw",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::HandlerResult> {
            throw std::out_of_range("vector::at");
            co_return quarn_json::Value(nullptr);
        }));
    struct Case {
        std::string channel;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"t:null", 200, R"({"ok":true,"data":null})"},
        {"t:fail", 200, R"({"ok":false,"error":"write_failed: disk \"full\""})"},
        {"t:throw", 200, R"({"ok":false,"error":"handler for 't:throw' did not complete"})"},
        {"t:throw", 200, R"({"ok":false,"error":"handler for 't:throw' did not complete"})"},
        {"t:null", 200, R"({"ok":true,"data":null})"},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/ipc/" + c.channel, "");
        EXPECT_EQ(r.status, c.status) << c.channel;
        EXPECT_EQ(r.body, c.reply) << c.channel;
    }
    crash::set_panic_handler(previous);
}

TEST_F(IpcServer, ManyConcurrentCallersOverManyConnections) {
    constexpr int kClients = 32, kCalls = 20;
    std::vector<std::future<int>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::async(std::launch::async, [&, c] {
            test::RawClient client(server->port());
            int good = 0;
            for (int i = 0; i < kCalls; ++i) {
                const std::string arg = std::to_string(c * 1000 + i);
                auto r =
                    client.roundtrip(request_text("POST", "/v1/ipc/t:echo",
                                                  {{"host", server->host()},
                                                   {"authorization", "Bearer " + server->token()},
                                                   {"content-type", "application/json"}},
                                                  "[" + arg + "]"));
                if (r.status == 200 && r.body.find("\"args\":[" + arg + "]") != std::string::npos)
                    ++good;
            }
            return good;
        }));
    }
    for (auto& c : clients)
        EXPECT_EQ(c.get(), kCalls);
}

TEST_F(IpcServer, CallerThatDisconnectsDoesNotCancelTheHandler) {
    auto finished = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(server->registry->register_handler(
        "t:slow",
        [finished, started](registry::CallContext,
                            registry::Args) -> asio::awaitable<registry::HandlerResult> {
            started->set_value();
            asio::steady_timer t(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(100));
            co_await t.async_wait(asio::use_awaitable);
            finished->set_value();
            co_return quarn_json::Value(1);
        }));
    {
        test::RawClient c(server->port());
        c.send(request_text(
            "POST", "/v1/ipc/t:slow",
            {{"host", server->host()}, {"authorization", "Bearer " + server->token()}}));
        started->get_future().wait();
    } // the client goes away
    EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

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

namespace quarn_core::server::server_ipc_test {
namespace {

struct FakeMedia : MediaRoutes {
    bool claims(std::string_view path) const override { return path.starts_with("/v1/media/"); }
    boost::asio::awaitable<Response> handle(Request request) override {
        if (request.path == "/v1/media/track/boom") throw std::runtime_error("decoder exploded");
        Response r;
        r.status = 206;
        r.set("content-type", "audio/wav");
        r.body = "RIFF" + request.path;
        co_return r;
    }
};

TEST(MediaRoutes, ServedBehindTheGuardAndAFailingRouteIsAnswered) {
    test::Runtime rt;
    test::LogCapture log;
    test::TestServer server(rt, CoreConfig{}, nullptr, std::make_shared<FakeMedia>());
    const std::string H = server.host();
    auto get = [&](std::string path, bool with_token) {
        std::vector<std::pair<std::string, std::string>> h{{"host", H},
                                                           {"origin", "wevo://localhost"}};
        if (with_token) h.emplace_back("authorization", "Bearer " + server.token());
        test::RawClient c(server.port());
        return c.roundtrip(request_text("GET", path, h));
    };
    EXPECT_EQ(get("/v1/media/track/01h", false).status, 401u);
    auto ok = get("/v1/media/track/01h", true);
    EXPECT_EQ(ok.status, 206u);
    EXPECT_EQ(ok.body, "RIFF/v1/media/track/01h");
    EXPECT_EQ(ok.header_or("access-control-allow-origin"), "wevo://localhost");
    auto boom = get("/v1/media/track/boom", true);
    EXPECT_EQ(boom.status, 500u);
    EXPECT_EQ(boom.body, R"({"ok":false,"error":"internal error"})");
    auto errors = log.at(tracing::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "route failed: decoder exploded");
    EXPECT_EQ(errors[0].fields.at("path"), "/v1/media/track/boom");
    EXPECT_EQ(get("/v1/health", false).status, 200u);
}

// A body streamed in pieces, as the media routes send files.
struct Pieces : BodyStream {
    std::vector<std::string> pieces;
    bool fail_at_end = false;
    std::size_t next_piece = 0;
    boost::asio::awaitable<std::expected<std::string, std::error_code>> next() override {
        if (next_piece < pieces.size()) co_return pieces[next_piece++];
        if (fail_at_end) co_return std::unexpected(std::make_error_code(std::errc::io_error));
        co_return std::string();
    }
};

struct StreamingMedia : MediaRoutes {
    bool claims(std::string_view path) const override { return path.starts_with("/v1/media/"); }
    boost::asio::awaitable<Response> handle(Request request) override {
        Response r;
        r.declared_length = true;
        auto stream = std::make_shared<Pieces>();
        if (request.path == "/v1/media/full") {
            stream->pieces = {std::string(70000, 'a'), "bc", std::string(30000, 'd')};
            r.set("content-length", "100002");
        } else if (request.path == "/v1/media/short") {
            stream->pieces = {std::string(40, 's')};
            r.set("content-length", "100");
        } else if (request.path == "/v1/media/fail") {
            stream->pieces = {std::string(10, 'f')};
            stream->fail_at_end = true;
            r.set("content-length", "100");
        } else { // a reply without a body whose length is the file's (HEAD)
            r.set("content-length", "1000");
            co_return r;
        }
        r.status = 206;
        r.stream = std::move(stream);
        co_return r;
    }
};

TEST(MediaRoutes, StreamedBodiesKeepTheConnectionOnlyWhenWhole) {
    test::Runtime rt;
    test::TestServer server(rt, CoreConfig{}, nullptr, std::make_shared<StreamingMedia>());
    auto request = [&](std::string_view method, std::string path) {
        return request_text(
            method, path, {{"host", server.host()}, {"authorization", "Bearer " + server.token()}});
    };
    test::RawClient c(server.port());
    auto full = c.roundtrip(request("GET", "/v1/media/full"));
    EXPECT_EQ(full.status, 206u);
    EXPECT_EQ(full.header_or("content-length"), "100002");
    EXPECT_EQ(full.header_or("transfer-encoding"), "<none>");
    EXPECT_EQ(full.body, std::string(70000, 'a') + "bc" + std::string(30000, 'd'));
    // The same connection carries a HEAD reply whose length is not its body's.
    c.send(request("HEAD", "/v1/media/head"));
    auto head = c.read(/*head_request=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header_or("content-length"), "1000");
    EXPECT_EQ(c.roundtrip(request("GET", "/v1/media/full")).body.size(), 100002u);

    // A body that ends short of its length, or fails, ends the connection after what it had.
    for (const char* path : {"/v1/media/short", "/v1/media/fail"}) {
        test::RawClient cut(server.port());
        cut.send(request("GET", path));
        auto reply = cut.read();
        EXPECT_EQ(reply.status, 206u) << path;
        EXPECT_EQ(reply.body.size(), std::string_view(path) == "/v1/media/short" ? 40u : 10u)
            << path;
        EXPECT_TRUE(cut.at_eof()) << path;
    }
}

} // namespace
} // namespace quarn_core::server::server_ipc_test
