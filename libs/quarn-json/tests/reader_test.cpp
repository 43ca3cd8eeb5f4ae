// The reader's syntax: where reading stopped on an error, strings with their escapes and UTF-8,
// the depth limit over arrays and objects, the byte order mark refused, raw spans that are the
// exact text, an array resumed at an element by a second reader, and the round trip through the
// writer. Numbers and objects have files of their own beside this one.
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reader_test {

namespace {

using quarn_json::DuplicateKeys;
using quarn_json::parse;
using quarn_json::ParseOptions;
using quarn_json::to_string;
using quarn_json::Value;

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

// Whitespace is passed sixteen bytes at a look where that many are left, a byte at a time near
// the end of the text. Runs of every length to beyond two such looks, of each of the four
// whitespace characters and of all four mixed, at every place between tokens and at both ends of
// the text, read as the compact text does, in the one pass and member by member; a byte that is
// not whitespace (a control character, a vertical tab, a form feed) ends a run wherever it
// stands in it, and is refused there.
TEST(Reader, WhitespaceRunsOfAnyLengthEndAtTheFirstOtherByte) {
    const char* const tokens[] = {"{", "\"a\"", ":", "[", "1",     ",", "\"b\"", ",",
                                  "{", "}",     "]", ",", "\"c\"", ":", "null",  "}"};
    std::string compact;
    for (const char* t : tokens)
        compact += t;
    const auto expected = parse(compact);
    ASSERT_OK(expected);
    // Where reading stops at the byte at `offset`: just after it, as the reader reports a byte it
    // refuses.
    auto place = [](const std::string& text, std::size_t offset) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k <= offset; ++k) {
            if (text[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return " at line " + std::to_string(line) + " column " +
               std::to_string(offset + 1 - line_start);
    };
    for (const std::string kind : {" ", "\n", "\t", "\r", " \n\t\r\n  "}) {
        for (std::size_t length = 0; length <= 40; ++length) {
            std::string ws;
            for (std::size_t k = 0; k < length; ++k)
                ws += kind[k % kind.size()];
            std::string text = ws;
            for (const char* t : tokens)
                text += t + ws;
            const std::string what = "runs of " + std::to_string(length) + " of kind " +
                                     std::to_string(static_cast<int>(kind[0])) + ": " + text;
            auto one_pass = parse(text);
            ASSERT_TRUE(one_pass) << what << ": " << one_pass.error().display();
            EXPECT_EQ(*one_pass, *expected) << what;
            auto member_by_member =
                parse("[" + text + R"(,{"d":1,"d":2}])", ParseOptions{DuplicateKeys::LastWins});
            ASSERT_TRUE(member_by_member) << what;
            EXPECT_EQ(member_by_member->get_array()[0], *expected) << what;

            auto trailing = parse("1" + ws + "x");
            ASSERT_FALSE(trailing) << what;
            EXPECT_EQ(trailing.error().display(),
                      "trailing characters" + place("1" + ws + "x", 1 + length))
                << what;
            for (const char stray : {'\0', '\x01', '\x0b', '\x0c', '\x1f'}) {
                for (const std::size_t at : {std::size_t{0}, length / 2, length}) {
                    const std::string cut = "[1," + ws.substr(0, at) + stray + ws.substr(at) + "2]";
                    for (const std::string& bad : {cut, "[" + cut + R"(,{"d":1,"d":2}])"}) {
                        auto refused = parse(bad, ParseOptions{DuplicateKeys::LastWins});
                        ASSERT_FALSE(refused) << what;
                        const std::size_t offset = bad.find(stray, 1);
                        EXPECT_EQ(refused.error().display(), "expected value" + place(bad, offset))
                            << what << " (stray byte " << static_cast<int>(stray) << " at " << at
                            << ")";
                    }
                }
            }
        }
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
