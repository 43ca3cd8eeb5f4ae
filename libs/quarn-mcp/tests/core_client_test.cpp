// The Core client against real loopback servers: what it sends, how it reads the envelope, the
// endpoint file's checks, and the deadline that ends a call to a stalled Core.
#include "quarn_mcp/core_client.hpp"
#include "quarn_mcp/endpoint.hpp"

#include "support/scripted_core.hpp"

#include "net/stub_server.hpp"
#include "quarn_test/temp_dir.hpp"

#include "quarn_json/writer.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace core_client_test {
namespace {

namespace fs = std::filesystem;
namespace net = quarn_storage::testing::net;
using quarn_mcp::core_client::CoreResult;
using quarn_mcp::core_client::HttpCoreClient;
using quarn_mcp::endpoint::EndpointCoreClient;

std::string text_of(const CoreResult& r) {
    return r ? "data " + quarn_json::to_string(*r) : "error " + r.error().display();
}

net::StubReply json_reply(unsigned status, std::string body) {
    net::StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(McpCoreClient, SendsOneChannelCallAndReadsTheEnvelope) {
    struct Case {
        unsigned status;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {200, R"({"ok":true,"data":[1]})", "data [1]"},
        {200, R"({"ok":true})", "data null"},
        {200, R"({"ok":"yes"})",
         "error Quarn Core is unreachable: IpcResult: `ok` must be a boolean"},
        {200, R"({"ok":false,"error":3})",
         "error Quarn Core is unreachable: IpcResult: `error` must be a string"},
        {403, R"({"ok":false,"error":"x","code":"scope_denied"})", "error x"},
        {502, "<html>bad</html>",
         "error Quarn Core is unreachable: HTTP 502 Bad Gateway with a non-JSON body"},
        {200, "", "error Quarn Core is unreachable: HTTP 200 OK with a non-JSON body"},
    };
    for (const auto& c : cases) {
        net::StubServer core([&](const net::StubRequest&) { return json_reply(c.status, c.body); });
        HttpCoreClient client(core.base_url() + "/base", "tok");
        EXPECT_EQ(text_of(client.invoke("queue:snapshot", {})), c.want) << c.body;
        const auto requests = core.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/base/v1/ipc/queue:snapshot");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(requests[0].body, "[]");
    }
    net::StubServer chunked([](const net::StubRequest& r) {
        auto reply = json_reply(200, R"({"ok":true,"data":)" + r.body + "}");
        reply.framing = net::StubReply::Framing::Chunked;
        reply.piece = 3;
        return reply;
    });
    HttpCoreClient client(chunked.base_url(), "tok");
    EXPECT_EQ(text_of(client.invoke("a", quarn_json::Array{1, "x"})), R"(data [1,"x"])");
    EXPECT_EQ(client.secrets(), std::vector<std::string>{"tok"});
}

TEST(McpCoreClient, ChannelNamesAreCheckedBeforeAnythingIsSent) {
    net::StubServer core([](const net::StubRequest&) { return json_reply(200, R"({"ok":true})"); });
    HttpCoreClient client(core.base_url(), "tok");
    for (const std::string& name :
         {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b")})
        EXPECT_EQ(text_of(client.invoke(name, {})),
                  "error Quarn Core is unreachable: invalid channel name: " + name);
    EXPECT_EQ(core.request_count(), 0u);
    EXPECT_EQ(text_of(client.invoke(std::string(128, 'a'), {})), "data null");
}

TEST(McpCoreClient, AStalledCoreEndsTheCallAtTheDeadline) {
    net::StubServer stalled([](const net::StubRequest&) {
        net::StubReply r;
        r.never_answer = true;
        return r;
    });
    HttpCoreClient client(stalled.base_url(), "tok", std::chrono::milliseconds(300));
    const auto r = client.invoke("queue:snapshot", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, quarn_mcp::core_client::CoreCallError::Kind::Unreachable);
    EXPECT_EQ(r.error().display(), "Quarn Core is unreachable: no reply within 300 ms");
}

TEST(McpCoreClient, EndpointFileIsReadOnEveryCallAndChecked) {
    quarn_test::TempDir dir;
    net::StubServer core(
        [](const net::StubRequest&) { return json_reply(200, R"({"ok":true,"data":1})"); });
    EndpointCoreClient client(dir.path());
    EXPECT_EQ(text_of(client.invoke("a:b", {})), "error Open Quarn and turn on Agent connections");
    EXPECT_TRUE(client.secrets().empty());

    const auto port = std::to_string(core.port());
    struct Case {
        std::string file;
        bool usable;
    };
    const Case cases[] = {
        {R"({"url":"http://LOCALHOST:)" + port + R"(/","token":"t1"})", true},
        {R"({"url":"http://127.0.0.1:)" + port + R"(","token":"t1","extra":true})", true},
        {R"({"url":"https://127.0.0.1:)" + port + R"(","token":"t1"})", false},
        {R"({"url":"http://192.168.1.2:)" + port + R"(","token":"t1"})", false},
        {R"({"url":"http://[::ffff:127.0.0.1]:)" + port + R"(","token":"t1"})", false},
        {R"({"url":"http://127.0.0.1:)" + port + R"(","token":""})", false},
        {R"({"url":"http://127.0.0.1:)" + port + R"("})", false},
        {R"({"url":5,"token":"t"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        quarn_test::write_file(dir.path() / "agent-endpoint.json", c.file);
        EXPECT_EQ(quarn_mcp::endpoint::read_endpoint(dir.path()).has_value(), c.usable) << c.file;
        EXPECT_EQ(text_of(client.invoke("a:b", {})),
                  c.usable ? "data 1" : "error Open Quarn and turn on Agent connections")
            << c.file;
    }
    for (const auto& r : core.requests()) {
        EXPECT_EQ(r.path, "/v1/ipc/a:b");
        EXPECT_EQ(r.header("authorization"), "Bearer t1");
    }
    EXPECT_EQ(core.request_count(), 2u);
    quarn_test::write_file(dir.path() / "agent-endpoint.json",
                           R"({"url":"http://127.1.2.3:1","token":"t1"})");
    EXPECT_TRUE(quarn_mcp::endpoint::read_endpoint(dir.path()));
    quarn_test::write_file(dir.path() / "agent-endpoint.json",
                           R"({"url":"http://[::1]:1","token":"t2"})");
    EXPECT_TRUE(quarn_mcp::endpoint::read_endpoint(dir.path()));
    EXPECT_EQ(client.secrets(), std::vector<std::string>{"t2"});

    // A link in place of the file is not followed.
    fs::remove(dir.path() / "agent-endpoint.json");
    quarn_test::write_file(dir.path() / "real.json", R"({"url":"http://127.0.0.1:1","token":"t"})");
    fs::create_symlink(dir.path() / "real.json", dir.path() / "agent-endpoint.json");
    EXPECT_FALSE(quarn_mcp::endpoint::read_endpoint(dir.path()));
}

TEST(McpCoreClient, NothingListeningIsNotConnectedThroughTheFileOnly) {
    quarn_test::TempDir dir;
    const auto port = std::to_string(quarn_test::refused_port());
    quarn_test::write_file(dir.path() / "agent-endpoint.json",
                           R"({"url":"http://127.0.0.1:)" + port + R"(","token":"t"})");
    EXPECT_EQ(text_of(EndpointCoreClient(dir.path()).invoke("a:b", {})),
              "error Open Quarn and turn on Agent connections");
    const auto fixed = HttpCoreClient("http://127.0.0.1:" + port, "t").invoke("a:b", {});
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error().kind, quarn_mcp::core_client::CoreCallError::Kind::Unreachable);
    EXPECT_TRUE(fixed.error().display().starts_with("Quarn Core is unreachable: connection failed"))
        << fixed.error().display();
    // A fixed address that is not loopback is refused before any connection.
    const auto remote = HttpCoreClient("http://10.0.0.1:80", "t").invoke("a:b", {});
    EXPECT_EQ(text_of(remote),
              "error Quarn Core is unreachable: the Core's address is not http on a loopback host");
}

} // namespace
} // namespace core_client_test
