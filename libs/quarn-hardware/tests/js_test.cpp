// The renderer's number rules used in hardware texts and tool parsers.
#include "quarn_hardware/js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace js_test {

namespace {

using namespace quarn_hardware::js;

TEST(ToFixed1, HalvesRoundUpAndEverythingElseToTheNearestTenth) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.25, "0.3"},
        {0.75, "0.8"},
        {1.25, "1.3"},
        {2.75, "2.8"}, // exact halves: up
        {0.05, "0.1"}, // binary value above .05
        {0.15, "0.1"}, // binary value below .15
        {0.35, "0.3"},
        {3.0, "3.0"},
        {11.99, "12.0"},
        {11.9, "11.9"},
        {0.0, "0.0"},
        {1.25 * 1024 / 1024, "1.3"},
        {12282.0 / 1024, "12.0"},
        {11300.0 / 1024, "11.0"},
        {999999999999999.75, "999999999999999.8"}, // still below 1e15: the half rounds up
        {1e15, "1000000000000000.0"},
        {-0.25, "-0.2"}, // negative numbers: ties to even
        {-1.75, "-1.8"},
        {-3.14, "-3.1"},
        {1e21, "1000000000000000000000.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_fixed_1(c.value), c.text) << c.value;
    EXPECT_EQ(to_fixed_1(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(to_fixed_1(std::numeric_limits<double>::infinity()), "Infinity");
}

TEST(ParseFloatPrefix, ReadsTheLeadingDecimal) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"1536 MB", 1536},    {"1.5.2", 1.5},       {".5", 0.5},          {"5.", 5},
        {"8GB", 8},           {"1e3", 1},           {"007", 7},           {"", std::nullopt},
        {".", std::nullopt},  {" 8", std::nullopt}, {"-1", std::nullopt}, {"+2", std::nullopt},
        {"GB", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_float_prefix(c.text), c.value) << c.text;
    EXPECT_EQ(parse_float_prefix(std::string(400, '9')), HUGE_VAL);
    EXPECT_EQ(parse_float_prefix("0." + std::string(400, '0') + "1"), 0.0);
}

TEST(ParseInt, ReadsTheLeadingInteger) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"8192 MiB", 8192},     {"+7 cores", 7},        {"-12a", -12},           {"0x1F", 0},
        {"  42  ", 42},         {"\u3000\u00A012", 12}, {"[N/A]", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt},    {"+ 5", std::nullopt},  {"n/a", std::nullopt},   {"3.9", 3},
        {"12288, 1024", 12288},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_int(c.text), c.value) << c.text;
    EXPECT_EQ(parse_int("18446744073709551616"), 18446744073709551616.0);
}

} // namespace

} // namespace js_test
