// The channel route over real sockets: its arguments, channel names, body limits, the handlers'
// outcomes in the envelope, and many callers at once.
#include "quarn_core/crash.hpp"

#include "server_ipc_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>

namespace quarn_core::server::server_ipc_test {
namespace {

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
    // Throws before it has an operation to await.
    ASSERT_TRUE(server->registry->register_handler(
        "t:eager",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::HandlerResult> {
            throw std::logic_error("eager");
        }));
    // Handlers that answer with their data's text: with room for the envelope and without, a
    // refusal, and one that throws.
    auto text = [](std::string data, std::size_t room) {
        return [data, room](registry::CallContext,
                            registry::Args) -> asio::awaitable<registry::TextResult> {
            std::string out;
            out.reserve(data.size() + room);
            out += data;
            co_return registry::JsonText{std::move(out), {}, {}};
        };
    };
    ASSERT_TRUE(server->registry->register_text_handler(
        "t:rows", text(R"([{"id":"a","n":1},{"id":"b\"","n":2.5}])", registry::kEnvelopeRoom)));
    ASSERT_TRUE(server->registry->register_text_handler("t:tight", text("[]", 0)));
    // Pieces over several of the reply's writes, held by the answer itself.
    std::string rows = "[";
    for (int i = 0; i < 3000; ++i)
        rows += (i ? ",\"" : "\"") + std::string(200, static_cast<char>('a' + i % 26)) + "\"";
    rows += "]";
    ASSERT_TRUE(server->registry->register_text_handler(
        "t:pieces",
        [rows](registry::CallContext, registry::Args) -> asio::awaitable<registry::TextResult> {
            struct Kept {
                std::string text;
                std::vector<std::string_view> pieces;
            };
            auto kept = std::make_shared<Kept>();
            kept->text = rows;
            for (std::size_t at = 0; at < kept->text.size(); at += 1000)
                kept->pieces.push_back(std::string_view(kept->text).substr(at, 1000));
            co_return registry::JsonText{{}, kept->pieces, kept};
        }));
    ASSERT_TRUE(server->registry->register_text_handler(
        "t:text-fail",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::TextResult> {
            co_return std::unexpected(registry::HandlerError("unknown track x"));
        }));
    ASSERT_TRUE(server->registry->register_text_handler(
        "t:text-throw",
        [](registry::CallContext, registry::Args) -> asio::awaitable<registry::TextResult> {
            throw std::runtime_error("text");
            co_return registry::JsonText{};
        }));
    struct Case {
        std::string channel;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"t:rows", 200, R"({"ok":true,"data":[{"id":"a","n":1},{"id":"b\"","n":2.5}]})"},
        {"t:tight", 200, R"({"ok":true,"data":[]})"},
        {"t:pieces", 200, R"({"ok":true,"data":)" + rows + "}"},
        {"t:text-fail", 200, R"({"ok":false,"error":"unknown track x"})"},
        {"t:text-throw", 200,
         R"({"ok":false,"error":"handler for 't:text-throw' did not complete"})"},
        {"t:null", 200, R"({"ok":true,"data":null})"},
        {"t:fail", 200, R"({"ok":false,"error":"write_failed: disk \"full\""})"},
        {"t:throw", 200, R"({"ok":false,"error":"handler for 't:throw' did not complete"})"},
        {"t:throw", 200, R"({"ok":false,"error":"handler for 't:throw' did not complete"})"},
        {"t:eager", 200, R"({"ok":false,"error":"handler for 't:eager' did not complete"})"},
        {"t:null", 200, R"({"ok":true,"data":null})"},
        {"t:none", 404, R"({"ok":false,"error":"No handler registered for 't:none'"})"},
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

} // namespace
} // namespace quarn_core::server::server_ipc_test
