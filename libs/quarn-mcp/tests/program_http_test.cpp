// The program's loopback HTTP transport over real sockets: the per-launch token file, the
// guards, the body limit, keep-alive, the audit line of a refused request, and the stop on a
// signal that removes the token file.
#include "support/bridge.hpp"

#include "quarn_http1/unique_fd.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/malformed_requests.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

namespace program_http_test {
namespace {

namespace fs = std::filesystem;
using mcp_test::Child;
using mcp_test::HttpConnection;
const std::string kProgram = QUARN_MCP_PROGRAM;

// A bridge in HTTP mode on any free port, once it listens.
struct HttpBridge {
    Child child;
    std::uint16_t port = 0;

    HttpBridge(const fs::path& data, mcp_test::Env env = {})
        : child({kProgram, "--http", "0"}, with_data(data, std::move(env))) {
        EXPECT_TRUE(child.error_contains("/mcp\n")) << child.error_text();
        std::smatch m;
        const std::string err = child.error_text();
        const std::regex listening(R"(quarn-mcp listening on http://127\.0\.0\.1:(\d+)/mcp\n)");
        if (std::regex_search(err, m, listening))
            port = static_cast<std::uint16_t>(std::stoul(m[1]));
        EXPECT_NE(port, 0) << err;
    }
    static mcp_test::Env with_data(const fs::path& data, mcp_test::Env env) {
        env["QUARN_DATA_DIR"] = data.string();
        return env;
    }
};

TEST(McpProgramHttp, TokenFileGuardsAndStop) {
    quarn_test::TempDir dir;
    const auto data = dir.path() / "data";
    const auto file = data / "mcp-session-token";
    quarn_test::write_file(file, "stale");
    HttpBridge bridge(data);
    EXPECT_NE(bridge.child.error_text().find("quarn-mcp: session token in " + file.string() + "\n"),
              std::string::npos);
    const std::string token = quarn_test::read_file(file);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + token}};
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    {
        // Keep-alive: several requests on one connection.
        HttpConnection c(bridge.port);
        auto a = c.request("POST", "/mcp", auth, ping);
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.header("content-type"), "application/json");
        EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
        auto note = c.request("POST", "/mcp", auth, R"({"jsonrpc":"2.0","method":"x"})");
        EXPECT_EQ(note.status, 202u);
        EXPECT_EQ(note.body, "");
        auto get = c.request("GET", "/mcp", auth, "");
        EXPECT_EQ(get.status, 405u);
        EXPECT_EQ(get.header("allow"), "POST");
        EXPECT_EQ(c.request("PUT", "/mcp", auth, "").status, 405u);
        EXPECT_EQ(c.request("POST", "/elsewhere", auth, ping).status, 404u);
        auto refused = c.request(
            "POST", "/mcp", {},
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"generate_song"}})");
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(refused.header("www-authenticate"), "Bearer");
        EXPECT_EQ(
            refused.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Unauthorized"}})");
        auto wrong = c.request("POST", "/mcp", {{"authorization", "Bearer " + token + "x"}}, ping);
        EXPECT_EQ(wrong.status, 401u);
        auto origin = c.request("POST", "/mcp", {{"origin", "https://localhost"}}, ping);
        EXPECT_EQ(origin.status, 403u);
        auto version =
            c.request("POST", "/mcp", {auth[0], {"mcp-protocol-version", "2024-10-07"}}, ping);
        EXPECT_EQ(version.status, 400u);
        EXPECT_EQ(c.request("POST", "/mcp", auth, "\xff").status, 400u);
    }
    {
        // Over the body limit: refused before the token is looked at, and the connection ends.
        HttpConnection c(bridge.port);
        c.send_raw("POST /mcp HTTP/1.1\r\nhost: x\r\ncontent-length: 1048577\r\n\r\n");
        auto big = c.read_answer();
        EXPECT_EQ(big.status, 413u);
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Only the two token refusals were audited, as http, without the token.
    const std::string audit = quarn_test::read_file(data / "agent-audit.jsonl");
    EXPECT_NE(audit.find(
                  R"("transport":"http","tool":"generate_song","args":{},"status":"unauthorized")"),
              std::string::npos)
        << audit;
    EXPECT_NE(audit.find(R"("tool":null,"args":{"token":"[redacted]"},"status":"unauthorized")"),
              std::string::npos)
        << audit;
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2);
    EXPECT_EQ(audit.find(token), std::string::npos);

    // An idle keep-alive connection does not hold the stop.
    HttpConnection idle(bridge.port);
    EXPECT_EQ(idle.request("POST", "/mcp", auth, ping).status, 200u);
    bridge.child.signal(SIGTERM);
    EXPECT_EQ(bridge.child.wait(), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST(McpProgramHttp, AFullServerShedsItsOldestIdleConnection) {
    quarn_test::TempDir dir;
    HttpBridge bridge(dir.path());
    const std::string token = quarn_test::read_file(dir.path() / "mcp-session-token");
    // Connections up to the cap, each idle after one request, oldest first.
    std::vector<std::unique_ptr<HttpConnection>> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(bridge.port));
        EXPECT_EQ(idle.back()
                      ->request("POST", "/mcp", {{"authorization", "Bearer " + token}},
                                R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
                      .status,
                  200u);
    }
    HttpConnection late(bridge.port);
    EXPECT_EQ(late.request("POST", "/mcp", {{"authorization", "Bearer " + token}},
                           R"({"jsonrpc":"2.0","id":2,"method":"ping"})")
                  .status,
              200u);
    // One idle connection made room for it (the one idle longest), the others stay open.
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(),
                             [](const auto& c) { return c->peer_closed_now(); });
    };
    EXPECT_TRUE(quarn_test::eventually([&] { return closed() == 1; }));
    EXPECT_EQ(closed(), 1);
    bridge.child.signal(SIGTERM);
    EXPECT_EQ(bridge.child.wait(), 0);
}

// A raw connection for requests the client helper would not write: its own head, a body that
// never comes, a drip.
struct Raw {
    int fd = -1;
    explicit Raw(std::uint16_t port) { fd = quarn_test::connect_loopback(port); }
    ~Raw() {
        if (fd >= 0) ::close(fd);
    }
    bool send(std::string_view bytes) const {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size());
    }
    // Everything the server writes until it closes the connection (or a bound only a hung
    // server reaches).
    std::string until_closed() const {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return out + "<no close>";
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
};

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST(McpProgramHttp, HostAndContentLengthRulesAndATokenCheckedFromTheHead) {
    quarn_test::TempDir dir;
    HttpBridge bridge(dir.path());
    const std::string token = quarn_test::read_file(dir.path() / "mcp-session-token");
    const std::string port = std::to_string(bridge.port);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string length = "content-length: " + std::to_string(ping.size()) + "\r\n";
    const std::string auth = "authorization: Bearer " + token + "\r\n";
    const std::string host_refused =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Host not allowed"}})";
    const struct {
        std::string fields;
        std::string status;
        std::string body; // empty: not checked
    } cases[] = {
        {"host: 127.0.0.1:" + port + "\r\n" + auth + length, "HTTP/1.1 200 OK", ""},
        {"host: LOCALHOST:" + port + "\r\n" + auth + length, "HTTP/1.1 200 OK", ""},
        {"host: [::1]:" + port + "\r\n" + auth + length, "HTTP/1.1 200 OK", ""},
        {auth + length, "HTTP/1.1 403 Forbidden", host_refused},
        {"host: rebound.example:" + port + "\r\n" + auth + length, "HTTP/1.1 403 Forbidden",
         host_refused},
        {"host: 127.0.0.1:1\r\n" + auth + length, "HTTP/1.1 403 Forbidden", host_refused},
        {"host: 127.0.0.1\r\n" + auth + length, "HTTP/1.1 403 Forbidden", host_refused},
        {"host: 127.0.0.1:" + port + "\r\nhost: 127.0.0.1:" + port + "\r\n" + auth + length,
         "HTTP/1.1 403 Forbidden", host_refused},
        // Two lengths, the same or not, leave the body's end in doubt: refused, not the first
        // taken.
        {"host: 127.0.0.1:" + port + "\r\n" + auth + length + length, "HTTP/1.1 400 Bad Request",
         ""},
        {"host: 127.0.0.1:" + port + "\r\n" + auth + length + "content-length: 0\r\n",
         "HTTP/1.1 400 Bad Request", ""},
        {"host: 127.0.0.1:" + port + "\r\n" + auth + "content-length: 0\r\n" + length,
         "HTTP/1.1 400 Bad Request", ""},
    };
    for (const auto& c : cases) {
        Raw r(bridge.port);
        ASSERT_TRUE(
            r.send("POST /mcp HTTP/1.1\r\n" + c.fields + "connection: close\r\n\r\n" + ping));
        const auto answer = r.until_closed();
        EXPECT_EQ(status_line(answer), c.status) << c.fields;
        if (!c.body.empty()) {
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
        }
    }
    // A wrong token is answered from the head: the body it announces is never waited for, and the
    // connection ends with the answer.
    Raw wrong(bridge.port);
    ASSERT_TRUE(wrong.send("POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + port +
                           "\r\nauthorization: Bearer wrong\r\ncontent-length: 1000\r\n\r\n{"));
    const auto refused = wrong.until_closed();
    EXPECT_EQ(status_line(refused), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(refused.find("\r\nconnection: close\r\n"), std::string::npos) << refused;
    const std::string audit = quarn_test::read_file(dir.path() / "agent-audit.jsonl");
    EXPECT_NE(audit.find(R"("tool":null,"args":{"token":"[redacted]"},"status":"unauthorized")"),
              std::string::npos)
        << audit;
    bridge.child.signal(SIGTERM);
    EXPECT_EQ(bridge.child.wait(), 0);
}

// The framing faults the program's one HTTP/1.1 reader refuses, as every server of the program
// refuses them: each is answered with its status and the connection ends, where the same request
// without the fault is answered by the route.
TEST(McpProgramHttp, FramingFaultsAreRefusedAsEveryServerRefusesThem) {
    quarn_test::TempDir dir;
    HttpBridge bridge(dir.path());
    const std::string token = quarn_test::read_file(dir.path() / "mcp-session-token");
    const std::string host = "127.0.0.1:" + std::to_string(bridge.port);
    const quarn_test::malformed::Request good{"POST",
                                              "/mcp",
                                              {{"host", host},
                                               {"authorization", "Bearer " + token},
                                               {"content-type", "application/json"},
                                               {"connection", "close"}},
                                              R"({"jsonrpc":"2.0","id":1,"method":"ping"})"};
    // The good request, and the same with its target naming this server in absolute form.
    for (const std::string& target : {std::string("/mcp"), "http://" + host + "/mcp"}) {
        SCOPED_TRACE(target);
        auto named = good;
        named.target = target;
        Raw r(bridge.port);
        ASSERT_TRUE(r.send(quarn_test::malformed::framed(named)));
        const auto answer = r.until_closed();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_TRUE(answer.ends_with(R"({"jsonrpc":"2.0","id":1,"result":{}})")) << answer;
    }
    // The bridge takes no transfer coding at all: a chunked body, whatever its framing, is
    // refused as one.
    auto faults = quarn_test::malformed::framing_cases(good);
    for (auto& fault : quarn_test::malformed::target_cases(good, host))
        faults.push_back(std::move(fault));
    for (auto& fault : quarn_test::malformed::chunk_cases(good)) {
        fault.status = 501;
        faults.push_back(std::move(fault));
    }
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        Raw r(bridge.port);
        ASSERT_TRUE(r.send(fault.bytes));
        const auto answer = r.until_closed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(fault.status) + " ")) << answer;
        EXPECT_EQ(answer.find("\"result\""), std::string::npos) << answer;
    }
    bridge.child.signal(SIGTERM);
    EXPECT_EQ(bridge.child.wait(), 0);
}

// Forty local clients that drip their requests, with no token: first a body that never ends,
// then a head that never ends. Every authorised call still gets through, each shedding one of
// them (a full server refused every newcomer while they dripped, and a body was read before its
// token was looked at).
TEST(McpProgramHttp, DrippingClientsDoNotKeepAnAuthorisedCallOut) {
    quarn_test::TempDir dir;
    HttpBridge bridge(dir.path());
    const std::string token = quarn_test::read_file(dir.path() / "mcp-session-token");
    const std::string host = "host: 127.0.0.1:" + std::to_string(bridge.port) + "\r\n";
    const std::vector<std::string> openings = {
        "POST /mcp HTTP/1.1\r\n" + host + "content-length: 100000\r\n\r\n{",
        "POST /mcp HTTP/1.1\r\n" + host + "x-slow: a",
    };
    for (const auto& opening : openings) {
        SCOPED_TRACE(opening);
        std::vector<std::unique_ptr<Raw>> drippers;
        for (int i = 0; i < 40; ++i) {
            drippers.push_back(std::make_unique<Raw>(bridge.port));
            ASSERT_TRUE(drippers.back()->send(opening));
        }
        std::atomic<bool> stop{false};
        std::thread drip([&] {
            while (!stop) {
                for (const auto& d : drippers)
                    d->send("a");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        int served = 0;
        for (int i = 0; i < 10; ++i) {
            try {
                HttpConnection c(bridge.port);
                served += c.request("POST", "/mcp", {{"authorization", "Bearer " + token}},
                                    R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
                              .status == 200u;
            } catch (const std::exception&) {
                // refused: the server closed the connection without an answer
            }
        }
        stop = true;
        drip.join();
        EXPECT_EQ(served, 10);
    }
    bridge.child.signal(SIGTERM);
    EXPECT_EQ(bridge.child.wait(), 0);
}

// A request in progress whose Core call never comes back (a Core that takes the connection and
// stays silent) does not hold the stop: the bridge waits a few seconds for it, says so and ends,
// well before the call's own deadline would have freed it.
TEST(McpProgramHttp, AStopDoesNotWaitForACoreThatNeverAnswers) {
    quarn_test::TempDir dir;
    const quarn_http1::UniqueFd core(quarn_test::bind_loopback(0, {.listen = true}));
    ASSERT_TRUE(core);
    HttpBridge bridge(dir.path(),
                      {{"QUARN_CORE_URL",
                        "http://127.0.0.1:" + std::to_string(quarn_test::bound_port(core.get()))},
                       {"QUARN_CORE_TOKEN", "fixed-token"}});
    const std::string token = quarn_test::read_file(dir.path() / "mcp-session-token");
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_capabilities"}})";
    HttpConnection caller(bridge.port);
    caller.send_raw("POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(bridge.port) +
                    "\r\nauthorization: Bearer " + token +
                    "\r\ncontent-length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
    // The bridge's call has reached the Core: the request is being served.
    pollfd called{core.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&called, 1, 60'000), 1);
    const quarn_http1::UniqueFd held(::accept4(core.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(held);

    bridge.child.signal(SIGTERM);
    EXPECT_TRUE(bridge.child.error_contains(
        "quarn-mcp: 1 request(s) still in progress after 3 s; stopping without them\n"))
        << bridge.child.error_text();
    EXPECT_EQ(bridge.child.wait(), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "mcp-session-token")) << "the token file goes";
}

TEST(McpProgramHttp, DeprecatedFixedToken) {
    quarn_test::TempDir dir;
    {
        Child child({kProgram, "--http", "0"}, {{"QUARN_DATA_DIR", dir.path().string()},
                                                {"QUARN_MCP_TOKEN", std::string(31, 'a')}});
        EXPECT_EQ(child.wait(), 1);
        EXPECT_EQ(child.error_text(), "quarn-mcp: QUARN_MCP_TOKEN must be at least 32 bytes\n");
    }
    quarn_test::write_file(dir.path() / "mcp-session-token", "left by a killed bridge");
    const std::string fixed(32, 'f');
    HttpBridge bridge(dir.path(), {{"QUARN_MCP_TOKEN", fixed}});
    EXPECT_NE(
        bridge.child.error_text().find(
            "quarn-mcp: QUARN_MCP_TOKEN is deprecated; omit it to get a per-launch token file\n"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "mcp-session-token"));
    HttpConnection c(bridge.port);
    EXPECT_EQ(c.request("POST", "/mcp", {{"authorization", "Bearer " + fixed}},
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})")
                  .status,
              200u);
    bridge.child.signal(SIGINT);
    EXPECT_EQ(bridge.child.wait(), 0);
}

TEST(McpProgramHttp, ATakenPortFailsTheStartAndRemovesTheTokenFile) {
    quarn_test::TempDir dir;
    HttpBridge first(dir.path() / "a");
    Child second({kProgram, "--http", std::to_string(first.port)},
                 {{"QUARN_DATA_DIR", (dir.path() / "b").string()}});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.error_text().find(
                  "quarn-mcp: could not bind 127.0.0.1:" + std::to_string(first.port) + ": "),
              std::string::npos)
        << second.error_text();
    EXPECT_FALSE(fs::exists(dir.path() / "b" / "mcp-session-token"));
    first.child.signal(SIGTERM);
    EXPECT_EQ(first.child.wait(), 0);
}

} // namespace
} // namespace program_http_test
