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

namespace reader_test {

namespace {

using quarn_json::DuplicateKeys;
using quarn_json::parse;
using quarn_json::ParseOptions;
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

TEST(Reader, SyntaxErrorsSayWhereReadingStopped) {
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"nul!", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().display(), c.display) << c.text;
    }
}

TEST(Reader, StringsDecodeEscapesAndKeepUtf8) {
    auto v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "é€😀", ""])");
    ASSERT_OK(v);
    const auto& a = v->get_array();
    EXPECT_EQ(a[0].get_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(a[1].get_string(), "é€");
    EXPECT_EQ(a[2].get_string(), "😀");
    EXPECT_EQ(a[3].get_string(), "é€😀");
    EXPECT_EQ(a[4].get_string(), "");
    // escapes after plain text, UTF-8 and runs longer than a word
    auto mixed = parse("{\"caf\xc3\xa9 \\\"k\\\"\":[\"Track n\xc2\xb0"
                       "1 \xe2\x80\x94 \\\"night\\\"\","
                       " \"0123456789abcdefghij\\nline two\"]}");
    ASSERT_OK(mixed);
    const auto& m = mixed->get_object();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->key(), "caf\u00e9 \"k\"");
    const auto& strings = m.begin()->value().get_array();
    EXPECT_EQ(strings[0].get_string(), "Track n\u00b01 \u2014 \"night\"");
    EXPECT_EQ(strings[1].get_string(), "0123456789abcdefghij\nline two");
}

TEST(Reader, DuplicateKeysFollowTheCallersPolicy) {
    const char* text = R"({"a":1,"b":2,"a":3})";
    auto refused = parse(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "duplicate field `a` at line 1 column 16");

    auto last = parse(text, ParseOptions{DuplicateKeys::LastWins});
    ASSERT_TRUE(last);
    EXPECT_EQ(to_string(*last), R"({"a":3,"b":2})");

    auto first = parse(text, ParseOptions{DuplicateKeys::FirstWins});
    ASSERT_TRUE(first);
    EXPECT_EQ(to_string(*first), R"({"a":1,"b":2})");

    // repeats in nested objects are found too, and a repeated container value is dropped whole
    auto nested = parse(R"({"o":{"x":[1],"x":{"y":2}}})", ParseOptions{DuplicateKeys::FirstWins});
    ASSERT_TRUE(nested);
    EXPECT_EQ(to_string(*nested), R"({"o":{"x":[1]}})");
}

TEST(Reader, ARepeatedKeyIsReportedBeforeALaterError) {
    auto refused = parse(R"({"a":1,"a":2,])");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "duplicate field `a` at line 1 column 10");
    // in a nested object, and with a key that has escapes
    auto nested = parse("[{\"k\\u00e9\":{},\"k\u00e9\":2}, x]");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().display(), "duplicate field `k\u00e9` at line 1 column 20");
    auto later = parse(R"([{"a":1,"a":2}, x])", ParseOptions{DuplicateKeys::LastWins});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display(), "expected value at line 1 column 17");
}

TEST(Reader, TheOnePassAndTheMemberByMemberReadingAgree) {
    // A value is read in one pass unless something unusual stands in it; a repeated key sends the
    // whole value to the member-by-member reading. Both must give the same value, and neither
    // may take text that is not JSON.
    const char* values[] = {
        R"({"a":[1,-2,3.5,-0,1e-400,18446744073709551616,-9223372036854775809],"b":{}})",
        " [ \n\t\"x\" , { \"k\" :\r\n[ ] } ,[[]],{\"\":null} ] ",
        R"(["esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83c\udfb5", "caf\u00e9", "café — 🎵"])",
        R"({"k\u00e9y":true,"k\"ey":false,"long key beyond sixteen bytes":"value beyond the small buffer"})",
        R"([123456789012345678901234567890e-10, 0.1, 9007199254740993, -9007199254740993])",
        // doubles at the edges of their range and in every written form
        "[1e+2, -1.5E-3, 1.7976931348623157e308, -1.7976931348623157e308, 2.2250738585072014e-308,"
        " 4.9e-324, 2e-324, 0.1e1, -0.0, 123.456e-7, 1e22, 0E0, 1234567890123456789.5, 0.000001e-7,"
        " -1e-320]",
        // integers at the edges of 64 bits and of nineteen digits, and the forms that are not
        // plain integers
        "[0, -1, 9223372036854775807, 9223372036854775808, -9223372036854775808,"
        " -9223372036854775809, 9999999999999999999, -9999999999999999999,"
        " 10000000000000000000, 18446744073709551615, 18446744073709551616, -0, 0.0, -0e0,"
        " 1E2, 7e-1, 0.5e0]",
        // strings without escapes: ASCII runs around eight bytes, UTF-8 of every length, and
        // non-ASCII right before the closing mark or at the end of the text
        R"(["", "1234567", "12345678", "123456789", "1234567890123456", "\u00e9", "\u20ac",)"
        " \"\xc3\xa9\", \"\xe2\x82\xac\", \"\xf0\x9f\x8e\xb5\","
        " \"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5z\", \"\xef\xbb\xbf\","
        " \"0123456789abcdef\xc3\xa9\"]",
        "\"\xf0\x9f\x8e\xb5\"",
        "\"a\"",
        "7",
        // keys alike in length and first eight bytes
        R"({"abcdefgh1":1,"abcdefgh2":2,"abcdefgh":3,"abcdefg":4,"ab\u0063":5,"abc ":6})",
        // an escape after a plain run, after UTF-8, and after a run longer than a word
        "[\"caf\xc3\xa9 \xe2\x80\x94 \\\"night drive\\\" \xc3\xa9\", \"0123456789abcdefghij\\n\","
        " \"\xf0\x9f\x8e\xb5\\u00e9\", \"x\\\\\", \"\xc3\xa9\\t\xc3\xa9\"]",
        R"({"k\u00e9":1,"caf\u00e9 \"k\"":2,"k1":3,"k2":4,"k3":5,"k4":6,"k5":7,"k6":8})",
        "\"root\"",
        "-12",
        "null",
        "true",
        "[]",
        "{}",
    };
    for (const char* text : values) {
        auto one_pass = parse(text);
        ASSERT_TRUE(one_pass) << text << ": " << one_pass.error().display();
        const std::string repeated = std::string("[") + text + R"(,{"d":1,"d":2}])";
        auto member_by_member = parse(repeated, ParseOptions{DuplicateKeys::LastWins});
        ASSERT_TRUE(member_by_member) << repeated;
        EXPECT_EQ(member_by_member->get_array()[0], *one_pass) << text;
        EXPECT_EQ(to_string(member_by_member->get_array()[0]), to_string(*one_pass)) << text;
    }
    const char* refused[] = {
        "[1 2]",
        R"({"a" 1})",
        R"({"a":1 "b":2})",
        "[1,,2]",
        "{,}",
        "[,1]",
        R"({"a":})",
        "[-]",
        "[+1]",
        "[.5]",
        "[1.]",
        "[01]",
        "[nulll]",
        "[truefalse]",
        "[nul]",
        R"({"a":1}})",
        "[1]]",
        "{\"a\x01\":1}",
        "[\"\xff\"]",
        "[\"\xed\xa0\x80\"]",
        R"(["\ud800"])",
        R"({1:2})",
        "[}",
        "{]",
        "[\"a\":1]",
        "{\"a\",1}",
        "[00]",
        "[-01]",
        "[1-]",
        "[12x]",
        "[-0x]",
        "[99999999999999999999x]",
        "[1e309]",
        "[-1.8e308]",
        "[1.5e]",
        "[1e+]",
        "[1.e5]",
        "[1.5.2]",
        "[1e5e5]",
        "[-.5]",
        "[1.5x]",
        "[1,-]",
        "[\"abc\x01\"]",
        "[\"\xc3\xa9\xff\"]",
        "[\"\xc3\xa9 \\x\"]",
        "[\"0123456789abcdefghij\\u12\"]",
        "[\"\xc3\xa9\\n\xff\"]",
        "[\"\xc3\"]",
        "[\"\xe2\x82\"]",
        "[\"\xf0\x9f\x8e\"]",
        "\"\xc3",
        "\"abc",
        "\"abc\\",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(parse(text)) << text;
        EXPECT_FALSE(parse(std::string("[") + text + R"(,{"d":1,"d":2}])",
                           ParseOptions{DuplicateKeys::LastWins}))
            << text;
    }
}

TEST(Reader, RepeatedKeysAreFoundInObjectsOfAnySize) {
    // Objects of a few members and of many, the repeat first, last, far apart, with the same
    // first eight bytes as other keys, or written once with an escape: each is refused where
    // the repeat stands, and read with the last value winning otherwise.
    // `members` keys, then `repeat` once more when given.
    auto object = [](int members, std::string_view repeat) {
        std::string text = "{";
        for (int i = 0; i < members; ++i) {
            if (i) text += ',';
            text += "\"longer key " + std::to_string(i) + "\":" + std::to_string(i);
        }
        if (!repeat.empty()) text += ",\"" + std::string(repeat) + "\":\"again\"";
        return text + "}";
    };
    struct Case {
        int members;
        std::string repeat;
    } cases[] = {
        {2, "longer key 0"},       {2, "longer key 1"},   {31, "longer key 0"},
        {31, "longer key 30"},     {32, "longer key 17"}, {33, "longer key 0"},
        {100, "longer key 99"},    {100, "longer key 5"}, {300, "longer key 150"},
        {5, "longer key \\u0033"}, {6, "longer key 5"},   {7, "longer key 0"},
        {7, "longer key 6"},       {8, "longer key 3"},   {12, "longer key \\u0031"},
        {20, "longer key 19"},
    };
    for (const auto& c : cases) {
        const std::string text = object(c.members, c.repeat);
        auto refused = parse(text);
        ASSERT_FALSE(refused) << text;
        const std::size_t at = text.rfind(":\"again\"");
        EXPECT_EQ(refused.error().message.rfind("duplicate field `longer key ", 0), 0u) << text;
        EXPECT_EQ(refused.error().column, at) << text;
        auto last = parse(text, ParseOptions{DuplicateKeys::LastWins});
        ASSERT_OK(last);
        EXPECT_EQ(last->get_object().size(), static_cast<std::size_t>(c.members)) << text;
        // nested one level down, the same
        EXPECT_FALSE(parse("[" + text + "]")) << text;
    }
    // Without the repeat every size reads, keys that share their first bytes included.
    for (int members : {0, 1, 2, 6, 7, 8, 20, 31, 32, 33, 100, 300})
        EXPECT_OK(parse(object(members, "")));
    // Short keys, told apart by their first bytes alone, in objects of every size up to 40.
    for (int members = 2; members <= 40; ++members) {
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        EXPECT_OK(parse(text.substr(0, text.size() - 1) + "}")) << text;
        for (int repeat : {0, members / 2, members - 1}) {
            const std::string with = text + "\"k" + std::to_string(repeat) + "\":0}";
            auto refused = parse(with);
            ASSERT_FALSE(refused) << with;
            EXPECT_EQ(refused.error().message, "duplicate field `k" + std::to_string(repeat) + "`");
        }
    }
}

TEST(Reader, LargeContainersKeepEveryMemberInOrder) {
    std::string text = "[";
    std::string object = "{";
    for (int i = 0; i < 300; ++i) {
        if (i) {
            text += ',';
            object += ',';
        }
        text += "\"s" + std::to_string(i) + "\"";
        object += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    }
    text += "," + object + "}]";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(to_string(*v), text);
}

TEST(Reader, KeepsInsertionOrder) {
    auto v = parse(R"({"z":1,"a":2,"m":{"b":1,"a":2}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_string(*v), R"({"z":1,"a":2,"m":{"b":1,"a":2}})");
}

TEST(Reader, DepthIsLimited) {
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_TRUE(parse(ok));
    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    // a very deep document fails cleanly instead of exhausting the stack
    std::string very_deep(1'000'000, '[');
    EXPECT_FALSE(parse(very_deep));
    EXPECT_TRUE(parse(deep, ParseOptions{DuplicateKeys::Refuse, 200}));
}

TEST(Reader, ObjectNestingCountsTowardsTheSameLimit) {
    // n objects nested through a member each, holding `inner` at the bottom.
    auto nested = [](int n, std::string_view inner) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += R"({"a":)";
        text += inner;
        text += std::string(static_cast<std::size_t>(n), '}');
        return text;
    };
    EXPECT_OK(parse(nested(128, "1")));
    EXPECT_OK(parse(nested(127, "{}")));
    for (const auto& deep : {nested(129, "1"), nested(128, "{}"), nested(128, "[]")}) {
        auto v = parse(deep);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().display(), "recursion limit exceeded at line 1 column 641");
    }
    // Objects and lists add up: 64 of each alternating is the limit, one list more is over.
    std::string mixed;
    for (int i = 0; i < 64; ++i)
        mixed += R"([{"a":)";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "}]";
    EXPECT_OK(parse(mixed));
    auto over = parse("[" + mixed + "]");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "recursion limit exceeded");
    // The caller's limit applies to objects too.
    const ParseOptions two{DuplicateKeys::Refuse, 2};
    EXPECT_OK(parse(R"({"a":{"b":1}})", two));
    auto third = parse(R"({"a":{"b":{}}})", two);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(), "recursion limit exceeded at line 1 column 11");
    // A very deep object document fails cleanly instead of exhausting the stack.
    std::string very_deep;
    for (int i = 0; i < 200'000; ++i)
        very_deep += R"({"a":)";
    EXPECT_FALSE(parse(very_deep));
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

TEST(Reader, ByteOrderMarkIsRefused) {
    // A document is read as it is: a leading UTF-8 byte-order mark is not skipped.
    struct Case {
        const char* text;
        const char* display;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF[1]", "expected value at line 1 column 1"},
        {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
        {"[\xEF\xBB\xBF]", "expected value at line 1 column 2"},
        {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().display(), c.display) << c.text;
    }
    // Inside a string it is an ordinary character (U+FEFF) and kept.
    auto in_string = parse("\"\xEF\xBB\xBF"
                           "a\"");
    ASSERT_OK(in_string);
    EXPECT_EQ(in_string->get_string(), "\xEF\xBB\xBF"
                                       "a");
}

TEST(Reader, RawSpansAreTheExactText) {
    quarn_json::TextIn in(R"({"sig": "x", "body" : { "b" : [1, 2.50] } })");
    ASSERT_TRUE(in.begin_object());
    auto k = in.next_key();
    ASSERT_TRUE(k && *k);
    ASSERT_TRUE(in.skip());
    k = in.next_key();
    ASSERT_TRUE(k && *k);
    EXPECT_EQ(**k, "body");
    auto raw = in.raw();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, R"({ "b" : [1, 2.50] })");
    k = in.next_key();
    ASSERT_TRUE(k);
    EXPECT_FALSE(*k);
    EXPECT_TRUE(in.finish());
}

// A long array read in two parts by two readers over one text: the second starts at an element
// in the middle, ends with the array, reads on after it, and reports errors where they stand in
// the whole text.
TEST(Reader, ResumesAnArrayAtAnElement) {
    const std::string text = "{\"a\": {\"list\": [1, {\"k\": [2]}, \"three\", 4]}, \"z\": true}";
    const std::size_t third = text.find("\"three\"");
    quarn_json::TextIn second(text);
    second.resume_elements(third, 3);
    std::vector<std::string> seen;
    while (true) {
        auto more = second.next_element();
        ASSERT_OK(more);
        if (!*more) break;
        auto v = second.take(DuplicateKeys::Refuse);
        ASSERT_OK(v);
        seen.push_back(to_string(*v));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"\"three\"", "4"}));
    // The containers around the array close, and their later members read as usual.
    auto end = second.next_key();
    ASSERT_OK(end);
    EXPECT_FALSE(*end);
    auto z = second.next_key();
    ASSERT_OK(z);
    ASSERT_TRUE(*z);
    EXPECT_EQ(**z, "z");
    ASSERT_OK(second.scalar());
    auto last = second.next_key();
    ASSERT_OK(last);
    EXPECT_FALSE(*last);
    EXPECT_TRUE(second.finish());

    // The first part, read by the usual reader up to where the second began.
    quarn_json::TextIn first(text);
    ASSERT_TRUE(first.begin_object());
    ASSERT_TRUE(first.next_key());
    ASSERT_TRUE(first.begin_object());
    ASSERT_TRUE(first.next_key());
    ASSERT_TRUE(first.begin_array());
    std::size_t elements = 0;
    while (true) {
        auto more = first.next_element();
        ASSERT_OK(more);
        ASSERT_TRUE(*more);
        if (first.offset() == third) break;
        ASSERT_TRUE(first.skip());
        ++elements;
    }
    EXPECT_EQ(elements, 2u);

    // The same reader resumed elsewhere in its own array; an error names its place in the text.
    const std::string bad = "[1,\n 2,\n 3 4]";
    quarn_json::TextIn resumed(bad);
    resumed.resume_elements(bad.find('3'), 1);
    auto three = resumed.next_element();
    ASSERT_OK(three);
    ASSERT_TRUE(*three);
    ASSERT_OK(resumed.scalar());
    auto broken = resumed.next_element();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "expected `,` or `]` at line 3 column 4");
}

TEST(Reader, RoundTripsThroughTheWriter) {
    const char* docs[] = {
        R"({"a":[1,-2,3.5,1e+300,null,true,false,"x\ny"],"b":{},"c":[]})",
        R"([0.1,1.0,-0.0,1e-7,123456789.123])",
        R"("\u0001\u001f")",
    };
    for (const char* d : docs) {
        auto v = parse(d);
        ASSERT_TRUE(v) << d;
        EXPECT_EQ(to_string(*v), d);
    }
}

} // namespace

} // namespace reader_test
