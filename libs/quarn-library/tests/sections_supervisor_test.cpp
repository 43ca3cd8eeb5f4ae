// The section analysis document "mir.v2.json" (what the reader takes and what it passes over)
// and the supervisor over a real audio file on disk with analysers that succeed, fail or change
// the audio while they run.
#include "quarn_library/sections/supervisor.hpp"

#include "support.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/hash.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace quarn_library::sections::supervisor;
using quarn_library::analysis::sidecar::AnalysisSourceIdentity;
using quarn_library::testing::TempDir;

const std::string kId = "01hf7yat00aaaaaaaaaaaaaaaa";

AnalysisV1 analysis(std::string id = kId, std::string segments = "null", double duration = 20) {
    auto text = R"({"id":")" + id + R"(","schema":2,"source":"audio.wav","duration":)" +
                quarn_json::to_string(quarn_json::Value(duration)) +
                R"(,"sampleRate":48000,"analyzedAt":"2026-01-01T00:00:00Z",)"
                R"("tool":{"quarn-analysis":"0.0.1"},)"
                R"("tempo":{"bpm":96,"confidence":0.8,"stable":true,"agreement":1,)"
                R"("tickScatterMs":2,"meter":4,"beats":[],"downbeats":[]},)"
                R"("key":{"key":"A","scale":"minor","camelot":"8A","strength":0.6,"hue":10},)"
                R"("segments":)" +
                segments + "}";
    auto parsed = quarn_analysis::schema::from_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : AnalysisV1{};
}

std::string segments(std::initializer_list<std::pair<double, double>> spans) {
    std::string out = "[";
    for (const auto& [start, end] : spans) {
        if (out.size() > 1) out += ",";
        out += R"({"start":)" + quarn_json::to_string(quarn_json::Value(start)) + R"(,"end":)" +
               quarn_json::to_string(quarn_json::Value(end)) +
               R"(,"bar":0,"bars":1,"label":"A","confidence":1,"cluster":0,"energy":0,)"
               R"("brightness":0,"percussiveRatio":0})";
    }
    return out + "]";
}

const AnalysisSourceIdentity kIdentity{std::string(64, 'a'), 1000, 1700000000000.5};
const ExpectedIdentity kExpected{kId, 1000, 1700000000000.5};

std::string encoded(const AnalysisV1& a, const AnalysisSourceIdentity& identity = kIdentity) {
    auto text = encode_sections_sidecar(a, identity, kMaxDocumentBytes);
    EXPECT_TRUE(text && *text);
    return text && *text ? **text : std::string();
}

TEST(SectionsDocument, ReadsBackWhatItWrote) {
    const std::string text = encoded(analysis());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.rfind(R"({"kind":"quarn-mir-sidecar-v1","identity":{"sha256":")", 0), 0u);
    auto read = decode_sections_sidecar(text, kExpected, kMaxDocumentBytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, analysis());
    // Longer than the limit: not written, and not read.
    auto small = encode_sections_sidecar(analysis(), kIdentity, 100);
    ASSERT_TRUE(small);
    EXPECT_FALSE(*small);
    EXPECT_FALSE(decode_sections_sidecar(text, kExpected, text.size() - 1));
}

TEST(SectionsDocument, WhatTheReaderPassesOver) {
    const std::string good = encoded(analysis());
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    AnalysisSourceIdentity upper = kIdentity;
    upper.sha256[5] = 'A';
    AnalysisSourceIdentity bigger = kIdentity;
    bigger.size = 1001;
    AnalysisSourceIdentity later = kIdentity;
    later.mtime_ms += 1;
    const std::string refused[] = {
        replaced("quarn-mir-sidecar-v1", "quarn-mir-sidecar-v2"),
        replaced(R"("schema":2)", R"("schema":1)"),
        encoded(analysis(), upper),
        encoded(analysis(), bigger),
        encoded(analysis(), later),
        encoded(analysis("01hf7yat00bbbbbbbbbbbbbbbb")),
        "not json",
        good + "x",
    };
    for (const auto& text : refused)
        EXPECT_FALSE(decode_sections_sidecar(text, kExpected, kMaxDocumentBytes)) << text;
}

TEST(SectionsDocument, AnalysisCheckOfSections) {
    const struct {
        std::string segments;
        bool passes;
    } cases[] = {
        {segments({{10.0, 12.0}, {9.999, 15.0}}), true}, // back by 1 ms
        {segments({{10.0, 12.0}, {9.9, 15.0}}), false},  // back by 100 ms
        {segments({{0.0, 20.001}}), true},               // ends 1 ms past the duration
        {segments({{0.0, 20.002}}), false},              // 2 ms past
        {segments({{5.0, 4.0}}), false},                 // starts after its end
        {segments({{0.0, 8.0}, {4.0, 12.0}}), true},     // overlapping is fine
    };
    for (const auto& c : cases)
        EXPECT_EQ(analysis_check(analysis(kId, c.segments), kId), c.passes) << c.segments;
    EXPECT_FALSE(analysis_check(analysis(kId, "null", -1), kId));
    EXPECT_FALSE(analysis_check(analysis(), "01hf7yat00bbbbbbbbbbbbbbbb"));
}

class SectionsSupervisor : public ::testing::Test {
protected:
    SectionsSupervisor() {
        fs::create_directories(dir.path() / kId);
        quarn_library::testing::write_file(audio(), quarn_library::testing::wav_bytes(4800));
        record.id = kId;
        record.file_path = audio().string();
    }
    fs::path audio() const { return dir.path() / kId / "audio.wav"; }
    fs::path document() const { return dir.path() / kId / "mir.v2.json"; }

    SectionsResult ensure(const std::shared_ptr<TrackSections>& s) {
        return quarn_library::testing::run_awaitable(s->ensure(record));
    }

    TempDir dir;
    quarn_library::store::TrackRecord record;
};

TEST_F(SectionsSupervisor, StoresTheAnalysisAndAnswersItFromTheDocument) {
    std::atomic<int> calls{0};
    auto s = TrackSections::create(
        [&](const fs::path& path, const std::string& id) -> std::expected<AnalysisV1, std::string> {
            ++calls;
            EXPECT_EQ(path, audio());
            return analysis(id);
        });
    auto first = ensure(s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, analysis());
    const std::string stored = quarn_library::testing::read_file(document());
    const auto doc = quarn_json::parse(stored);
    ASSERT_TRUE(doc);
    const auto& identity = doc->as_object().at("identity").as_object();
    EXPECT_EQ(std::string(identity.at("sha256").as_string()),
              quarn_storage::hash::sha256_hex(quarn_library::testing::read_file(audio())));
    EXPECT_EQ(identity.at("size").to_number<double>(), static_cast<double>(fs::file_size(audio())));
    EXPECT_FALSE(fs::exists(document().string() + ".tmp"));

    EXPECT_EQ(ensure(s), first);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(s->jobs_started(), 2u);

    // A changed audio file makes the document stale: the analysis runs again.
    quarn_library::testing::write_file(audio(), quarn_library::testing::wav_bytes(9600));
    EXPECT_TRUE(ensure(s));
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(SectionsSupervisor, FailuresLeaveTheEarlierDocumentInPlace) {
    auto good = TrackSections::create(
        [](const fs::path&, const std::string& id) -> std::expected<AnalysisV1, std::string> {
            return analysis(id);
        });
    ASSERT_TRUE(ensure(good));
    const std::string before = quarn_library::testing::read_file(document());
    // Make the document stale so that the next supervisor computes.
    quarn_library::testing::write_file(audio(), quarn_library::testing::wav_bytes(9600));

    const struct {
        std::function<std::expected<AnalysisV1, std::string>(const fs::path&, const std::string&)>
            analyzer;
        SectionsError error;
    } cases[] = {
        {[](const fs::path&, const std::string&) -> std::expected<AnalysisV1, std::string> {
             return std::unexpected("unsupported_format");
         },
         {"unsupported_format", "track format does not support section analysis"}},
        {[](const fs::path&, const std::string&) -> std::expected<AnalysisV1, std::string> {
             return std::unexpected("something_else");
         },
         {"something_else", "track sections unavailable"}},
        // An analysis of another track fails the check.
        {[](const fs::path&, const std::string&) -> std::expected<AnalysisV1, std::string> {
             return analysis("01hf7yat00bbbbbbbbbbbbbbbb");
         },
         {"invalid_analyzer_result", "track sections unavailable"}},
        // The audio changes while the analyser runs.
        {[this](const fs::path&, const std::string& id) -> std::expected<AnalysisV1, std::string> {
             quarn_library::testing::write_file(audio(), quarn_library::testing::wav_bytes(100));
             return analysis(id);
         },
         {"source_changed", "track audio changed during section analysis"}},
    };
    for (const auto& c : cases) {
        auto s = TrackSections::create(c.analyzer);
        auto result = ensure(s);
        ASSERT_FALSE(result) << c.error.code;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(quarn_library::testing::read_file(document()), before) << c.error.code;
        EXPECT_FALSE(fs::exists(document().string() + ".tmp"));
    }

    // A document that would exceed the limit is not written.
    auto tiny = TrackSections::create(
        [](const fs::path&, const std::string& id) -> std::expected<AnalysisV1, std::string> {
            return analysis(id);
        },
        Options{100, std::chrono::seconds(120)});
    auto too_large = ensure(tiny);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(),
              (SectionsError{"sections_too_large", "track is too large for section analysis"}));
    EXPECT_EQ(quarn_library::testing::read_file(document()), before);
}

} // namespace
