// The argument checker against the catalogue's own schemas, as every call is held to them.
#include "quarn_mcp/schema.hpp"
#include "quarn_mcp/tools.hpp"

#include "support/scripted_core.hpp"

#include <gtest/gtest.h>

namespace schema_test {
namespace {

using mcp_test::json;

std::vector<std::string> problems(std::string_view tool, const std::string& args) {
    auto def = quarn_mcp::tools::find_tool(tool);
    EXPECT_TRUE(def) << tool;
    return quarn_mcp::schema::validate(quarn_json::Value(def->input_schema), json(args),
                                       "arguments");
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

TEST(McpSchema, CatalogueSchemasGiveTheProblemsInOrder) {
    const std::string ok = R"("prompt":"p","durationSec":30,"preset":"fast")";
    const std::string twenty_one_tags = [] {
        std::string t = "[";
        for (int i = 0; i < 21; ++i) {
            if (i != 0) t += ",";
            t += i == 3 ? "\"\"" : "\"t\"";
        }
        return t + "]";
    }();
    struct Case {
        std::string_view tool;
        std::string args;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"generate_song", "[]", {"arguments must be an object"}},
        {"generate_song", "\"x\"", {"arguments must be an object"}},
        {"generate_song",
         "{}",
         {"arguments.prompt is required", "arguments.durationSec is required",
          "arguments.preset is required"}},
        {"generate_song", "{" + ok + "}", {}},
        {"generate_song",
         R"({"prompt":"p","durationSec":"30","preset":"fast"})",
         {"arguments.durationSec must be a number"}},
        {"generate_song",
         R"({"prompt":"p","durationSec":0,"preset":"fast"})",
         {"arguments.durationSec must be greater than 0"}},
        {"generate_song", R"({"prompt":"p","durationSec":0.001,"preset":"fast"})", {}},
        {"generate_song", "{" + ok + R"(,"seed":7})", {}},
        {"generate_song", "{" + ok + R"(,"seed":7.0})", {}},
        {"generate_song", "{" + ok + R"(,"seed":7.5})", {"arguments.seed must be an integer"}},
        {"generate_song", "{" + ok + R"(,"seed":-1})", {"arguments.seed must be at least 0"}},
        {"generate_song",
         "{" + ok + R"(,"seed":4294967296})",
         {"arguments.seed must be at most 4294967295"}},
        // 4000 characters of two bytes each pass; 4001 do not.
        {"generate_song",
         R"({"prompt":")" + repeat("\xC3\xA9", 4000) + R"(","durationSec":1,"preset":"x"})",
         {}},
        {"generate_song",
         R"({"prompt":")" + repeat("a", 4001) + R"(","durationSec":1,"preset":"x"})",
         {"arguments.prompt must be at most 4000 characters"}},
        {"generate_song",
         R"({"prompt":"p","durationSec":1,"preset":""})",
         {"arguments.preset must be at least 1 characters"}},
        {"list_capabilities", R"({"x":1})", {"arguments.x is not a known field"}},
        {"list_capabilities", "{}", {}},
        {"publish_asset",
         R"({"trackId":"t","tags":)" + twenty_one_tags + "}",
         {"arguments.tags must have at most 20 items",
          "arguments.tags[3] must be at least 1 characters"}},
        {"generate_song",
         R"({"b":1,"a":2})",
         {"arguments.prompt is required", "arguments.durationSec is required",
          "arguments.preset is required", "arguments.b is not a known field",
          "arguments.a is not a known field"}},
        {"list_library", R"({"limit":0})", {"arguments.limit must be at least 1"}},
        {"list_library", R"({"limit":"10"})", {"arguments.limit must be an integer"}},
        {"list_library", R"({"limit":201})", {"arguments.limit must be at most 200"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(problems(c.tool, c.args), c.want) << c.tool << " " << c.args.substr(0, 80);
}

TEST(McpSchema, KeywordsOfOtherFormsAreIgnoredAndUnknownTypesFailEverything) {
    struct Case {
        std::string schema;
        std::string value;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"true", "[1]", {}},
        {R"({"type":["string"]})", "1", {}},
        {R"({"type":"thing"})", "1", {"v must be a thing"}},
        {R"({"maxLength":5.0})", "\"abcdefgh\"", {}},
        {R"({"enum":[1,"a"]})", "1.0", {"v must be one of 1, \"a\""}},
        {R"({"enum":[]})", "1", {"v must be one of "}},
        {R"({"enum":[{"a":1,"b":[2]}]})", R"({"b":[2],"a":1})", {}},
        {R"({"minimum":0.5,"maximum":1})", "2", {"v must be at most 1"}},
        {R"({"minimum":0.5})", "0", {"v must be at least 0.5"}},
        {R"({"additionalProperties":{"type":"string"}})", R"({"x":1})", {}},
        {R"({"properties":{"x":{"type":"string"}},"additionalProperties":false})",
         R"({"x":1,"y":2})",
         {"v.x must be a string", "v.y is not a known field"}},
        // Not descended where the schema says nothing about what is inside.
        {R"({"type":"object"})", R"({"deep":[[[[{"a":1}]]]]})", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_mcp::schema::validate(json(c.schema), json(c.value), "v"), c.want)
            << c.schema << " " << c.value;
}

} // namespace
} // namespace schema_test
