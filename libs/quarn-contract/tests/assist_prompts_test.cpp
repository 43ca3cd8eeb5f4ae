#include "quarn_contract/assist_prompts.hpp"

#include <gtest/gtest.h>

namespace assist_prompts_test {

namespace {

using namespace quarn_contract::assist_prompts;
using quarn_contract::text_assist::LyricsRequest;
using quarn_contract::text_assist::SongIdeasRequest;
using quarn_json::to_text;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

constexpr std::string_view kLyricsSystemStart = "You write song lyrics for a music generator.";

TEST(AssistMessages, SongIdeas) {
    auto with_seed = assist_messages(SongIdeasRequest{"m", "dusty boom bap"});
    EXPECT_EQ(to_text(with_seed[1]),
              R"({"role":"user","content":"Starting point: dusty boom bap"})");
    EXPECT_EQ(with_seed[0].role, ChatRole::System);
    EXPECT_EQ(
        with_seed[0].content,
        "You suggest a style prompt for a music generator. Reply with exactly one line of 6 to "
        "14 comma-separated lowercase descriptors: genre, subgenre, key instruments, tempo in "
        "bpm, mood, vocal type or instrumental, production character. No sentences, no "
        "explanation, no quotes, no numbering.");
    auto without = assist_messages(SongIdeasRequest{"m", ""});
    EXPECT_EQ(without[1].content, "Suggest something fresh and specific.");
}

TEST(AssistMessages, Lyrics) {
    struct Case {
        LyricsRequest request;
        const char* user;
        const char* language;
    } cases[] = {
        {{"m", "rain", "", "", "standard"},
         "Topic: rain\nSections, in order: [verse], [chorus], [verse], [chorus], [bridge], "
         "[chorus]",
         "English"},
        {{"m", "rain", "wistful", "French", "short"},
         "Topic: rain\nMood: wistful\nSections, in order: [verse], [chorus], [verse], [chorus]",
         "French"},
        {{"m", "rain", "", "German", "full"},
         "Topic: rain\nSections, in order: [intro], [verse], [pre-chorus], [chorus], [verse], "
         "[pre-chorus], [chorus], [bridge], [chorus], [outro]",
         "German"},
        {{"m", "rain", "", "", "epic"},
         "Topic: rain\nSections, in order: [verse], [chorus], [verse], [chorus], [bridge], "
         "[chorus]",
         "English"},
    };
    for (const auto& c : cases) {
        auto m = assist_messages(c.request);
        EXPECT_EQ(m[1].role, ChatRole::User);
        EXPECT_EQ(m[1].content, c.user);
        EXPECT_EQ(m[0].content,
                  "You write song lyrics for a music generator. Reply with the lyrics only: no "
                  "title, no commentary, no markdown, no code fences. Start every section with its "
                  "tag alone on a line, using only these tags: [intro], [verse], [pre-chorus], "
                  "[chorus], [bridge], [outro]. Keep lines short, rhythmic and singable, four to "
                  "eight lines per section. Write the lyrics in " +
                      std::string(c.language) + ".");
        EXPECT_TRUE(m[0].content.starts_with(kLyricsSystemStart));
    }
}

TEST(CleanField, CollapsesRemovesInvisiblesTrimsAndCuts) {
    struct Case {
        const char* text;
        std::size_t limit;
        const char* cleaned;
    } cases[] = {
        {"  Hello\u200B   world  ", 8, "Hello wo"},
        {"abcdefg\U0001F600", 8, "abcdefg"}, // the emoji would straddle the limit
        {"abcdef\U0001F600", 8, "abcdef\U0001F600"},
        {"\tlo\x01"
         "fi\r\n\u00A0tape\u202E",
         40, "lofi tape"},
        {"a\u200Bb", 40, "ab"},
        {"\u200B \u200B", 40, ""},
        {"caf\u00E9", 4, "caf\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_field(c.text, c.limit), c.cleaned) << c.text;
}

struct OutputCase {
    bool lyrics;
    std::string text;
    std::string cleaned;
    bool truncated;
};

TEST(CleanOutput, ShapesAnswers) {
    const OutputCase cases[] = {
        // reasoning blocks, any ASCII case; the kept text keeps its case
        {false, "<THINK>plan it\n</Think>\nLo-Fi, Tape", "Lo-Fi, Tape", false},
        {false, "<think>never closed, lofi, tape", "", false},
        {true, "a<think>x</think>b<tHiNk>y</THINK>c", "abc", false},
        {true, "before<think>x", "before", false},
        {false, "lofi</think>, tape", "lofi</think>, tape", false},
        {false, "<thin>k, <think", "<thin>k, <think", false},
        // fences become empty lines, then go with the trimming
        {true, "```\n[verse]\nline one\n```", "[verse]\nline one", false},
        {true, "```lyrics\r\n[verse]\r\nline one  \r\n  ```\r\n", "[verse]\nline one", false},
        {true, "[verse]\n```\n[chorus]", "[verse]\n\n[chorus]", false},
        {true, "a\u2028```x\nb", "a\nb", false},
        // at most one empty line between blocks, line ends trimmed, CR and tabs normalised
        {true, "[verse]\nla\n\n\n\n\n[chorus]\nna", "[verse]\nla\n\n[chorus]\nna", false},
        {true, "la \t\r\rna\rda", "la\n\nna\nda", false},
        {true, "\u200Bla\u2066\x7F\u0085", "la", false},
        // style prompts: one line, no quoting around it
        {false, "\"lofi, tape\"", "lofi, tape", false},
        {false, "`'\"lofi, \"tape\"\"'` ", "lofi, \"tape", false},
        {false, "lofi,\n  tape,\n\n  85 bpm", "lofi, tape, 85 bpm", false},
        {false, "\" \"", "", false},
    };
    for (const auto& c : cases) {
        const CleanedOutput out = clean_output(c.lyrics, c.text);
        EXPECT_EQ(out.text, c.cleaned) << c.text;
        EXPECT_EQ(out.truncated, c.truncated) << c.text;
    }
}

TEST(CleanOutput, CutsToTheLimit) {
    const std::string commas = repeat("abcdefghi, ", 41); // 450 units once trimmed
    const std::string lines = repeat("la la la la\n", 400);
    const OutputCase cases[] = {
        // back to the last comma, which keeps more than half
        {false, commas, repeat("abcdefghi, ", 36).substr(0, 394), true},
        // a comma too early to keep more than half: a plain cut
        {false, "ab," + std::string(447, 'c'), "ab," + std::string(397, 'c'), true},
        // exactly half is not more than half
        {false, std::string(200, 'a') + "," + std::string(249, 'b'),
         std::string(200, 'a') + "," + std::string(199, 'b'), true},
        {false, std::string(201, 'a') + "," + std::string(248, 'b'), std::string(201, 'a'), true},
        // a separator at the very start does not count
        {false, "," + std::string(449, 'c'), "," + std::string(399, 'c'), true},
        {false, std::string(450, 'a'), std::string(400, 'a'), true},
        {false, std::string(399, 'a') + "\U0001F600b", std::string(399, 'a'), true},
        {false, std::string(400, 'a'), std::string(400, 'a'), false},
        // lyrics go back to the last line break
        {true, lines, repeat("la la la la\n", 333).substr(0, 3995), true},
        {true, std::string(4000, 'x'), std::string(4000, 'x'), false},
        // trailing whitespace left by a cut is trimmed
        {false, std::string(399, 'a') + "  bcd", std::string(399, 'a'), true},
    };
    for (const auto& c : cases) {
        const CleanedOutput out = clean_output(c.lyrics, c.text);
        EXPECT_EQ(out.text, c.cleaned) << c.text.substr(0, 40);
        EXPECT_EQ(out.truncated, c.truncated) << c.text.substr(0, 40);
    }
}

TEST(CleanOutput, MegabyteAnswers) {
    // an unclosed reasoning block of several megabytes, then a huge fence and line separators:
    // the work is one pass, and what is left is correct
    std::string big = "keep<think>" + std::string(4 << 20, '<');
    EXPECT_EQ(clean_output(true, big).text, "keep");
    std::string fence = "```" + std::string(4 << 20, 'x') + "\nlast";
    EXPECT_EQ(clean_output(true, fence).text, "last");
    std::string separators = repeat("\u2028", 1 << 20) + "ok";
    EXPECT_EQ(clean_output(false, separators).text, "ok");
}

TEST(LyricsStructure, OnlyTheThreeNames) {
    const std::pair<const char*, bool> cases[] = {
        {"full", true},   {"standard", true}, {"short", true}, {"Full", false},
        {"full ", false}, {"", false},        {"long", false},
    };
    for (const auto& [text, ok] : cases)
        EXPECT_EQ(is_lyrics_structure(text), ok) << text;
}

} // namespace

} // namespace assist_prompts_test
