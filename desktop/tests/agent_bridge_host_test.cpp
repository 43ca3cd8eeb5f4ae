// What the page is told about the agent bridge program beside the desktop program: its command
// and data folder as text, with bytes that are not UTF-8 replaced rather than passed on.
#include "quarn_desktop_lib/agent_bridge.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

namespace agent_bridge_host_test {

namespace {

using namespace quarn_desktop_lib::mcp_sidecar;

TEST(AgentBridgeHost, PathsBecomeValidText) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/Quarn/quarn-mcp", "/opt/Quarn/quarn-mcp"},
        {"/home/zo\xC3\xAB/quarn-mcp", "/home/zo\xC3\xAB/quarn-mcp"},
        // An overlong "/" and an encoded surrogate are not UTF-8, whatever their shape.
        {"/a\xC0\xAF"
         "b",
         "/a" + r + r + "b"},
        {"/a\xED\xA0\x80"
         "b",
         "/a" + r + r + r + "b"},
        {"/cut\xE2\x82", "/cut" + r},
    };
    for (const auto& [path, text] : cases) {
        auto h = host(std::filesystem::path(path), std::filesystem::path("/data"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->command, text) << path;
    }
    EXPECT_EQ(host(std::nullopt, std::filesystem::path("/data")), std::nullopt);
    EXPECT_EQ(quarn_json::to_string(to_value(
                  host(std::filesystem::path("/p/quarn-mcp"), std::filesystem::path("/d")))),
              R"({"command":"/p/quarn-mcp","dataDir":"/d"})");
    EXPECT_TRUE(to_value(std::nullopt).is_null());
}

} // namespace

} // namespace agent_bridge_host_test
