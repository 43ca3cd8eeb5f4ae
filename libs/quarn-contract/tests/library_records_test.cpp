#include "quarn_contract/library.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace library_records_test {

namespace {

using namespace quarn_contract::library;
using quarn_json::Object;
using quarn_json::parse;
using quarn_json::to_string;
using quarn_json::to_text;

Value json(const char* text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

LibraryTrack live_track() {
    LibraryTrack t;
    t.id = "01hz0000000000000000000000";
    t.name = "Take 1";
    t.prompt = "";
    t.created_at = 1700000000000;
    t.rating = -1;
    t.format = "wav";
    return t;
}

TEST(LibraryRecords, LiveTrackWithoutOptionalData) {
    EXPECT_EQ(to_text(live_track()),
              R"({"id":"01hz0000000000000000000000","name":"Take 1","prompt":"",)"
              R"("createdAt":1700000000000,"rating":-1,"format":"wav","tags":[]})");
}

TEST(LibraryRecords, FullRowKeepsTableOrderAndRendererNumbers) {
    LibraryTrack t = live_track();
    t.tags = {"b", "a"};
    t.folder_id = "f1";
    t.requested_duration_sec = 30.0;
    t.duration_sec = 29.75;
    quarn_contract::media::WavFacts audio;
    audio.container_bytes = 52;
    audio.format_tag = 1;
    audio.codec_tag = 1;
    audio.sample_rate_hz = 48000;
    audio.channels = 1;
    audio.bits_per_sample = 16;
    audio.block_align_bytes = 2;
    audio.byte_rate_bytes_per_sec = 96000;
    audio.data_offset = 44;
    audio.data_bytes = 4;
    audio.frames = 2;
    audio.duration_sec = quarn_json::Finite::make(2.0 / 48000).value();
    t.audio = audio;
    t.preset = "turbo";
    t.seed = 42;
    t.lyrics = "la";
    t.generation_job_id = "job";
    t.config = quarn_contract::engine::GenerateConfig{};
    t.config->bpm = 120.0;
    t.detected = quarn_contract::processors::DetectedTrackFacts{121.0, std::nullopt, std::nullopt};
    t.true_peak_dbtp = -1.5;
    t.loudness_lufs = std::numeric_limits<double>::infinity();
    t.gain_db = 0.0;
    t.trashed_at = 1700000001000;
    LibraryTrackLineage l;
    l.parent_id = "p";
    l.operation = "repaint";
    l.region = LibraryLineageRegion{10.0, 20.5};
    l.strength = 1.0;
    l.source_sha256 = "ab";
    l.request = json(R"({"startSec":10.0})");
    t.lineage = l;
    EXPECT_EQ(
        to_text(t),
        R"({"id":"01hz0000000000000000000000","name":"Take 1","prompt":"",)"
        R"("createdAt":1700000000000,"rating":-1,"format":"wav","tags":["b","a"],)"
        R"("folderId":"f1","requestedDurationSec":30,"durationSec":29.75,)"
        R"("audio":{"containerBytes":52,"formatTag":1,"codecTag":1,"codec":"pcm","sampleRateHz":48000,)"
        R"("channels":1,"bitsPerSample":16,"blockAlignBytes":2,"byteRateBytesPerSec":96000,)"
        R"("dataOffset":44,"dataBytes":4,"frames":2,"durationSec":0.000041666666666666665},)"
        R"("preset":"turbo","seed":42,"lyrics":"la","generationJobId":"job","config":{"bpm":120},)"
        R"("detected":{"bpm":121},"truePeakDbtp":-1.5,"loudnessLufs":null,"gainDb":0,)"
        R"("trashedAt":1700000001000,"lineage":{"parentId":"p","operation":"repaint",)"
        R"("region":{"startSec":10,"endSec":20.5},"strength":1,"sourceSha256":"ab",)"
        R"("request":{"startSec":10.0}}})");
}

TEST(LibraryRecords, ParentRemovedOnlyWhenTrue) {
    LibraryTrackLineage l;
    l.parent_id = "p";
    l.operation = "cover";
    l.source_sha256 = "ab";
    EXPECT_EQ(to_text(l), R"({"parentId":"p","operation":"cover","sourceSha256":"ab"})");
    l.parent_removed = true;
    EXPECT_EQ(to_text(l),
              R"({"parentId":"p","operation":"cover","sourceSha256":"ab","parentRemoved":true})");
}

TEST(LibraryRecords, FoldersPromptsAndSnapshots) {
    EXPECT_EQ(to_text(LibraryFolder{"f", std::nullopt, "Top", 5, 1.0}),
              R"({"id":"f","name":"Top","createdAt":5,"sortOrder":1})");
    EXPECT_EQ(to_text(LibraryFolder{"g", "f", "Sub", 6, 0.5}),
              R"({"id":"g","parentId":"f","name":"Sub","createdAt":6,"sortOrder":0.5})");
    EXPECT_EQ(to_text(LibraryPrompt{"p", "lofi", 7, 3, true}),
              R"({"id":"p","text":"lofi","lastUsedAt":7,"useCount":3,"starred":true})");
    EXPECT_EQ(to_text(LibraryOrganizerSnapshot{}), R"({"tracks":[],"folders":[]})");
    LibraryOrganizerSnapshot s{{live_track()}, {LibraryFolder{"f", std::nullopt, "Top", 5, 2}}};
    EXPECT_EQ(to_string(quarn_json::to_value(s).at("folders")),
              R"([{"id":"f","name":"Top","createdAt":5,"sortOrder":2}])");
    EXPECT_EQ(quarn_json::to_value(s).at("tracks").as_array().size(), 1u);
}

// Shaped like the generation settings: every field optional, unknown members kept, plus one
// cross-field rule and one rule on kept members so that every branch of the salvage is reached.
struct Settings {
    std::optional<std::string> negative_prompt;
    std::optional<double> bpm;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<std::uint32_t> lm_seed;
    Object extra;

    static constexpr std::string_view json_name = "Settings";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    static constexpr auto json_fields() {
        return quarn_json::Fields{field("negativePrompt", &Settings::negative_prompt),
                                  field("bpm", &Settings::bpm), field("low", &Settings::low),
                                  field("high", &Settings::high),
                                  field("lmSeed", &Settings::lm_seed)};
    }
    static std::optional<std::string> json_check(const Settings& s) {
        if (s.low && s.high && *s.low > *s.high) return "low above high";
        if (s.extra.contains("locked")) return "locked settings";
        return std::nullopt;
    }
};

TEST(SalvageConfig, NonObjectsGiveNothing) {
    for (const char* text : {"null", "true", "3", R"("bpm")", "[]", R"([{"bpm":1}])"}) {
        EXPECT_FALSE(salvage_config<Settings>(json(text))) << text;
    }
}

TEST(SalvageConfig, CleanSettingsReadAsUsual) {
    const Value stored = json(R"({"zeta":1.0,"bpm":120,"lmSeed":7,"negativePrompt":"noise"})");
    auto s = salvage_config<Settings>(stored);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->dropped.empty());
    EXPECT_EQ(to_text(s->config), to_text(*quarn_json::from_value<Settings>(stored)));
    EXPECT_EQ(to_text(s->config), R"({"negativePrompt":"noise","bpm":120,"lmSeed":7,"zeta":1})");
}

TEST(SalvageConfig, UnreadableNamedMembersAreDroppedAndReported) {
    // "bpm" holds text and "lmSeed" is out of range: they are left out, so the renderer never
    // receives a named key with the wrong type, and reported for the log
    auto s = salvage_config<Settings>(json(
        R"({"legacy":{"a":[1]},"bpm":"fast","negativePrompt":"hiss","lmSeed":-1,"mode":"x"})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dropped, (std::vector<std::string>{"bpm", "lmSeed"}));
    EXPECT_FALSE(s->config.bpm);
    EXPECT_FALSE(s->config.lm_seed);
    EXPECT_EQ(to_text(s->config), R"({"negativePrompt":"hiss","legacy":{"a":[1]},"mode":"x"})");
}

TEST(SalvageConfig, UnreadableUnnamedMembersJoinExtraAfterTheOthers) {
    auto s = salvage_config<Settings>(json(R"({"locked":true,"bpm":90,"other":2})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->dropped.empty());
    EXPECT_EQ(to_text(s->config), R"({"bpm":90,"other":2,"locked":true})");
}

TEST(SalvageConfig, ReadableMembersThatStillFailTogetherGiveNothing) {
    // each member reads alone, but not together
    EXPECT_FALSE(salvage_config<Settings>(json(R"({"low":5,"high":1,"bpm":"x"})")));
}

// The generation settings themselves: what the track library salvages for a row.
TEST(SalvageConfig, GenerationSettingsNonObjectsGiveNothing) {
    for (const char* text : {"null", "false", "120", R"("bpm")", "[]", R"([{"bpm":1}])"})
        EXPECT_FALSE(salvage_config(json(text))) << text;
}

TEST(SalvageConfig, CleanGenerationSettingsReadAsUsual) {
    const Value stored = json(
        R"({"bpm":120.0,"solver":"sde","lmSeed":7.0,"advanced":{"b":1,"a":true},"client":{"n":2.0}})");
    auto s = salvage_config(stored);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->dropped.empty());
    EXPECT_EQ(s->config, *quarn_json::from_value<quarn_contract::engine::GenerateConfig>(stored));
    EXPECT_EQ(
        to_text(s->config),
        R"({"bpm":120,"solver":"sde","lmSeed":7,"advanced":{"a":true,"b":1},"client":{"n":2}})");
}

TEST(SalvageConfig, OneBadGenerationSettingCostsOnlyThatSetting) {
    // a known key with a value of the wrong type: the other settings show, the bad one is dropped
    auto s = salvage_config(json(R"({"bpm":"fast","steps":8,"zeta":1})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dropped, (std::vector<std::string>{"bpm"}));
    EXPECT_EQ(s->config.steps, 8.0);
    EXPECT_FALSE(s->config.bpm);
    EXPECT_EQ(to_text(s->config), R"({"steps":8,"zeta":1})");

    // every kind of refusal the settings reader has: a tag, a seed, an advanced value, a type
    auto many = salvage_config(json(
        R"({"solver":"Euler","keyscale":"C major","lmSeed":-1,"advanced":{"x":null},"rewritePrompt":1})"));
    ASSERT_TRUE(many);
    EXPECT_EQ(many->dropped,
              (std::vector<std::string>{"solver", "lmSeed", "advanced", "rewritePrompt"}));
    EXPECT_EQ(to_text(many->config), R"({"keyscale":"C major"})");
}

TEST(LibraryRecords, RowCarriesTheSalvagedSettings) {
    LibraryTrack t = live_track();
    t.config = salvage_config(json(R"({"bpm":"fast","keyscale":"A minor"})"))->config;
    EXPECT_TRUE(to_text(t).ends_with(R"("tags":[],"config":{"keyscale":"A minor"}})"));
}

// The row's members are the other modules' records: a reader of the row refuses a wrong shape
// with those records' own texts.
TEST(LibraryRecords, EmbeddedRecordsReadByTheirOwnRules) {
    const std::string row =
        R"({"id":"t","name":"n","prompt":"","createdAt":1,"rating":0,"format":"wav","tags":[])";
    const auto error_of = [&](const char* member) {
        auto r = quarn_json::from_text<LibraryTrack>(row + "," + member + "}");
        return r ? std::string() : r.error().message;
    };
    EXPECT_EQ(error_of(R"("audio":{"frames":2})"), "missing field `containerBytes`");
    EXPECT_EQ(error_of(R"("audio":{"codec":"mp3"})"),
              "unknown variant `mp3`, expected `pcm` or `ieee-float`");
    EXPECT_EQ(error_of(R"("detected":{"bpm":"fast"})"),
              "invalid type: string \"fast\", expected f64");
    EXPECT_EQ(error_of(R"("detected":{"keyMode":"dorian"})"),
              "unknown variant `dorian`, expected `major` or `minor`");
    EXPECT_EQ(error_of(R"("config":[])"), "invalid type: sequence, expected struct GenerateConfig");
    EXPECT_EQ(error_of(R"("config":{"solver":"Euler"})"),
              "unknown variant `Euler`, expected one of `euler`, `sde`, `dpm3m`, `stork4`");
    auto full = quarn_json::from_text<LibraryTrack>(
        row + R"(,"config":{"bpm":90,"x":1},"detected":{"bpm":90.5,"keyPitchClass":"C"}})");
    ASSERT_OK(full);
    EXPECT_EQ(full->config->extra.at("x"), 1);
    EXPECT_EQ(full->detected->bpm, 90.5);
}

} // namespace

} // namespace library_records_test
