#include "quarn_engine_api/json.hpp"
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"
#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace output_entry_test {

namespace {

using quarn_contract::engine_v2::EngineOutputRoleV2;
using quarn_engine_api::v2::EngineOperationOutputV2;
using quarn_engine_api::v2_jobs::EngineJobOutputV2;

template <class T> std::string error_of(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = quarn_json::from_value<T>(*v);
    return r ? std::string() : r.error().message;
}

template <class T> T read_ok(const char* text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = quarn_json::from_value<T>(*v);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : T{};
}

TEST(EngineOperationOutput, ReadsObjectAndPair) {
    const EngineOperationOutputV2 mix1{EngineOutputRoleV2::Mix, 1};
    EXPECT_EQ(read_ok<EngineOperationOutputV2>(R"({"role":"mix","maxCount":1})"), mix1);
    EXPECT_EQ(read_ok<EngineOperationOutputV2>(R"({"maxCount":1.0,"role":"mix"})"), mix1);
    EXPECT_EQ(read_ok<EngineOperationOutputV2>(R"(["vocals",2])"),
              (EngineOperationOutputV2{EngineOutputRoleV2::Vocals, 2}));
    EXPECT_EQ(read_ok<EngineOperationOutputV2>(R"(["layer",4294967295])").max_count, 4294967295u);
    EXPECT_EQ(quarn_json::to_text(mix1), R"({"role":"mix","maxCount":1})");

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"role":"mix","maxCount":-1})", "expected an unsigned integer, got -1"},
        {R"({"role":"mix","maxCount":4294967296})", "expected an unsigned integer, got 4294967296"},
        {R"({"role":"mix","maxCount":1.5})", "expected an unsigned integer, got 1.5"},
        {R"({"role":"mix","maxCount":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"role":"mix","maxCount":2,"label":"x"})",
         "unknown field `label`, expected `role` or `maxCount`"},
        {R"({})", "missing field `role`"},
        {R"({"role":"mix"})", "missing field `maxCount`"},
        {R"([])", "invalid length 0, expected struct EngineOperationOutputV2 with 2 elements"},
        {R"(["vocals"])",
         "invalid length 1, expected struct EngineOperationOutputV2 with 2 elements"},
        {R"(["vocals",2,3])", "invalid length 3, expected fewer elements in array"},
        {R"(["stem",2])",
         "unknown variant `stem`, expected one of `mix`, `vocals`, `accompaniment`, `layer`, "
         "`residual`, `preview`, `metadata`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<EngineOperationOutputV2>(c.text), c.error) << c.text;
}

TEST(EngineJobOutput, ReadsPair) {
    EXPECT_EQ(read_ok<EngineJobOutputV2>(R"(["preview","preview.wav"])"),
              (EngineJobOutputV2{EngineOutputRoleV2::Preview, "preview.wav"}));
    EXPECT_EQ(error_of<EngineJobOutputV2>(R"(["preview",3])"),
              "invalid type: integer `3`, expected a string");
    EXPECT_EQ(error_of<EngineJobOutputV2>(R"([])"),
              "invalid length 0, expected struct EngineJobOutputV2 with 2 elements");
    EXPECT_EQ(error_of<EngineJobOutputV2>(R"(["mix"])"),
              "invalid length 1, expected struct EngineJobOutputV2 with 2 elements");
    EXPECT_EQ(error_of<EngineJobOutputV2>(R"(["mix","a","b"])"),
              "invalid length 3, expected fewer elements in array");
}

TEST(DeU32, ReadsWholeNumbersOnly) {
    auto one = quarn_engine_api::json::de_u32(quarn_json::Value(1.0));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 1u);
    auto null = quarn_engine_api::json::de_u32(quarn_json::Value(nullptr));
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().message, "invalid type: null, expected f64");
}

} // namespace

} // namespace output_entry_test
