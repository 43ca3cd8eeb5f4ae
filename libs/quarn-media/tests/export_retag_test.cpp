// Re-tagging an exported WAV: the info and ID3 chunks before the data are replaced and the rest
// is kept; anything else is left unchanged.
#include "export_tags_support.hpp"

#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace export_test {
namespace {

struct RiffChunk {
    std::string id;
    std::string body;
};

std::vector<RiffChunk> chunks_of(const std::string& s) {
    std::vector<RiffChunk> out;
    std::size_t at = 12;
    while (at + 8 <= s.size()) {
        std::uint32_t size = 0;
        for (int i = 3; i >= 0; --i)
            size =
                (size << 8) | static_cast<unsigned char>(s[at + 4 + static_cast<std::size_t>(i)]);
        out.push_back({s.substr(at, 4), s.substr(at + 8, size)});
        at += 8 + size + (size % 2);
    }
    return out;
}

TEST(Retag, ReplacesInfoAndId3BeforeDataAndKeepsTheRest) {
    using quarn_test::wav::Chunk;
    const std::string smpl(60, '\x05');
    const auto original = quarn_test::wav::riff({
        {"LIST", "INFOINAM\x02\0\0\0x\0"},
        {"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})},
        {"ID3 ", "ID3old"},
        {"smpl", smpl},
        {"LIST", "adtlnote"},
        {"id3 ", "ID3older"},
        {"data", std::string("\x01\x02\x03\x04\x05\x06", 6)},
        {"cue ", std::string("\x07", 1)}, // odd, padded
    });
    const auto tagged = retag::retag_wav(to_bytes(original), full_tags());
    const auto chunks = chunks_of(to_string(tagged));
    std::vector<std::string> ids;
    for (const auto& c : chunks)
        ids.push_back(c.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"fmt ", "smpl", "LIST", "LIST", "id3 ", "data", "cue "}));
    EXPECT_EQ(chunks[0].body, quarn_test::wav::fmt_payload({1, 1, 8000, 16}));
    EXPECT_EQ(chunks[1].body, smpl);
    EXPECT_EQ(chunks[2].body, "adtlnote");
    EXPECT_EQ(chunks[3].body, to_string(tags::riff_info(full_tags())));
    EXPECT_EQ(chunks[4].body, to_string(*tags::id3(full_tags())));
    EXPECT_EQ(chunks[5].body, std::string("\x01\x02\x03\x04\x05\x06", 6));
    EXPECT_EQ(chunks[6].body, "\x07");
    const std::string t = to_string(tagged);
    std::uint32_t riff = 0;
    for (int i = 3; i >= 0; --i)
        riff = (riff << 8) | static_cast<unsigned char>(t[4 + static_cast<std::size_t>(i)]);
    EXPECT_EQ(riff, t.size() - 8);

    // Without fields: the INFO list holds ISFT only and no id3 chunk is written.
    const auto plain = chunks_of(to_string(retag::retag_wav(to_bytes(original), {})));
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain[3].body, std::string("INFOISFT\x06\0\0\0Quarn\0", 18));
    EXPECT_EQ(plain[4].id, "data");
}

TEST(Retag, LeavesAnythingElseUnchanged) {
    const auto good = quarn_test::wav::wav16(1, 8000, std::vector<double>{0.1, 0.2});
    std::vector<std::string> inputs = {
        "",
        "RIFF",
        quarn_test::wav::riff({}), // no chunks
        std::string("RIFX\x04\0\0\0WAVEfmt ", 16),
        quarn_test::wav::riff(
            {{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})}}), // no data
        quarn_test::wav::riff({{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 16})},
                               {"data", "ab", true, 100}}), // runs past the end
    };
    for (int stray = 1; stray <= 7; ++stray)
        inputs.push_back(good + std::string(static_cast<std::size_t>(stray), 'x'));
    for (const auto& in : inputs) {
        EXPECT_EQ(to_string(retag::retag_wav(to_bytes(in), full_tags())), in) << hex(in);
    }
    // A last pad byte may be missing.
    const auto odd = quarn_test::wav::riff(
        {{"fmt ", quarn_test::wav::fmt_payload({1, 1, 8000, 8})}, {"data", "abc", false}});
    const auto chunks = chunks_of(to_string(retag::retag_wav(to_bytes(odd), {})));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].body, "abc");
}

} // namespace
} // namespace export_test
