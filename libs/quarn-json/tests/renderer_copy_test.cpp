// Renderer-equivalent copies of JSON values.
#include "quarn_json/record_codec.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace renderer_copy_test {

namespace {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

std::vector<std::string> keys_of(const Object& o) {
    std::vector<std::string> keys;
    for (const auto& m : o)
        keys.emplace_back(m.key());
    return keys;
}

// The form of a value with non-negative integers counted alike whether held as int64 or uint64.
char form(const Value& v) {
    if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) return 'u';
    if (v.is_int64()) return 'i';
    if (v.is_double()) return 'd';
    return 'o';
}

TEST(RendererCopy, NumbersBecomeWhatTheRendererKeeps) {
    const struct {
        Value input;
        Value expected;
    } cases[] = {
        // Beyond 2^53 integers lose precision as doubles do.
        {Value(9007199254740993ULL), Value(9007199254740992ULL)},
        {Value(std::int64_t{-9007199254740993}), Value(std::int64_t{-9007199254740992})},
        {Value(std::int64_t{42}), Value(std::uint64_t{42})},
        {Value(std::int64_t{-42}), Value(std::int64_t{-42})},
        {Value(1.0), Value(std::uint64_t{1})},
        {Value(-0.0), Value(std::uint64_t{0})},
        {Value(2.5), Value(2.5)},
        {Value(1e20), Value(1e20)},
        {Value(1e19), Value(10000000000000000000ULL)},
        // uint64 max becomes 2^64, whose text 18446744073709552000 does not fit: a double.
        {Value(std::numeric_limits<std::uint64_t>::max()), Value(0x1p64)},
        // -2^63 prints as -9223372036854776000, which fits neither integer form.
        {Value(std::numeric_limits<std::int64_t>::min()), Value(-0x1p63)},
        {Value(std::numeric_limits<double>::infinity()), Value(nullptr)},
        {Value(nullptr), Value(nullptr)},
        {Value(true), Value(true)},
        {Value("1.0"), Value("1.0")},
    };
    for (const auto& c : cases) {
        const Value out = quarn_json::renderer_copy(c.input);
        // Equality alone would let a double stand in for an integer, so the form is checked too.
        EXPECT_EQ(out, c.expected) << boost::json::serialize(c.input);
        EXPECT_EQ(form(out), form(c.expected)) << boost::json::serialize(c.input);
    }
}

TEST(RendererCopy, RecursesIntoContainersKeepingOrder) {
    Object inner;
    inner["z"] = 1.0;
    inner["y"] = Array{1.5, Value(std::int64_t{-3}), 9007199254740993ULL};
    Object outer;
    outer["b"] = std::move(inner);
    outer["a"] = "text";
    outer["c"] = Array{Array{2.0}, Object{}, nullptr};

    const Value out = quarn_json::renderer_copy(outer);
    ASSERT_TRUE(out.is_object());
    const Object& o = out.get_object();
    EXPECT_EQ(keys_of(o), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(keys_of(o.at("b").get_object()), (std::vector<std::string>{"z", "y"}));
    EXPECT_EQ(form(o.at("b").at("z")), 'u');
    const Array& y = o.at("b").at("y").get_array();
    ASSERT_EQ(y.size(), 3u);
    EXPECT_EQ(form(y[0]), 'd');
    EXPECT_EQ(form(y[1]), 'i');
    EXPECT_EQ(y[2], Value(9007199254740992ULL));
    EXPECT_EQ(o.at("a"), Value("text"));
    const Array& c = o.at("c").get_array();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(form(c[0].get_array()[0]), 'u');
    EXPECT_TRUE(c[1].get_object().empty());
    EXPECT_TRUE(c[2].is_null());
}

TEST(RendererCopy, AppliesToEveryMemberOfAnObjectInOrder) {
    Object m;
    m["b"] = 9007199254740993ULL;
    m["a"] = 3.0;
    m["n"] = Array{1e300, std::numeric_limits<double>::quiet_NaN()};
    const Object out = quarn_json::renderer_copy(Value(m)).get_object();
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"b", "a", "n"}));
    EXPECT_EQ(out.at("b"), Value(9007199254740992ULL));
    EXPECT_EQ(form(out.at("a")), 'u');
    EXPECT_TRUE(out.at("n").get_array()[0].is_double());
    EXPECT_TRUE(out.at("n").get_array()[1].is_null());
    EXPECT_TRUE(quarn_json::renderer_copy(Value(Object{})).get_object().empty());
}

} // namespace

} // namespace renderer_copy_test
