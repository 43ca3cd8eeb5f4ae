// String() of parsed JSON values and the identity keys of optional scalars.
#include "quarn_contract/jsstr/value.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jsstr_value_test {

namespace {

using namespace std::literals;
namespace js = quarn_contract::jsstr;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

constexpr std::uint64_t kNaN = 0x7ff8000000000000ULL; // marker used by the table

struct JsStringCase {
    std::string_view json;
    std::string_view text;
    std::uint64_t number_bits;
};
const JsStringCase kJsStringCases[] = {
#include "golden/js_string.inc"
};

TEST(JsString, MatchesEngineOnGoldenTable) {
    for (const JsStringCase& c : kJsStringCases) {
        EXPECT_EQ(js::js_string(boost::json::parse(c.json)), c.text) << c.json;
    }
}

TEST(JsString, ByKindOfValue) {
    const struct {
        Value value;
        std::string_view text;
    } cases[] = {
        {Value(nullptr), "null"},
        {Value(false), "false"},
        {Value(true), "true"},
        {Value(1e21), "1e+21"},
        {Value(-0.0), "0"},
        {Value(9007199254740993ULL), "9007199254740992"},
        {Value(std::int64_t{-12}), "-12"},
        {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
        {Value(""), ""},
        {Value("a\0b"sv), "a\0b"sv},
        {Value(Array{1, Array{2, 3}}), "1,2,3"},
        {Value(Array{nullptr, "a"}), ",a"},
        {Value(Array{}), ""},
        {Value(Array{Object{}}), "[object Object]"},
        {Value(Array{Array{}, Array{}}), ","},
        {Value(Array{Array{nullptr}, true}), ",true"},
        {Value(Object{{"a", 1}}), "[object Object]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(js::js_string(c.value), c.text) << c.value;
}

TEST(JsStringOpt, AbsentIsUndefined) {
    EXPECT_EQ(js::js_string_opt(std::optional<Value>{}), "undefined");
    EXPECT_EQ(js::js_string_opt(static_cast<const Value*>(nullptr)), "undefined");
    EXPECT_EQ(js::js_string_opt(std::optional<Value>{Value(nullptr)}), "null");
    const Value five(5);
    EXPECT_EQ(js::js_string_opt(&five), "5");
    EXPECT_EQ(js::js_string_opt(std::optional<Value>{Value("undefined")}), "undefined");
}

TEST(ScalarKey, ByKindOfValue) {
    const std::string absent("\0undefined", 10);
    const std::string object("\0object", 7);
    const struct {
        std::optional<Value> value;
        std::string key;
    } cases[] = {
        {std::nullopt, absent},
        {Value(nullptr), object},
        {Value(Array{}), object},
        {Value(Array{1}), object},
        {Value(Object{}), object},
        {Value(true), "true"},
        {Value("true"), "true"},
        {Value(false), "false"},
        {Value(120.0), "120"},
        {Value(std::uint64_t{120}), "120"},
        {Value(-0.0), "0"},
        {Value(0.1), "0.1"},
        {Value("undefined"), "undefined"},
        {Value("object"), "object"},
        {Value(""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js::scalar_key(c.value), c.key);
        EXPECT_EQ(js::scalar_key(c.value ? &*c.value : nullptr), c.key);
    }
    // The sentinels never collide with ordinary texts.
    EXPECT_NE(js::scalar_key(std::optional<Value>{Value("undefined")}), absent);
    EXPECT_NE(js::scalar_key(std::optional<Value>{}), js::scalar_key(Value(nullptr)));
}

} // namespace

} // namespace jsstr_value_test
