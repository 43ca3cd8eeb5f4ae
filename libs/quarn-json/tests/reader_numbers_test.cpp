// The reader's numbers: integers kept as unsigned, signed or double by their range, long runs
// of digits read a block at a time, doubles correctly rounded with and without an exponent, and
// exponents that must have digits.
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace reader_numbers_test {

namespace {

using quarn_json::parse;
using quarn_json::to_string;
using quarn_json::Value;

TEST(Reader, NumbersKeepTheirForm) {
    auto v = parse(R"([0, 7, 18446744073709551615, -1, -9223372036854775808, 1.0, 1e2, -0,
                       18446744073709551616, -9223372036854775809, 1e-400, 0.1])");
    ASSERT_OK(v);
    const auto& a = v->get_array();
    EXPECT_TRUE(a[0].is_uint64());
    EXPECT_EQ(a[1].get_uint64(), 7u);
    EXPECT_EQ(a[2].get_uint64(), 18446744073709551615ull);
    EXPECT_EQ(a[3].get_int64(), -1);
    EXPECT_EQ(a[4].get_int64(), INT64_MIN);
    EXPECT_TRUE(a[5].is_double());
    EXPECT_EQ(a[5].get_double(), 1.0);
    EXPECT_TRUE(a[6].is_double());
    // "-0" is the double negative zero, not the integer 0
    ASSERT_TRUE(a[7].is_double());
    EXPECT_TRUE(std::signbit(a[7].get_double()));
    // integers beyond 64 bits become doubles rather than failing
    ASSERT_TRUE(a[8].is_double());
    EXPECT_EQ(a[8].get_double(), 18446744073709551616.0);
    ASSERT_TRUE(a[9].is_double());
    EXPECT_EQ(a[10].get_double(), 0.0);
    EXPECT_EQ(a[11].get_double(), 0.1);
}

// Runs of digits are read eight at a time where eight follow; the kinds and values at the edges of
// those blocks, of nineteen and twenty digits and of 64 bits, alone in the text (which ends inside
// a block) and in an array.
TEST(Reader, LongRunsOfDigitsKeepTheirValues) {
    struct Case {
        const char* text;
        std::optional<Value> value; // none: refused
    } cases[] = {
        {"1234567", Value(std::uint64_t{1234567})},
        {"12345678", Value(std::uint64_t{12345678})},
        {"123456789", Value(std::uint64_t{123456789})},
        {"1234567890123456", Value(std::uint64_t{1234567890123456})},
        {"12345678901234567", Value(std::uint64_t{12345678901234567})},
        {"9999999999999999999", Value(std::uint64_t{9999999999999999999u})},
        {"12345678901234567890", Value(std::uint64_t{12345678901234567890u})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"99999999999999999999", Value(1e20)},
        {"123456789012345678901", Value(123456789012345678901.0)},
        {"-12345678", Value(std::int64_t{-12345678})},
        {"-9223372036854775808", Value(std::int64_t{INT64_MIN})},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"-12345678901234567890", Value(-12345678901234567890.0)},
        {"12345678901234567890.5", Value(12345678901234567890.5)},
        {"12345678901234567890e-5", Value(123456789012345.67890)},
        {"0.12345678", Value(0.12345678)},
        {"0.1234567890123456789", Value(0.1234567890123456789)},
        {"12345678.87654321e3", Value(12345678876.54321)},
        {"1.00000000000000000000000001", Value(1.0)},
        {"00000000", std::nullopt},
        {"012345678", std::nullopt},
        {"1234567a", std::nullopt},
        {"12345678a", std::nullopt},
        {"123456789012345678901x", std::nullopt},
        {"0.12345678x", std::nullopt},
        {"1.", std::nullopt},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) {
        for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]",
                                        "{\"k\": " + std::string(c.text) + ", \"x\": [1]}"}) {
            auto v = parse(text);
            if (!c.value) {
                EXPECT_FALSE(v) << text;
                continue;
            }
            ASSERT_TRUE(v) << text << ": " << v.error().display();
            const Value& got = v->is_array()    ? v->get_array()[0]
                               : v->is_object() ? v->get_object().at("k")
                                                : *v;
            EXPECT_EQ(got.kind(), c.value->kind()) << text;
            EXPECT_EQ(got, *c.value) << text;
        }
    }
}

TEST(Reader, DoublesAreCorrectlyRounded) {
    // Halfway and near-halfway cases that naive digit accumulation gets wrong.
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"9007199254740993.0", 9007199254740992.0},
        {"9007199254740995.0", 9007199254740996.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9406564584124654e-324", 5e-324},
        {"0.30000000000000004", 0.30000000000000004},
        {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
        // without an exponent: digits at and beyond 2^53, fractions beyond 10^22, and more than
        // nineteen digits
        {"9007199254740.992", 9007199254740.992},
        {"9007199254740.993", 9007199254740.993},
        {"-900719925474099.3", -900719925474099.3},
        {"0.0000000000000000000001", 1e-22},
        {"0.00000000000000000000001", 1e-23},
        {"0.1000000000000000055511151231257827", 0.1},
        {"1.0000000000000002220446049250313080847263336181640625", 1.0000000000000002},
        {"-0.000", -0.0},
        {"4503599627370495.5", 4503599627370495.5},
        {"4503599627370497.5", 4503599627370497.5},
        // halfway between two doubles, and a digit either side of it, in nineteen digits
        {"9007199254740993.000", 9007199254740993.000},
        {"9007199254740993.001", 9007199254740993.001},
        {"9007199254740992.999", 9007199254740992.999},
        {"9007199254740995.000", 9007199254740995.000},
        {"0.5000000000000000555", 0.5000000000000000555},
        {"0.5000000000000000556", 0.5000000000000000556},
        // just off halfway by less than half of x87's last bit: rounded to 64 bits first,
        // they would land on the halfway point and then go the wrong way
        {"836.5432205487516626", 836.5432205487516626},
        {"639.2486064738898790", 639.2486064738898790},
        {"868.1112844897251648", 868.1112844897251648},
        {"671.5757696319078036", 671.5757696319078036},
        {"-13.454909265470251", -13.454909265470251},
        {"180.00002083333334", 180.00002083333334},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->get_double(), c.value) << c.text;
    }
}

TEST(Reader, DoublesWithoutAnExponentReadAsTheNearest) {
    // The forms writers put most doubles in (shortest digits, seventeen significant digits, a
    // fixed seventeen after the point), at every scale from millionths to billions; each must be
    // the double that the standard library reads from the same text, sign of zero included.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-6, 9);
    std::string text = "[";
    std::vector<std::string> tokens;
    for (int k = 0; k < 4000; ++k) {
        const double x = unit(rng) * std::pow(10.0, scale(rng));
        std::array<char, 64> buf{};
        char* const first = buf.data();
        char* const last = buf.data() + buf.size();
        const auto r = k % 3 == 0   ? std::to_chars(first, last, x, std::chars_format::fixed)
                       : k % 3 == 1 ? std::to_chars(first, last, x, std::chars_format::general, 17)
                                    : std::to_chars(first, last, x, std::chars_format::fixed, 17);
        tokens.emplace_back(first, r.ptr);
        if (tokens.back().find_first_of(".e") == std::string::npos)
            tokens.back() += ".0"; // a double still
        text += (k ? "," : "") + tokens.back();
    }
    text += "]";
    auto v = parse(text);
    ASSERT_OK(v);
    const auto& a = v->get_array();
    ASSERT_EQ(a.size(), tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        double want = 0;
        std::from_chars(tokens[k].data(), tokens[k].data() + tokens[k].size(), want);
        const double got = a[k].is_double() ? a[k].get_double() : std::nan("");
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << tokens[k];
    }
}

TEST(Reader, ExponentsNeedDigits) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1E", "EOF while parsing a value at line 1 column 2"},
        {"1E+", "EOF while parsing a value at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e-", "EOF while parsing a value at line 1 column 3"},
        {"-1e", "EOF while parsing a value at line 1 column 3"},
        {"1.5e", "EOF while parsing a value at line 1 column 4"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[1E+,2]", "invalid number at line 1 column 5"},
        {"[1e-,2]", "invalid number at line 1 column 5"},
        {R"({"a":1e})", "invalid number at line 1 column 8"},
        {"1ex", "invalid number at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().display(), c.display) << c.text;
    }
    // With their digits the same forms are numbers.
    auto ok = parse("[1e5, 1E+5, 1e-5, 1.5e0, 0e1, 1e01]");
    ASSERT_OK(ok);
    EXPECT_EQ(to_string(*ok), "[100000.0,100000.0,0.00001,1.5,0.0,10.0]");
}

} // namespace

} // namespace reader_numbers_test
