// The reader's objects: repeated keys under the caller's policy (found in objects of any size,
// reported before a later error), the one-pass and the member-by-member reading agreeing, and
// large containers keeping every member in the order it was written.
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reader_objects_test {

namespace {

using quarn_json::DuplicateKeys;
using quarn_json::parse;
using quarn_json::ParseOptions;
using quarn_json::to_string;
using quarn_json::Value;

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

TEST(Reader, EscapedKeysAndValuesEachKeepTheirOwnText) {
    // Keys and values that both need decoding, one after another, in pretty and in packed text:
    // each reads as written, whatever the one before it decoded.
    for (const char* text : {
             "{\"k\\u00e9\":\"v\\n1\",\"\\\"q\":[\"a\\tb\",{\"x\\/\":\"\\u00e9\\u00e9\"}]}",
             "{\n  \"k\\u00e9\": \"v\\n1\",\n  \"\\\"q\": [\n    \"a\\tb\",\n    {\n      "
             "\"x\\/\": "
             "\"\\u00e9\\u00e9\"\n    }\n  ]\n}\n",
         }) {
        auto read = parse(text);
        ASSERT_OK(read);
        EXPECT_EQ(to_string(*read),
                  "{\"k\u00e9\":\"v\\n1\",\"\\\"q\":[\"a\\tb\",{\"x/\":\"\u00e9\u00e9\"}]}")
            << text;
    }
}

TEST(Reader, EveryIndentationReadsAlike) {
    // One document laid out with line breaks and indentations of every kind, the indentation
    // changing from line to line and from one container to the next at the same depth: each
    // layout reads as the packed text does (a line start taken from the lines before would read
    // a number from its second digit on, or without its sign).
    const std::string packed =
        R"({"n":[12345,-67891,23456,-78912],"a":[12345,{"b":[true,null]},"c"],"d":{"e":[],"f":{"g":-2.5}},"h":[[-3],[456,5678]]})";
    auto expected = parse(packed);
    ASSERT_OK(expected);
    const std::string want = to_string(*expected);
    struct Layout {
        const char* name;
        std::string (*indent)(int depth, int line);
        const char* newline;
    };
    const Layout layouts[] = {
        {"two spaces", [](int d, int) { return std::string(2 * d, ' '); }, "\n"},
        {"one space", [](int d, int) { return std::string(d, ' '); }, "\n"},
        {"seventeen", [](int d, int) { return std::string(17 * d, ' '); }, "\n"},
        {"tabs", [](int d, int) { return std::string(d, '\t'); }, "\n"},
        {"crlf", [](int d, int) { return std::string(4 * d, ' '); }, "\r\n"},
        {"changing", [](int d, int line) { return std::string(d + line % 3, ' '); }, "\n"},
        {"alternating",
         [](int d, int line) { return std::string(2 * d + 2 * (1 - line % 2), ' '); }, "\n"},
        {"blank lines",
         [](int d, int line) {
             return std::string(line % 2 ? "\n" : "") + std::string(2 * d, ' ');
         },
         "\n"},
    };
    for (const auto& layout : layouts) {
        std::string text;
        int depth = 0;
        int line = 0;
        bool in_string = false;
        auto brk = [&] { text += layout.newline + layout.indent(depth, ++line); };
        for (char c : packed) {
            if (c == '"') in_string = !in_string;
            if (in_string || c == '"') {
                text += c;
                continue;
            }
            if (c == '{' || c == '[') {
                text += c;
                ++depth;
                brk();
            } else if (c == '}' || c == ']') {
                --depth;
                brk();
                text += c;
            } else if (c == ',') {
                text += c;
                brk();
            } else if (c == ':') {
                text += ": ";
            } else {
                text += c;
            }
        }
        auto read = parse(text);
        ASSERT_OK(read) << layout.name << "\n" << text;
        EXPECT_EQ(to_string(*read), want) << layout.name << "\n" << text;
    }
    // Lines that stop short of the indentation of the line before, in texts that read to the end
    // otherwise: the reading must not start them where the line before started.
    const std::pair<const char*, const char*> shorter[] = {
        {"[\n    11111,\n  22222,\n  33333]", "[11111,22222,33333]"},
        {"{\n  \"n\": [\n      12345,\n    -67891,\n      23456,\n    -78912\n  ], \"z\": 1}",
         R"({"n":[12345,-67891,23456,-78912],"z":1})"},
        {"[[\n    1],\n  [\n  \"ab\"]]", R"([[1],["ab"]])"},
    };
    for (const auto& [text, expected_text] : shorter) {
        auto read = parse(text);
        ASSERT_OK(read) << text;
        EXPECT_EQ(to_string(*read), expected_text) << text;
    }
}

TEST(Reader, ARepeatedKeyAfterManyFinishedValuesKeepsThemAll) {
    // The one pass finds the repeat with hundreds of values (strings that own their text among
    // them) still waiting for their array; it gives them up, and the member-by-member reading
    // reports the repeat where it stands, or keeps every one of them.
    std::string text = "[";
    for (int i = 0; i < 300; ++i)
        text += "\"a string beyond the small buffer " + std::to_string(i) + "\",";
    text += R"({"x":1,"y":[2],"x":{"z":3}}])";
    auto refused = parse(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "duplicate field `x`");
    EXPECT_EQ(refused.error().column, text.rfind(R"("x":{)") + 3);
    auto last = parse(text, ParseOptions{DuplicateKeys::LastWins});
    ASSERT_OK(last);
    const auto& elements = last->get_array();
    ASSERT_EQ(elements.size(), 301u);
    EXPECT_EQ(elements[0].get_string(), "a string beyond the small buffer 0");
    EXPECT_EQ(elements[299].get_string(), "a string beyond the small buffer 299");
    EXPECT_EQ(to_string(elements[300]), R"({"x":{"z":3},"y":[2]})");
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

TEST(Reader, KeysAlikeAtBothEndsAreToldApart) {
    // Keys of one length whose first and last eight bytes are the same, differing only between
    // them: all kept, in objects of a few members and of many, and a real repeat among them
    // still found.
    auto key = [](int i) { return "abcdefgh-" + std::to_string(100 + i) + "-ijklmnop"; };
    for (int members : {2, 3, 18, 19, 40}) {
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i);
        auto read = parse(text + "}");
        ASSERT_OK(read);
        EXPECT_EQ(to_string(*read), text + "}");
        const std::string repeated = text + ",\"" + key(members / 2) + "\":0}";
        auto refused = parse(repeated);
        ASSERT_FALSE(refused) << repeated;
        EXPECT_EQ(refused.error().message, "duplicate field `" + key(members / 2) + "`");
    }
}

TEST(Reader, RecordsOfManyShapesEachReadAsWritten) {
    // An array of records of one kind, of a few kinds taken in turn, and of as many kinds as
    // records: every record keeps its own keys; and after all of them a record like the first
    // kind's but for its second key, which repeats the first, is refused where the repeat stands.
    auto record = [](int kind, int i) {
        std::string r = "{\"id\":" + std::to_string(i);
        for (int k = 0; k < 4 + kind % 9; ++k)
            r +=
                ",\"f" + std::to_string(kind) + "_" + std::to_string(k) + "\":" + std::to_string(k);
        return r + "}";
    };
    for (int kinds : {1, 3, 500}) {
        std::string text = "[";
        for (int i = 0; i < 500; ++i)
            text += (i ? "," : "") + record(i % kinds, i);
        auto read = parse(text + "]");
        ASSERT_OK(read);
        EXPECT_EQ(to_string(*read), text + "]");
        const std::string repeated = text + R"(,{"id":1,"id":0,"f0_1":1,"f0_2":2,"f0_3":3}])";
        auto refused = parse(repeated);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "duplicate field `id` at line 1 column " +
                                                 std::to_string(repeated.rfind(R"("id":0)") + 4));
        auto last = parse(repeated, ParseOptions{DuplicateKeys::LastWins});
        ASSERT_OK(last);
        EXPECT_EQ(to_string(last->get_array().back()), R"({"id":0,"f0_1":1,"f0_2":2,"f0_3":3})");
    }
}

TEST(Reader, DecodedKeysOfNestedObjectsKeepTheirText) {
    // Keys with escapes in an object that waits while the objects inside it decode keys of their
    // own: each key keeps its own text, in small objects and in large ones.
    for (int members : {1, 17, 30}) {
        std::string text = "{";
        std::string expected = "{";
        for (int i = 0; i < members; ++i) {
            const std::string n = std::to_string(i);
            const std::string comma = i ? "," : "";
            text += comma + R"("outer\u00e9)" + n + R"(":{"inner\t)" + n + R"(":[{"\"q)" + n +
                    "\":" + n + "}]}";
            expected += comma + "\"outer\u00e9" + n + R"(":{"inner\t)" + n + R"(":[{"\"q)" + n +
                        "\":" + n + "}]}";
        }
        auto read = parse(text + "}");
        ASSERT_OK(read);
        EXPECT_EQ(to_string(*read), expected + "}");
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

} // namespace

} // namespace reader_objects_test
