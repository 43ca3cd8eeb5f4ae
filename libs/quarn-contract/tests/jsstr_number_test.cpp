// Number to text, base 36, json_number and the JSON writer's double text, checked against the
// engine's own output (golden tables) and the documented edge cases.
#include "quarn_contract/jsstr/json.hpp"
#include "quarn_contract/jsstr/number.hpp"
#include "quarn_json/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace jsstr_number_test {

namespace {

using namespace std::literals;
namespace js = quarn_contract::jsstr;
using quarn_json::Value;

struct NumberCase {
    std::uint64_t bits;
    std::string_view js_text;
    char json_kind; // n null, u non-negative integer, i negative integer, d double
    std::string_view writer_text;
};
const NumberCase kNumberCases[] = {
#include "golden/number_to_string.inc"
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double from_bits(std::uint64_t bits) {
    return std::bit_cast<double>(bits);
}
std::uint64_t to_bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// Decimal text of a JSON integer; non-negative integers count alike whether boost holds them as
// int64 or uint64.
std::optional<std::string> integer_text(const Value& v) {
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    if (v.is_int64()) return std::to_string(v.get_int64());
    return std::nullopt;
}

TEST(JsNumberToString, MatchesEngineOnGoldenTable) {
    for (const NumberCase& c : kNumberCases) {
        const double x = from_bits(c.bits);
        EXPECT_EQ(js::js_number_to_string(x), c.js_text) << std::hex << c.bits;
        std::string appended = "prefix:";
        js::append_js_number(appended, x);
        EXPECT_EQ(appended, "prefix:"s.append(c.js_text)) << std::hex << c.bits;
    }
}

TEST(JsNumberToString, DocumentedEdgeCases) {
    const struct {
        double input;
        std::string_view text;
    } cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {100, "100"},
        {1.23e20, "123000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {-1e-7, "-1e-7"},
        {1e-7, "1e-7"},
        {5e-324, "5e-324"},
        {-0.0, "0"},
        {0.0, "0"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {1.5e-7, "1.5e-7"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {kNaN, "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(js::js_number_to_string(c.input), c.text) << c.text;
}

TEST(Base36, Values) {
    const struct {
        std::uint64_t input;
        std::string_view text;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {35, "z"},
        {36, "10"},
        {36 * 36 - 1, "zz"},
        {1296, "100"},
        {std::numeric_limits<std::uint64_t>::max(), "3w5e11264sgsf"},
        {std::uint64_t{1} << 63, "1y2p0ij32e8e8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(js::base36(c.input), c.text) << c.input;
}

TEST(JsonNumber, MatchesCoreRuleOnGoldenTable) {
    for (const NumberCase& c : kNumberCases) {
        const double x = from_bits(c.bits);
        const Value v = js::json_number(x);
        switch (c.json_kind) {
        case 'n':
            EXPECT_TRUE(v.is_null()) << std::hex << c.bits;
            EXPECT_EQ(js::json_number_text(x), "null");
            continue;
        case 'u':
            ASSERT_TRUE(integer_text(v).has_value()) << std::hex << c.bits;
            EXPECT_EQ(*integer_text(v), c.js_text) << std::hex << c.bits;
            break;
        case 'i':
            ASSERT_TRUE(v.is_int64()) << std::hex << c.bits;
            EXPECT_EQ(*integer_text(v), c.js_text) << std::hex << c.bits;
            break;
        case 'd':
            ASSERT_TRUE(v.is_double()) << std::hex << c.bits;
            EXPECT_EQ(to_bits(v.get_double()), c.bits);
            break;
        default:
            FAIL() << "unknown kind " << c.json_kind;
        }
        EXPECT_EQ(js::json_number_text(x), c.js_text) << std::hex << c.bits;
    }
}

TEST(JsonNumber, DocumentedEdgeCases) {
    EXPECT_TRUE(js::json_number(kNaN).is_null());
    EXPECT_TRUE(js::json_number(kInf).is_null());
    EXPECT_TRUE(js::json_number(-kInf).is_null());
    EXPECT_EQ(integer_text(js::json_number(3.0)), "3");
    EXPECT_EQ(integer_text(js::json_number(-3.0)), "-3");
    EXPECT_TRUE(js::json_number(-3.0).is_int64());
    EXPECT_EQ(integer_text(js::json_number(-0.0)), "0");
    ASSERT_TRUE(js::json_number(2.5).is_double());
    EXPECT_EQ(js::json_number(2.5).get_double(), 2.5);
    // 1e19 has the text 10000000000000000000, beyond int64 but within uint64.
    ASSERT_TRUE(js::json_number(1e19).is_uint64());
    EXPECT_EQ(js::json_number(1e19).get_uint64(), 10000000000000000000ULL);
    // 2^63 prints as 9223372036854776000, which is read as an unsigned integer.
    ASSERT_TRUE(js::json_number(0x1p63).is_uint64());
    EXPECT_EQ(js::json_number(0x1p63).get_uint64(), 9223372036854776000ULL);
    // -2^63 prints as -9223372036854776000: neither signed nor unsigned, so it stays a double.
    ASSERT_TRUE(js::json_number(-0x1p63).is_double());
    EXPECT_EQ(quarn_json::double_text(-0x1p63), "-9.223372036854776e+18");
    // 2^64 prints as 18446744073709552000, beyond uint64: a double, written in exponent form.
    ASSERT_TRUE(js::json_number(0x1p64).is_double());
    EXPECT_EQ(quarn_json::double_text(0x1p64), "1.8446744073709552e+19");
    ASSERT_TRUE(js::json_number(1e20).is_double());
    ASSERT_TRUE(js::json_number(1e21).is_double());
    EXPECT_EQ(quarn_json::double_text(1e21), "1e+21");
    EXPECT_EQ(integer_text(js::json_number(9007199254740992.0)), "9007199254740992");
}

TEST(JsonNumberText, NonFiniteIsNullOtherwiseNumberText) {
    EXPECT_EQ(js::json_number_text(kNaN), "null");
    EXPECT_EQ(js::json_number_text(kInf), "null");
    EXPECT_EQ(js::json_number_text(-kInf), "null");
    EXPECT_EQ(js::json_number_text(-0.0), "0");
    EXPECT_EQ(js::json_number_text(1e21), "1e+21");
    EXPECT_EQ(js::json_number_text(0.1), "0.1");
}

TEST(JsonWriterDoubleText, MatchesCoreRuleOnGoldenTable) {
    for (const NumberCase& c : kNumberCases) {
        const double x = from_bits(c.bits);
        if (!std::isfinite(x)) continue;
        EXPECT_EQ(quarn_json::double_text(x), c.writer_text) << std::hex << c.bits;
    }
}

TEST(JsonWriterDoubleText, DocumentedEdgeCases) {
    const struct {
        double input;
        std::string_view text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {1e20, "1e+20"},
        {1e21, "1e+21"},
        {1.5e-7, "1.5e-7"},
        {1e-6, "1e-6"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {123.456, "123.456"},
        {1.25e16, "1.25e+16"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_json::double_text(c.input), c.text) << c.text;
}

} // namespace

namespace {

// Values printed by Node for the same calls.
TEST(JsToFixed, MatchesJavaScript) {
    struct Case {
        double v;
        int digits;
        const char* text;
    } cases[] = {
        {-0.001, 2, "-0.00"}, {-0.0, 2, "0.00"},  {1.005, 2, "1.00"},    {-1.5, 0, "-2"},
        {2.5, 0, "3"},        {1e21, 2, "1e+21"}, {123.456, 1, "123.5"}, {0.5, 0, "1"},
        {-0.5, 0, "-1"},      {1.45, 1, "1.4"},   {8.345, 2, "8.35"},    {1e-10, 3, "0.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarn_contract::jsstr::js_to_fixed(c.v, c.digits), c.text) << c.v;
    EXPECT_EQ(quarn_contract::jsstr::js_to_fixed(std::nan(""), 2), "NaN");
}

TEST(JsMathRound, HalvesGoTowardsPositiveInfinity) {
    using quarn_contract::jsstr::js_math_round;
    EXPECT_EQ(js_math_round(-2.5), -2);
    EXPECT_EQ(js_math_round(2.5), 3);
    EXPECT_EQ(js_math_round(0.49999999999999994), 0);
    EXPECT_TRUE(std::signbit(js_math_round(-0.4)));
    EXPECT_TRUE(std::signbit(js_math_round(-0.5)));
    EXPECT_EQ(js_math_round(-0.6), -1);
    EXPECT_EQ(js_math_round(4503599627370495.5), 4503599627370496.0);
}

} // namespace

} // namespace jsstr_number_test
