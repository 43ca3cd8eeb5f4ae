// The text reader's scans on each vector unit: a string's plain run and a run of whitespace end
// at the same byte on every unit as they do byte by byte, for runs of every length to beyond two
// of the widest looks, ended by each kind of byte or by the end of the text, read from every place
// in them; whole texts read alike on every unit (values, errors and their places) and as the
// member-by-member reading reads them; a short key's fingerprint is the same from the look that
// found its end as from its bytes; and the units taken keep to the cap.
#include "../src/key_print.hpp"
#include "../src/plain_run.hpp"
#include "../src/whitespace.hpp"

#include "quarn_json/input.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/vector_cap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace reader_widths_test {

namespace {

namespace lanes = quarn_json::detail::lanes;
using quarn_json::parse, quarn_json::ParseOptions, quarn_json::DuplicateKeys;
using quarn_test::vector_cap::allowed, quarn_test::vector_cap::cpu_flag;
using quarn_test::vector_cap::Level;

bool avx512_bytes_allowed() {
    return allowed(Level::Avx512) && cpu_flag("avx512bw");
}

std::size_t run_end_bytewise(std::string_view text, std::size_t pos) {
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
    }
    return text.size();
}

std::size_t whitespace_end_bytewise(std::string_view text, std::size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
        ++pos;
    return pos;
}

// Texts of a run of `length` bytes of `fill` (cycled) ended by each of `ends` (nothing: the end of
// the text), with and without more text after the end.
std::vector<std::string> runs(std::string_view fill, std::size_t length,
                              const std::vector<std::string>& ends) {
    std::vector<std::string> texts;
    std::string run;
    for (std::size_t k = 0; k < length; ++k)
        run += fill[k % fill.size()];
    for (const std::string& end : ends) {
        texts.push_back(run + end);
        if (!end.empty()) texts.push_back(run + end + std::string(70, 'x') + "\"");
    }
    return texts;
}

// Plain string bytes: the space and DEL at the edges of the stops, and everything between.
const std::string kPlain = " !#$%&'()*+,-./0123456789:;<=>?@ABCXYZ[]^_`abcxyz{|}~\x7f";
const std::vector<std::string> kStringEnds = {
    "", "\"", "\\", std::string(1, '\0'), "\x1f", "\x80", "\xc3\xa9", "\xff",
};
const std::string kWhitespace = " \n\t\r  \n";
const std::vector<std::string> kWhitespaceEnds = {
    "", "x", std::string(1, '\0'), "\x0b", "\x0c", "\x80", "\"",
};

template <class Lanes> void expect_scans_end_as_bytewise(const char* unit) {
    for (std::size_t length = 0; length <= 150; ++length) {
        for (const std::string& text : runs(kPlain, length, kStringEnds)) {
            for (std::size_t pos = 0; pos <= text.size(); ++pos) {
                ASSERT_EQ(quarn_json::detail::reader_run_end(Lanes{}, text, pos),
                          run_end_bytewise(text, pos))
                    << unit << ": a plain run of " << length << " from " << pos << " in "
                    << text.size() << " bytes";
            }
        }
        for (const std::string& text : runs(kWhitespace, length, kWhitespaceEnds)) {
            for (std::size_t pos = 0; pos <= text.size(); ++pos) {
                ASSERT_EQ(
                    quarn_json::detail::whitespace_end(Lanes{}, text.data(), pos, text.size()),
                    whitespace_end_bytewise(text, pos))
                    << unit << ": whitespace of " << length << " from " << pos << " in "
                    << text.size() << " bytes";
            }
        }
    }
}

TEST(ReaderWidths, ScansEndWhereTheyEndByteByByte) {
    expect_scans_end_as_bytewise<lanes::Sse2>("sse2");
#if defined(__x86_64__)
    if (cpu_flag("avx2")) expect_scans_end_as_bytewise<lanes::Avx2>("avx2");
    if (cpu_flag("avx512f") && cpu_flag("avx512bw"))
        expect_scans_end_as_bytewise<lanes::Avx512>("avx512");
#endif
}

#if defined(__SSE2__)
TEST(ReaderWidths, AShortKeysFingerprintIsTheSameFromItsLook) {
    // A key's repeat may be read the other way (one near the end of the text, or written with an
    // escape): both ways must give it the same fingerprint, whatever bytes follow it in the look.
    std::mt19937 rng(7);
    for (unsigned size = 0; size < 16; ++size) {
        for (int round = 0; round < 200; ++round) {
            unsigned char bytes[16];
            for (unsigned char& b : bytes)
                b = static_cast<unsigned char>(rng());
            const __m128i look = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
            ASSERT_EQ(
                quarn_json::detail::short_key_fingerprint(look, size),
                quarn_json::detail::key_fingerprint(reinterpret_cast<const char*>(bytes), size))
                << size << " bytes";
        }
    }
    // Repeats read once from a look and once byte by byte.
    const std::string padding(20, ' ');
    for (const std::string& text :
         {"{\"abc\":1," + padding + "\"abc\":2}",
          "{\"abc\":1," + padding + "\"a\\u0062c\":2" + padding + "}",
          "{\"fifteen bytes!!\":1," + padding + "\"fifteen bytes!!\":2}"}) {
        auto refused = parse(text);
        ASSERT_FALSE(refused) << text;
        EXPECT_TRUE(refused.error().message.starts_with("duplicate field `")) << text;
    }
}
#endif

// What reading the text gives: the value written compactly, or the error with its place.
std::string outcome(const std::string& text, DuplicateKeys duplicates = DuplicateKeys::Refuse) {
    auto read = parse(text, ParseOptions{duplicates});
    return read ? "value " + quarn_json::to_string(*read) : "error " + read.error().display();
}

// Documents whose strings, keys and whitespace end at every place around the looks of each unit,
// laid out as the documents of the program are (indented by one space and by two), and broken at
// places that each scan meets.
std::vector<std::string> documents() {
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 140; length += 1) {
        std::string s;
        for (std::size_t k = 0; k < length; ++k)
            s += kPlain[k % kPlain.size()] == '\x7f' ? 'q' : kPlain[k % kPlain.size()];
        const std::string indent(length % 70, ' ');
        texts.push_back("\"" + s + "\"");
        texts.push_back("[\"" + s + "\",\n" + indent + "\"" + s + "\\n\xc3\xa9\"]");
        texts.push_back("{\n \"" + s + "\": {\n  \"k\": \"" + s +
                        "\",\n  \"n\": [1, -2.5, null]\n" + indent + "},\n \"t\u00e9\": \"" + s +
                        "\u2014\\\"x\\\"\"\n}");
        texts.push_back("[1," + indent + "\n" + indent + "2" + indent + "]" + indent);
        // broken: a control character, a byte that is not UTF-8, a string or text cut short
        texts.push_back("[\"" + s + "\x01\"]");
        texts.push_back("{\"" + s + "\xff\":1}");
        texts.push_back("[\"" + s);
        texts.push_back("[1," + indent + "\x0b" + indent + "2]");
        texts.push_back("{\"a\":1," + indent + "\"" + s + "\":2," + indent + "\"a\":3}");
    }
    return texts;
}

TEST(ReaderWidths, EveryUnitReadsTextsAlike) {
    const std::vector<std::string> texts = documents();
    ASSERT_TRUE(quarn_json::detail::use_scan_width(16));
    std::vector<std::string> sse2;
    for (const std::string& text : texts)
        sse2.push_back(outcome(text));
    // A value reads as the member-by-member reading (which a repeated key after it sends it to)
    // reads it; an error is that reading's already.
    std::size_t values = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (!sse2[k].starts_with("value ")) continue;
        ++values;
        auto read =
            parse("[" + texts[k] + R"(,{"d":1,"d":2}])", ParseOptions{DuplicateKeys::LastWins});
        ASSERT_TRUE(read) << texts[k];
        EXPECT_EQ("value " + quarn_json::to_string(read->get_array()[0]), sse2[k]) << texts[k];
    }
    EXPECT_EQ(values, 4 * 141u); // the four well-formed documents of each length
    for (const std::size_t width : {32, 64}) {
        if (!quarn_json::detail::use_scan_width(width)) continue;
        for (std::size_t k = 0; k < texts.size(); ++k)
            EXPECT_EQ(outcome(texts[k]), sse2[k]) << width << " bytes a look: " << texts[k];
    }
    ASSERT_TRUE(quarn_json::detail::use_scan_width(0));
}

TEST(VectorWidth, ReaderScansTakeNoUnitAboveTheCap) {
    EXPECT_TRUE(quarn_json::detail::use_scan_width(16));
    EXPECT_EQ(quarn_json::detail::use_scan_width(32), allowed(Level::Avx2));
    EXPECT_EQ(quarn_json::detail::use_scan_width(64), avx512_bytes_allowed());
    EXPECT_FALSE(quarn_json::detail::use_scan_width(8));
    EXPECT_FALSE(quarn_json::detail::use_scan_width(128));
    EXPECT_TRUE(quarn_json::detail::use_scan_width(0));
    // The widest allowed reads a text (whichever it is).
    auto read = parse(R"({"k":["a string longer than thirty-two bytes, and more",1]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("k").at(0).get_string(), "a string longer than thirty-two bytes, and more");
}

} // namespace

} // namespace reader_widths_test
