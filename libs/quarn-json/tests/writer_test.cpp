#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace writer_test {

namespace {

using namespace quarn_json;

TEST(Writer, EscapesOnlyQuotesBackslashesAndControls) {
    std::string out;
    append_string(out, "q\"b\\/\b\f\n\r\t\x01\x1f\x7f é😀");
    EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é😀\"");
    out.clear();
    append_string(out, std::string_view("\0", 1));
    EXPECT_EQ(out, "\"\\u0000\"");
}

// Strings are scanned sixteen bytes (or eight) at a time, the last few as one block too, which may
// overlap bytes already scanned: a byte to escape (or, for the reader, a non-ASCII one) must be
// found at every position of short texts and of texts over two blocks long, and the reader must
// read back exactly what was written.
TEST(Writer, EveryByteToEscapeIsFoundWhereverItStands) {
    auto escaped = [](std::string_view s) {
        // byte by byte, as the rule says
        std::string out = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
            }
        }
        return out + "\"";
    };
    const std::string_view specials[] = {
        "\"",       "\\",           std::string_view("\0", 1), "\x1f", "\n", "\x7f", " ",
        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5"};
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string_view special : specials) {
                std::string s(length, 'a');
                s.insert(at, special);
                std::string out;
                append_string(out, s);
                ASSERT_EQ(out, escaped(s)) << length << " " << at;
                for (const std::string& text :
                     {out, "[" + out + "]", "{" + out + ":" + out + "}"}) {
                    auto back = parse(text);
                    ASSERT_TRUE(back) << text;
                    const Value& v = back->is_string()  ? *back
                                     : back->is_array() ? back->get_array()[0]
                                                        : back->get_object().begin()->value();
                    EXPECT_EQ(v.get_string(), s) << text;
                    if (back->is_object()) {
                        EXPECT_EQ(back->get_object().begin()->key(), s);
                    }
                }
            }
        }
    }
}

// The writer measures a text before it puts it in one go: the longest forms (every byte of a
// string escaped, indentation deeper than sixteen spaces, numbers of every length) must fit, and
// text already in the string must stay as it is.
TEST(Writer, EveryTextFitsTheRoomMeasuredForIt) {
    std::string controls;
    std::string controls_text = "\"";
    for (int i = 0; i < 40; ++i) {
        controls.push_back(static_cast<char>(i % 3 == 0 ? 0x01 : i % 3 == 1 ? 0x1f : '"'));
        controls_text += i % 3 == 0 ? "\\u0001" : i % 3 == 1 ? "\\u001f" : "\\\"";
    }
    controls_text += "\"";
    EXPECT_EQ(to_string(Value(controls)), controls_text);
    Object keyed;
    keyed.emplace(controls, Array{Value(controls)});
    EXPECT_EQ(to_string(Value(keyed)), "{" + controls_text + ":[" + controls_text + "]}");

    // five levels at five spaces: twenty-five spaces before the innermost value
    Value nested = Array{-1.2345678901234567e-308};
    for (int i = 0; i < 4; ++i)
        nested = Array{nested};
    std::string expected = "-1.2345678901234567e-308";
    for (int depth = 4; depth >= 0; --depth) {
        expected = "[\n" + std::string(5 * (depth + 1), ' ') + expected + "\n" +
                   std::string(5 * depth, ' ') + "]";
    }
    EXPECT_EQ(to_string(nested, {5, NumberStyle::Json}), expected);
    const Array numbers{-9223372036854775807LL - 1, 18446744073709551615ULL, -1e-7, 1e21,
                        -0.0000012345678901234567,  -0.000012345678901234568};
    EXPECT_EQ(to_string(Value(numbers), {0, NumberStyle::Json}),
              "[-9223372036854775808,18446744073709551615,-1e-7,1e+21,-1.2345678901234567e-6,"
              "-0.000012345678901234568]");
    EXPECT_EQ(to_string(Value(numbers), {0, NumberStyle::Js}),
              "[-9223372036854776000,18446744073709552000,-1e-7,1e+21,-0.0000012345678901234567,"
              "-0.000012345678901234568]");

    std::string out = "prefix ";
    append_string(out, controls);
    append_value(out, nested, {5, NumberStyle::Json}, 0);
    append_object(out, keyed, {}, 0);
    append_number(out, Value(-0.5), NumberStyle::Js);
    EXPECT_EQ(out, "prefix " + controls_text + expected + "{" + controls_text + ":[" +
                       controls_text + "]}-0.5");
}

TEST(Writer, IndentedFormMatchesJsonStringify) {
    auto v = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_string(*v, {0, NumberStyle::Js}), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
    EXPECT_EQ(to_string(*v, {2, NumberStyle::Js}),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  "
              "\"d\": []\n}");
    EXPECT_EQ(to_string(*v, {1, NumberStyle::Js}),
              "{\n \"a\": [\n  1,\n  {\n   \"b\": null\n  }\n ],\n \"c\": {},\n \"d\": []\n}");
}

TEST(Writer, NumberStyles) {
    struct Case {
        Value v;
        const char* json;
        const char* js;
    } cases[] = {
        {Value(1.0), "1.0", "1"},
        {Value(0.1), "0.1", "0.1"},
        {Value(-0.0), "-0.0", "0"},
        {Value(1e21), "1e+21", "1e+21"},
        {Value(1e20), "1e+20", "100000000000000000000"},
        {Value(1e-7), "1e-7", "1e-7"},
        {Value(1e-6), "1e-6", "0.000001"},
        {Value(0.00001), "0.00001", "0.00001"},
        {Value(1e15), "1000000000000000.0", "1000000000000000"},
        {Value(1e16), "1e+16", "10000000000000000"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "null", "null"},
        {Value(std::numeric_limits<double>::infinity()), "null", "null"},
        {Value(std::uint64_t{9007199254740993ull}), "9007199254740993", "9007199254740992"},
        {Value(std::int64_t{-5}), "-5", "-5"},
        {Value(std::int64_t{-9007199254740992}), "-9007199254740992", "-9007199254740992"},
        {Value(std::int64_t{-9007199254740993}), "-9007199254740993", "-9007199254740992"},
        {Value(std::int64_t{-9007199254740995}), "-9007199254740995", "-9007199254740996"},
        {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615",
         "18446744073709552000"},
        {Value(std::int64_t{INT64_MIN}), "-9223372036854775808", "-9223372036854776000"},
    };
    for (const auto& c : cases) {
        std::string json, js;
        append_number(json, c.v, NumberStyle::Json);
        append_number(js, c.v, NumberStyle::Js);
        EXPECT_EQ(json, c.json);
        EXPECT_EQ(js, c.js) << c.json;
    }
}

TEST(Number, JsonNumberFollowsTheRenderer) {
    struct Case {
        double in;
        const char* written;
        boost::json::kind kind;
    } cases[] = {
        {3.0, "3", boost::json::kind::uint64},
        {-0.0, "0", boost::json::kind::uint64},
        {-3.0, "-3", boost::json::kind::int64},
        {2.5, "2.5", boost::json::kind::double_},
        {1e19, "10000000000000000000", boost::json::kind::uint64},
        {9223372036854775808.0, "9223372036854776000", boost::json::kind::uint64},
        {-9223372036854775808.0, "-9.223372036854776e+18", boost::json::kind::double_},
        {18446744073709551616.0, "1.8446744073709552e+19", boost::json::kind::double_},
        {1e21, "1e+21", boost::json::kind::double_},
        {std::nan(""), "null", boost::json::kind::null},
        {-std::numeric_limits<double>::infinity(), "null", boost::json::kind::null},
    };
    for (const auto& c : cases) {
        const Value v = json_number(c.in);
        EXPECT_EQ(v.kind(), c.kind) << c.written;
        EXPECT_EQ(to_string(v), c.written);
    }
}

TEST(Number, RendererTextLayout) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {100, "100"},
        {1.23e20, "123000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {-1e-7, "-1e-7"},
        {5e-324, "5e-324"},
        {-0.0, "0"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123.456, "123.456"},
        {std::nan(""), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(js_number_to_string(c.in), c.text);
    EXPECT_EQ(json_number_text(std::nan("")), "null");
}

// The cases of every message and key that quotes a number in plain decimal: the seed and byte
// refusals of the records, and the pack format's model keys (1, 1.0 and 1e2 against 100).
TEST(Number, PlainDecimalTextHasNoExponent) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {
        {256, "256"},
        {1.5, "1.5"},
        {-1, "-1"},
        {7.5, "7.5"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {1.5e22, "15000000000000000000000"},
        {1e-7, "0.0000001"},
        {-2.5e-3, "-0.0025"},
        {123.456, "123.456"},
        {4294967296.0, "4294967296"},
        {1.0, "1"},
        {1e2, "100"},
        {0.0, "0"},
        {-0.0, "-0"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_decimal_text(c.in), c.text) << c.in;
}

// The writer's layout without the exponent's plus sign, as the pack format's whole-number
// refusal quotes a number written with a fraction or an exponent.
TEST(Number, MessageDoubleTextKeepsTheWritersLayout) {
    struct Case {
        double in;
        const char* text;
    } cases[] = {
        {256.0, "256.0"},
        {2.5, "2.5"},
        {1.5, "1.5"},
        {-1.0, "-1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {1e15, "1000000000000000.0"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {-1e300, "-1e300"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_double_text(c.in), c.text) << c.in;
        // the writer's own text differs only in the exponent's sign
        if (std::isfinite(c.in) && std::string_view(c.text).find('e') == std::string_view::npos) {
            EXPECT_EQ(double_text(c.in), c.text);
        }
    }
    EXPECT_EQ(double_text(1e16), "1e+16");
}

} // namespace

} // namespace writer_test
