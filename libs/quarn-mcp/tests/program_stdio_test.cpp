// The program as an agent's client starts it: a child process with pipes for standard input and
// output, its command line, its environment, its exit status and its standard error.
#include "quarn_mcp/entry.hpp"

#include "support/bridge.hpp"

#include "quarn_test/temp_dir.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace program_stdio_test {
namespace {

namespace fs = std::filesystem;
using mcp_test::Child;
const std::string kProgram = QUARN_MCP_PROGRAM;

TEST(McpProgramStdio, CommandLineAndDataFolderRefusals) {
    quarn_test::TempDir dir;
    const std::string data = (dir.path() / "data").string();
    struct Case {
        std::vector<std::string> args;
        bool with_data;
        std::string error;
    };
    const Case cases[] = {
        {{}, false, "quarn-mcp: QUARN_DATA_DIR is not set\n"},
        {{"--http"}, false, "quarn-mcp: usage: quarn-mcp [--http <port>]\n"},
        {{"--http", "8080", "extra"}, true, "quarn-mcp: usage: quarn-mcp [--http <port>]\n"},
        {{"--HTTP", "8080"}, true, "quarn-mcp: usage: quarn-mcp [--http <port>]\n"},
        {{"--http=8080"}, true, "quarn-mcp: usage: quarn-mcp [--http <port>]\n"},
        {{"--help"}, true, "quarn-mcp: usage: quarn-mcp [--http <port>]\n"},
        {{"--http", "70000"}, true, "quarn-mcp: invalid port: 70000\n"},
        {{"--http", "-1"}, true, "quarn-mcp: invalid port: -1\n"},
        {{"--http", ""}, true, "quarn-mcp: invalid port: \n"},
        {{"--http", "+"}, true, "quarn-mcp: invalid port: +\n"},
        {{"--http", "80a"}, false, "quarn-mcp: invalid port: 80a\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        mcp_test::Env env;
        if (c.with_data)
            env["QUARN_DATA_DIR"] = data;
        else
            env["QUARN_DATA_DIR"] = "";
        Child child(argv, env);
        EXPECT_EQ(child.wait(), 1) << c.error;
        EXPECT_EQ(child.error_text(), c.error);
        EXPECT_EQ(child.rest_of_output(), "");
        EXPECT_FALSE(fs::exists(data)) << c.error;
    }
    struct Port {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Port ports[] = {
        {"+8080", 8080}, {"0", 0}, {"00065535", 65535}, {"65536", {}}, {"8 0", {}}};
    for (const auto& p : ports)
        EXPECT_EQ(quarn_mcp::parse_port(p.text), p.port) << p.text;
}

TEST(McpProgramStdio, LinesAreAnsweredOneByOne) {
    quarn_test::TempDir dir;
    Child child({kProgram}, {{"QUARN_DATA_DIR", dir.path().string()}});
    child.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n");
    EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // Blank lines, white space (a no-break space too) and a notification give nothing.
    child.write(
        "\n   \t\n\xC2\xA0\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    child.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
    auto list = child.read_line();
    ASSERT_TRUE(list);
    auto parsed = quarn_json::parse(*list);
    ASSERT_TRUE(parsed) << *list;
    EXPECT_EQ(parsed->at("id"), quarn_json::Value(2));
    EXPECT_EQ(parsed->at("result").at("tools").get_array().size(), 7u);
    // Compact text: no space between tokens.
    EXPECT_EQ(list->find("\": "), std::string::npos);

    // A line over the limit is refused and the session goes on.
    child.write(std::string(1'048'577, 'x') + "\n");
    EXPECT_EQ(child.read_line(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
    // A read tool without a Core: the not-connected outcome, audited.
    child.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"queue_status"}})"
                "\n");
    const auto status = child.read_line();
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(R"("error":"Open Quarn and turn on Agent connections")"),
              std::string::npos);
    // The last request has no line feed.
    child.write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
    child.close_input();
    EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.error_text(), "");
    const std::string audit = quarn_test::read_file(dir.path() / "agent-audit.jsonl");
    EXPECT_NE(audit.find(R"("transport":"stdio","tool":"queue_status","args":{},"status":"error")"),
              std::string::npos)
        << audit;
}

// A line that is not UTF-8 is a message that cannot be parsed: answered as one, and the session
// goes on with the next line.
TEST(McpProgramStdio, ALineThatIsNotUtf8IsAParseErrorAndTheSessionGoesOn) {
    quarn_test::TempDir dir;
    Child child({kProgram}, {{"QUARN_DATA_DIR", dir.path().string()}});
    child.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n"
                "{\"jsonrpc\":\"2.0\",\"id\":\"caf\xc3\",\"method\":\"ping\"}\r\n"
                "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(child.read_line(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(child.read_line(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(child.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.error_text(), "");
}

TEST(McpProgramStdio, AFixedCoreAddressThatRefusesIsUnreachable) {
    quarn_test::TempDir dir;
    // The endpoint file names a live-looking loopback address, but the fixed address wins.
    Child child({kProgram}, {{"QUARN_DATA_DIR", dir.path().string()},
                             {"QUARN_CORE_URL", "http://127.0.0.1:1///"},
                             {"QUARN_CORE_TOKEN", "fixed-token"}});
    child.write(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_capabilities"}})"
        "\n");
    const auto line = child.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"(\"error\":\"Quarn Core is unreachable: connection failed)"),
              std::string::npos)
        << *line;
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
} // namespace program_stdio_test

namespace program_stdio_test {
namespace {

TEST(McpProgramStdio, AnUnwritableAuditLogIsReportedAndTheCallStillAnswers) {
    quarn_test::TempDir dir;
    // The data folder is a regular file: nothing can be created inside it.
    const auto data = dir.path() / "not-a-folder";
    quarn_test::write_file(data, "");
    Child child({kProgram}, {{"QUARN_DATA_DIR", data.string()}});
    for (int id = 1; id <= 2; ++id) {
        child.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                    R"(,"method":"tools/call","params":{"name":"queue_status"}})"
                    "\n");
        const auto line = child.read_line();
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(R"("isError":true)"), std::string::npos) << *line;
    }
    child.close_input();
    EXPECT_EQ(child.wait(), 0);
    const std::string err = child.error_text();
    const std::string prefix = "quarn-mcp: audit log write failed (the call still ran): ";
    std::size_t lines = 0;
    for (std::size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

} // namespace
} // namespace program_stdio_test
