// The cached waveform analysis document: written from a real analysis of real WAV files, read
// back only while it still describes the audio, and refused for every inconsistency.
#include "import_audio_support.hpp"
#include "support.hpp"

#include "quarn_library/analysis/sidecar.hpp"

#include "quarn_media/analysis.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace analysis_sidecar_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace quarn_library::analysis::sidecar;
using quarn_contract::media::AudioAnalysis;

// A tone of `frames` frames made by sox, analysed by the media library.
struct Analysed {
    std::string wav;
    AudioAnalysis analysis;
    AnalysisSourceIdentity identity;
    ExpectedSource expected;
};

std::optional<Analysed> analysed(const fs::path& dir, std::string frames, std::string channels,
                                 std::string volume = "0.5", std::string bits = "16") {
    const fs::path path = dir / ("t" + frames + "_" + channels + "_" + bits + ".wav");
    // "32f": 32-bit float samples.
    const bool floating = bits == "32f";
    if (!audio::run_tool({"sox", "-r", "8000", "-n", "-c", channels, "-b", floating ? "32" : bits,
                          "-e", floating ? "floating-point" : "signed-integer", path.string(),
                          "synth", frames + "s", "sine", "300", "vol", volume}))
        return std::nullopt;
    Analysed a;
    a.wav = read_file(path);
    auto result = quarn_media::analysis::analyze_wav(std::as_bytes(std::span(a.wav)), 4096);
    EXPECT_TRUE(result);
    if (!result) return std::nullopt;
    a.analysis = *result;
    a.identity = {std::string(64, 'a'), static_cast<double>(a.wav.size()), 1700000000123.456};
    a.expected = {json::from_serialize(a.analysis.source), a.identity.size, a.identity.mtime_ms};
    return a;
}

// The stored document with one change made to its value.
std::string edited(const std::string& text, const std::function<void(json::JsonMap&)>& edit) {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    edit(value->get_object());
    return json::stringify(*value) + "\n";
}

json::JsonMap& obj(json::JsonMap& doc, std::string_view key) {
    return doc[key].get_object();
}

TEST(AnalysisSidecar, RoundTripOfARealAnalysis) {
    QUARN_NEED_TOOLS("sox");
    quarn_test::TempDir dir;
    for (const auto& [frames, channels] : std::vector<std::pair<std::string, std::string>>{
             {"12000", "2"}, {"3000", "1"}, {"3000", "2"}, {"100000", "1"}}) {
        SCOPED_TRACE(frames + " frames, " + channels + " channels");
        auto a = analysed(dir.path(), frames, channels);
        ASSERT_TRUE(a);
        auto text = encode_analysis_sidecar(a->analysis, a->identity);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->back(), '\n');
        EXPECT_EQ(text->find(' '), std::string::npos);
        EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
        EXPECT_TRUE(text->starts_with(
            R"({"schema":1,"analyzer":"quarn-waveform-v1","identity":{"sha256":")"));
        auto back = decode_analysis_sidecar(*text, a->expected);
        ASSERT_TRUE(back);
        const std::size_t buckets = std::min<std::size_t>(std::stoul(frames), 4096);
        EXPECT_EQ(back->peaks.min.size(), buckets);
        EXPECT_EQ(back->source, a->analysis.source);
        EXPECT_EQ(back->audible, a->analysis.audible);
        EXPECT_EQ(back->peak_amplitude, a->analysis.peak_amplitude);
        EXPECT_EQ(back->clipped_samples, a->analysis.clipped_samples);
        for (std::size_t i = 0; i < buckets; ++i) {
            ASSERT_EQ(back->peaks.min[i],
                      static_cast<double>(static_cast<float>(a->analysis.peaks.min[i])));
            ASSERT_EQ(back->peaks.max[i],
                      static_cast<double>(static_cast<float>(a->analysis.peaks.max[i])));
        }
        if (buckets == 4096) {
            auto doc = json::parse(*text);
            const auto* data = json::get(*json::get(*doc, "envelope"), "data");
            EXPECT_EQ(data->get_string().size(), 43692u);
        }
        // Without recorded facts the match is skipped; an indented copy still reads.
        EXPECT_TRUE(
            decode_analysis_sidecar(*text, {std::nullopt, a->expected.size, a->expected.mtime_ms}));
        EXPECT_TRUE(decode_analysis_sidecar(json::stringify(*json::parse(*text), 2), a->expected));
    }
}

TEST(AnalysisSidecar, StaleOrDamagedDocumentsReadAsNoAnalysis) {
    QUARN_NEED_TOOLS("sox");
    quarn_test::TempDir dir;
    auto a = analysed(dir.path(), "12000", "2");
    ASSERT_TRUE(a);
    const std::string text = *encode_analysis_sidecar(a->analysis, a->identity);
    ASSERT_TRUE(decode_analysis_sidecar(text, a->expected));

    struct Case {
        const char* name;
        std::function<void(json::JsonMap&)> edit;
    } cases[] = {
        {"schema as text", [](auto& d) { d["schema"] = "1"; }},
        {"other analyzer", [](auto& d) { d["analyzer"] = "quarn-waveform-v2"; }},
        {"upper-case digest", [](auto& d) { obj(d, "identity")["sha256"] = std::string(64, 'A'); }},
        {"short digest", [](auto& d) { obj(d, "identity")["sha256"] = std::string(63, 'a'); }},
        {"long digest", [](auto& d) { obj(d, "identity")["sha256"] = std::string(65, 'a'); }},
        {"other size", [](auto& d) { obj(d, "identity")["size"] = 1.0; }},
        {"mtime off below a millisecond",
         [](auto& d) { obj(d, "identity")["mtimeMs"] = 1700000000123.457; }},
        {"other data offset", [](auto& d) { obj(d, "source")["dataOffset"] = 46; }},
        {"no identity", [](auto& d) { d.erase("identity"); }},
        {"negative peak", [](auto& d) { d["peakAmplitude"] = -0.5; }},
        {"rms above peak", [](auto& d) { d["rmsAmplitude"] = 0.9; }},
        {"clipped without a peak above 1", [](auto& d) { d["clippedSamples"] = 1; }},
        {"other peak", [](auto& d) { d["peakAmplitude"] = 0.4; }},
        {"envelope of other buckets", [](auto& d) { obj(d, "envelope")["buckets"] = 4095; }},
        {"padding missing",
         [](auto& d) {
             auto& data = obj(d, "envelope")["data"].get_string();
             data.pop_back();
         }},
        {"other encoding", [](auto& d) { obj(d, "envelope")["encoding"] = "f32be"; }},
        {"silent with bounds", [](auto& d) { obj(d, "audible")["classification"] = "silent"; }},
        {"indeterminate not spanning",
         [](auto& d) {
             auto& a = obj(d, "audible");
             a["classification"] = "indeterminate";
             a.erase("detectedStartFrame");
             a.erase("detectedEndFrameExclusive");
             a["startFrame"] = 8;
             a["leadingSilenceSec"] = 8.0 / 8000;
             a["audibleDurationSec"] = (12000.0 - 8) / 8000;
         }},
        {"other window", [](auto& d) { obj(d, "audible")["windowFrames"] = 81; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode_analysis_sidecar(edited(text, c.edit), a->expected));
    }
    // An indeterminate classification over the whole file is consistent.
    EXPECT_TRUE(decode_analysis_sidecar(edited(text,
                                               [](auto& d) {
                                                   auto& a = obj(d, "audible");
                                                   a["classification"] = "indeterminate";
                                                   a.erase("detectedStartFrame");
                                                   a.erase("detectedEndFrameExclusive");
                                               }),
                                        a->expected));
    // Members in another order and members the reader does not know are fine.
    const std::string reordered = edited(text, [](json::JsonMap& d) {
        json::JsonMap copy;
        copy.emplace("extra", true);
        for (auto it = d.end(); it != d.begin();) {
            --it;
            copy.emplace(it->key(), it->value());
        }
        d = std::move(copy);
    });
    EXPECT_TRUE(decode_analysis_sidecar(reordered, a->expected));
    // Same size and time, other bytes: the digest is only checked for its form.
    EXPECT_TRUE(decode_analysis_sidecar(
        edited(text, [](auto& d) { obj(d, "identity")["sha256"] = std::string(64, 'f'); }),
        a->expected));
    EXPECT_FALSE(decode_analysis_sidecar("not json", a->expected));
    EXPECT_FALSE(decode_analysis_sidecar("[]", a->expected));
}

TEST(AnalysisSidecar, SilentAndClippedAudio) {
    QUARN_NEED_TOOLS("sox");
    quarn_test::TempDir dir;
    auto silent = analysed(dir.path(), "4000", "1", "0");
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->analysis.audible.classification,
              quarn_contract::media::AudibleClassification::Silent);
    auto text = encode_analysis_sidecar(silent->analysis, silent->identity);
    ASSERT_TRUE(text);
    EXPECT_TRUE(decode_analysis_sidecar(*text, silent->expected));

    // Float audio above full scale (made here: sox clips): clipped samples are counted and the
    // envelope stops at 1.
    namespace wav_file = quarn_test::wav;
    const std::string wav = wav_file::file(
        {wav_file::kFloat, 1, 8000, 32}, wav_file::frames<float>(4000, 1, [](auto i, auto) {
            return static_cast<float>(1.25 * std::sin(static_cast<double>(i) * 0.2));
        }));
    auto analysis = quarn_media::analysis::analyze_wav(std::as_bytes(std::span(wav)), 4096);
    ASSERT_TRUE(analysis);
    ASSERT_GT(analysis->peak_amplitude, 1.0);
    ASSERT_GT(analysis->clipped_samples, 0u);
    const AnalysisSourceIdentity identity{std::string(64, '0'), double(wav.size()), 5.0};
    const ExpectedSource expected{json::from_serialize(analysis->source), identity.size, 5.0};
    auto loud_text = encode_analysis_sidecar(*analysis, identity);
    ASSERT_TRUE(loud_text);
    auto back = decode_analysis_sidecar(*loud_text, expected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*std::max_element(back->peaks.max.begin(), back->peaks.max.end()), 1.0);
    EXPECT_FALSE(decode_analysis_sidecar(
        edited(*loud_text, [](auto& d) { d["clippedSamples"] = 0; }), expected));
}

TEST(AnalysisSidecar, Base64IsStrict) {
    const std::string raw = "\x01\x02\x03\x04\x05";
    EXPECT_EQ(base64_encode(std::as_bytes(std::span(raw))), "AQIDBAU=");
    EXPECT_EQ(base64_decode("AQIDBAU="), raw);
    EXPECT_EQ(base64_decode(""), "");
    for (const char* bad : {"AQIDBAU", "AQIDBAV=", "AQ==AQ==", "AQI=DBAU", "A===", "AQ-_",
                            "AQ=="
                            "="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
    EXPECT_EQ(base64_decode("AQ=="), "\x01");
}

TEST(AnalysisSidecar, ModificationTimeKeepsSubMilliseconds) {
    struct stat st {};
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 123456789;
    EXPECT_EQ(mtime_ms(st), 1700000000.0 * 1000 + 123.456789);
    st.st_mtim.tv_sec = -5;
    EXPECT_EQ(mtime_ms(st), 0.0);
}

} // namespace

} // namespace analysis_sidecar_test
