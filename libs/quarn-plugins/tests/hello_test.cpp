#include "quarn_json/reader.hpp"
#include "quarn_plugins/install_queue.hpp"
#include "quarn_plugins/stdio/proto.hpp"

#include <gtest/gtest.h>

namespace hello_test {

namespace {

using quarn_plugins::stdio::proto::Hello;
using quarn_plugins::stdio::proto::read_hello;

quarn_json::Result<Hello> hello(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return read_hello(*v);
}

TEST(StdioHello, ReadsTheAnswer) {
    auto h = hello(R"({"plugin_id":"x","version":"1.0.0","protocol":1})");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(*h, (Hello{"x", "1.0.0", 1, {}}));
    auto verbs =
        hello(R"({"name":"n","plugin_id":"x","version":"1.0.0","protocol":1,"verbs":["analyze"]})");
    ASSERT_TRUE(verbs);
    EXPECT_EQ(verbs->verbs, std::vector<std::string>{"analyze"});
    auto arr = hello(R"(["x","2",18446744073709551615])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->protocol, 18446744073709551615u);

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"plugin_id":"x","version":"1","protocol":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"plugin_id":"x","version":"1","protocol":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"plugin_id":"x","version":"1","protocol":"1"})",
         "invalid type: string \"1\", expected u64"},
        {R"({"plugin_id":"x","protocol":1})", "missing field `version`"},
        {R"({})", "missing field `plugin_id`"},
        {R"({"plugin_id":"x","version":"1","protocol":1,"verbs":null})",
         "invalid type: unit value, expected a sequence"},
        {R"({"plugin_id":"x","version":"1","protocol":1,"verbs":[1]})",
         "invalid type: integer `1`, expected a string"},
        {R"("hi")", "invalid type: string \"hi\", expected struct Hello"},
        {R"(["x"])", "invalid length 1, expected struct Hello with 4 elements"},
    };
    for (const auto& c : cases) {
        auto r = hello(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(InstallQueue, FailureTextCarriesTheMessage) {
    EXPECT_EQ(quarn_plugins::install_queue::install_failed_text("disk full"),
              "install failed: disk full");
}

} // namespace

} // namespace hello_test
