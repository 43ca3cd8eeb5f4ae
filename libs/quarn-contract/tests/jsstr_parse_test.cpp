// Text and JSON values to numbers, checked bit for bit against the engine's Number().
#include "quarn_contract/jsstr/parse.hpp"

#include "exact_buffer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace jsstr_parse_test {

namespace {

using namespace std::literals;
namespace js = quarn_contract::jsstr;
using quarn_json::Value;

// Expected results that are NaN are marked with this pattern; any NaN matches them.
constexpr std::uint64_t kNaN = 0x7ff8000000000000ULL;

struct FromStringCase {
    std::string_view text;
    std::uint64_t bits;
};
const FromStringCase kFromStringCases[] = {
#include "golden/number_from_string.inc"
};

struct JsStringCase {
    std::string_view json;
    std::string_view text;
    std::uint64_t number_bits;
};
const JsStringCase kJsStringCases[] = {
#include "golden/js_string.inc"
};

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t to_bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// Bit-exact comparison (so -0 and 0 differ) in which every NaN is alike.
::testing::AssertionResult same_number(double actual, std::uint64_t expected_bits) {
    if (expected_bits == kNaN ? std::isnan(actual) : to_bits(actual) == expected_bits) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << std::hexfloat << actual << " (0x" << std::hex
                                         << to_bits(actual) << "), want 0x" << expected_bits;
}

using quarn_contract::testing::ExactBuffer;

TEST(JsNumberFromStr, MatchesEngineOnGoldenTable) {
    for (const FromStringCase& c : kFromStringCases) {
        const ExactBuffer buf(c.text);
        EXPECT_TRUE(same_number(js::js_number_from_str(buf.view()), c.bits))
            << "text: \"" << c.text << "\"";
    }
}

TEST(JsNumberFromStr, DocumentedEdgeCases) {
    const struct {
        std::string_view text;
        double expected;
    } cases[] = {
        {"", 0.0},
        {" \t\n  ", 0.0},
        {" 42 ", 42.0},
        {"0x1F", 31.0},
        {"0X1f", 31.0},
        {"0b101", 5.0},
        {"0o17", 15.0},
        {"0x", NAN},
        {"0b2", NAN},
        {"-0x1", NAN},
        {"+0b1", NAN},
        {"+Infinity", kInf},
        {"-Infinity", -kInf},
        {"Infinityx", NAN},
        {"inf", NAN},
        {"infinity", NAN},
        {"1.", 1.0},
        {".5", 0.5},
        {"+.5e1", 5.0},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"-0", -0.0},
        {"1 000", NAN},
        {"1_000", NAN},
        {"1e", NAN},
        {"1e+", NAN},
        {".", NAN},
        {"+", NAN},
        {"1.5x", NAN},
        {"nan", NAN},
        {"0x1p3", NAN},
        {"\uFEFF12\uFEFF", 12.0},
        {"\u300012\u3000", 12.0},
        {"\u008512\u0085", NAN},                        // U+0085 is not whitespace
        {"0x20000000000001", 9007199254740992.0},       // tie: to even
        {"0x20000000000003", 9007199254740996.0},       // tie: to even, upwards
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551616.0}, // rounds up to 2^64
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_number(js::js_number_from_str(c.text),
                                std::isnan(c.expected) ? kNaN : to_bits(c.expected)))
            << "text: \"" << c.text << "\"";
    }
}

TEST(JsNumberFromStr, PrefixedIntegersRoundOnceWithStickyDigits) {
    // 2^53 + 1 followed by 30 hex zeros is an exact tie far past 2^120: rounds to even (down).
    const std::string tie = "0x20000000000001" + std::string(30, '0');
    EXPECT_EQ(js::js_number_from_str(tie), std::ldexp(9007199254740992.0, 120));
    // The same tie with a non-zero digit at the very end must round up.
    const std::string above = "0x20000000000001" + std::string(29, '0') + "1";
    EXPECT_EQ(js::js_number_from_str(above), std::ldexp(9007199254740994.0, 120));
    // Beyond the largest finite double the value is infinite, however many digits follow.
    EXPECT_EQ(js::js_number_from_str("0x1" + std::string(256, '0')), kInf);
    EXPECT_EQ(js::js_number_from_str("0b1" + std::string(5000, '0')), kInf);
    // Leading zeros never count towards the exponent.
    EXPECT_EQ(js::js_number_from_str("0x" + std::string(5000, '0') + "1"), 1.0);
    // A bad digit after thousands of good ones is still refused.
    EXPECT_TRUE(std::isnan(js::js_number_from_str("0x" + std::string(3000, 'f') + "g")));
}

TEST(JsNumberFromStr, MalformedUtf8ReadsAsNaN) {
    for (const std::string_view text : {"\xFF"sv, "1\xC2"sv, "\xC2"sv, "\xE3\x80"sv, "1\xE3\x80"sv,
                                        "\xEF\xBB"sv, "0x1\x80"sv, "\xF0\x9F\x98"sv}) {
        const ExactBuffer buf(text);
        EXPECT_TRUE(std::isnan(js::js_number_from_str(buf.view())));
    }
}

TEST(JsNumberFromValue, MatchesEngineOnGoldenTable) {
    for (const JsStringCase& c : kJsStringCases) {
        const Value v = boost::json::parse(c.json);
        EXPECT_TRUE(same_number(js::js_number_from_value(v), c.number_bits)) << c.json;
    }
}

TEST(JsNumberFromValue, ByKindOfValue) {
    boost::json::array one_two{1, 2};
    const struct {
        Value value;
        double expected;
    } cases[] = {
        {Value(nullptr), 0.0},
        {Value(false), 0.0},
        {Value(true), 1.0},
        {Value(std::int64_t{-5}), -5.0},
        {Value(std::uint64_t{5}), 5.0},
        {Value(std::int64_t{5}), 5.0},
        {Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
        {Value(9007199254740993ULL), 9007199254740992.0},
        {Value(-0.0), -0.0},
        {Value(2.5), 2.5},
        {Value(" 0x10 "), 16.0},
        {Value("abc"), NAN},
        {Value(boost::json::array{}), 0.0},
        {Value(boost::json::array{5}), 5.0},
        {Value(boost::json::array{" 7 "}), 7.0},
        {Value(one_two), NAN},
        {Value(boost::json::array{nullptr}), 0.0},
        {Value(boost::json::object{}), NAN},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_number(js::js_number_from_value(c.value),
                                std::isnan(c.expected) ? kNaN : to_bits(c.expected)))
            << boost::json::serialize(c.value);
    }
}

} // namespace

} // namespace jsstr_parse_test
