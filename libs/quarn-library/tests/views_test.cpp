#include "quarn_library/views.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace views_test {

namespace {

using namespace quarn_library;
using json::Json;
using namespace std::string_literals;

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

store::TrackRecord record(std::string_view text) {
    auto r = json::decode<store::TrackRecord>(parsed(text));
    EXPECT_OK(r);
    return *r;
}

std::string row_text(const store::TrackRecord& r) {
    return quarn_json::to_text(views::to_renderer_track(r));
}

constexpr const char* kWav =
    R"({"containerBytes":76,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":48000,)"
    R"("channels":2,"bitsPerSample":16,"blockAlignBytes":4,"byteRateBytesPerSec":192000,)"
    R"("dataOffset":44,"dataBytes":32,"frames":8,"durationSec":0.5})";

TEST(RendererTrackRow, MinimalRecord) {
    auto r = record(R"({"id":"i","createdAt":1234.9,"updatedAt":2,"name":"n","prompt":"p",)"
                    R"("filePath":"/secret/path","format":"wav","rating":3.7,"tags":["a","b"],)"
                    R"("enginePluginId":"e","coverPath":"c","other":5})");
    EXPECT_EQ(
        row_text(r),
        R"({"id":"i","name":"n","prompt":"p","createdAt":1234,"rating":3,"format":"wav","tags":["a","b"]})");
}

TEST(RendererTrackRow, NumberRules) {
    struct Case {
        double stored;
        std::int8_t rating;
    } ratings[] = {{3.7, 3}, {-200, -128}, {500, 127}, {-3.7, -3}, {0, 0}};
    auto r = record(
        R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})");
    for (const auto& c : ratings) {
        r.rating = quarn_json::Finite::or_zero(c.stored);
        EXPECT_EQ(views::to_renderer_track(r).rating, c.rating) << c.stored;
    }
    EXPECT_EQ(views::integer(std::nan("")), 0);
    EXPECT_EQ(views::integer(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(views::integer(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(views::integer(-2.9), -2);
    EXPECT_EQ(views::count(-1), 0u);
    EXPECT_EQ(views::count(std::nan("")), 0u);
    EXPECT_EQ(views::count(2.9), 2u);
    EXPECT_EQ(views::count(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST(RendererTrackRow, FreeFormPartsReadOrDropped) {
    auto r =
        record(std::string(R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p",)") +
               R"("filePath":"f","format":"wav","rating":0,"tags":[],"audio":)" + kWav +
               R"(,"config":{"bpm":120,"keyscale":"C major","future":"x"},"seed":7.9,)"
               R"("truePeakDbtp":-1.5,"loudnessLufs":"3","gainDb":0,"trashedAt":99.5})");
    const auto row = views::to_renderer_track(r);
    ASSERT_TRUE(row.audio);
    EXPECT_EQ(json::stringify(quarn_json::to_value(*row.audio)), kWav);
    ASSERT_TRUE(row.config);
    EXPECT_EQ(json::stringify(quarn_json::to_value(*row.config)),
              R"({"bpm":120,"keyscale":"C major","future":"x"})");
    EXPECT_EQ(row.seed, 7);
    EXPECT_EQ(row.true_peak_dbtp, -1.5);
    EXPECT_FALSE(row.loudness_lufs);
    EXPECT_EQ(row.gain_db, 0.0);
    EXPECT_EQ(row.trashed_at, 99);

    // Audio facts that do not read, and settings that are not an object, are left out.
    r.audio = parsed(R"({"containerBytes":76})");
    r.config = parsed("[1]");
    const auto dropped = views::to_renderer_track(r);
    EXPECT_FALSE(dropped.audio);
    EXPECT_FALSE(dropped.config);
}

TEST(RendererTrackRow, FirstLoudnessMemberDecides) {
    auto r = record(
        R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})");
    r.extra.emplace("gainDb", "3");
    EXPECT_FALSE(views::to_renderer_track(r).gain_db);
    r.extra.clear();
    r.extra.emplace("gainDb", std::nan(""));
    EXPECT_FALSE(views::to_renderer_track(r).gain_db);
}

TEST(RendererTrackRow, LineageRow) {
    lineage::TrackLineage l{
        "p", "extend", lineage::LineageRegion{1, 2}, 0.5, "s", parsed(R"({"a":1})"), false};
    EXPECT_EQ(
        quarn_json::to_text(views::to_renderer_lineage(l)),
        R"({"parentId":"p","operation":"extend","region":{"startSec":1,"endSec":2},"strength":0.5,"sourceSha256":"s"})");
    l.parent_removed = true;
    l.region.reset();
    l.strength.reset();
    EXPECT_EQ(quarn_json::to_text(views::to_renderer_lineage(l)),
              R"({"parentId":"p","operation":"extend","sourceSha256":"s","parentRemoved":true})");
}

TEST(RendererRows, FolderAndPrompt) {
    folders::FolderRecord f{"f", "Drums", 10.7, 3, std::string()};
    EXPECT_EQ(quarn_json::to_text(views::to_renderer_folder(f)),
              R"({"id":"f","name":"Drums","createdAt":10,"sortOrder":3})");
    f.parent_id = "g";
    EXPECT_EQ(quarn_json::to_text(views::to_renderer_folder(f)),
              R"({"id":"f","parentId":"g","name":"Drums","createdAt":10,"sortOrder":3})");
    prompts::PromptRecord p{"p", "text", 1, 20.5, -1, true};
    EXPECT_EQ(quarn_json::to_text(views::to_renderer_prompt(p)),
              R"({"id":"p","text":"text","lastUsedAt":20,"useCount":0,"starred":true})");
}

// Names a document kept from before the rule are read as they are and shown without the controls
// that would hide or reverse what follows them; the prompt is no name and stays.
TEST(RendererRows, StoredNamesAreShownWithoutHiddenControls) {
    auto r =
        record(R"({"id":"i","createdAt":1,"updatedAt":2,"name":"\u202esong\u0000\u001b[2J\nx",)"
               R"("prompt":"\u202ep","filePath":"f","format":"wav","rating":0,"tags":[]})");
    EXPECT_EQ(r.name, "\u202Esong\0\x1B[2J\nx"s);
    EXPECT_EQ(row_text(r),
              "{\"id\":\"i\",\"name\":\"song[2J x\",\"prompt\":\"\u202Ep\",\"createdAt\":1,"
              "\"rating\":0,\"format\":\"wav\",\"tags\":[]}");
    folders::FolderRecord f{"f", "\u2066Drums\u2069", 10, 3, std::string()};
    EXPECT_EQ(quarn_json::to_text(views::to_renderer_folder(f)),
              R"({"id":"f","name":"Drums","createdAt":10,"sortOrder":3})");
}

TEST(RendererTrackRow, DetectedFacts) {
    auto row = views::to_renderer_track(record(
        R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})"));
    EXPECT_FALSE(views::with_detected_facts(row, std::nullopt).detected);
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 120;
    auto with = views::with_detected_facts(row, facts);
    ASSERT_TRUE(with.detected);
    EXPECT_EQ(json::stringify(quarn_json::to_value(*with.detected)), R"({"bpm":120})");
}

} // namespace

} // namespace views_test
