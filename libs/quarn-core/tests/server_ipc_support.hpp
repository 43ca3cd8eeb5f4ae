#pragma once
// What the channel route tests share: an echo route and a running server with it registered,
// called with the server's own host and credentials.
#include "quarn_core_test/support.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quarn_core::server::server_ipc_test {

namespace asio = boost::asio;
using test::request_text;

// Answers {"n": number of arguments, "args": the arguments}.
inline asio::awaitable<registry::HandlerResult> echo(registry::CallContext ctx,
                                                     registry::Args args) {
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

} // namespace quarn_core::server::server_ipc_test
