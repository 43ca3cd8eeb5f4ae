// The official MCP TypeScript SDK client (tests/sdk/interop.mjs) against the program and the
// real Core, over stdio and Streamable HTTP. The SDK is a test-only npm dependency that
// scripts/install-deps installs into tests/sdk.
#include "support/real_core.hpp"

#include <gtest/gtest.h>

namespace sdk_interop_test {
namespace {

namespace fs = std::filesystem;

TEST(McpSdkInterop, StdioAndStreamableHttpAgainstTheRealCore) {
    const fs::path folder = QUARN_MCP_SDK_DIR;
    ASSERT_TRUE(fs::exists(folder / "node_modules" / "@modelcontextprotocol" / "sdk"))
        << "the SDK is not installed: run scripts/install-deps";
    quarn_test::TempDir dir;
    mcp_test::Core core(dir.path(), true);
    ASSERT_TRUE(core.endpoint_written());
    mcp_test::Child node({QUARN_NODE, (folder / "interop.mjs").string()},
                         {{"QUARN_MCP_PROGRAM", QUARN_MCP_PROGRAM},
                          {"QUARN_DATA_DIR", core.profile().string()},
                          {"QUARN_TEST_PAGE", core.page()}});
    const std::string output = node.rest_of_output();
    EXPECT_EQ(node.wait(), 0) << output << node.error_text();
    EXPECT_NE(output.find("sdk interop: stdio and http passed"), std::string::npos) << output;
    EXPECT_EQ(core.queue_entries(), 2u);
}

} // namespace
} // namespace sdk_interop_test
