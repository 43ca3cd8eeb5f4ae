// "stems:mix" over a real Core server and library with stem sets on disk: the mix compared sample
// by sample with the stems it was made of (gain, pan, mute, solo), the effective channels in the
// lineage, the refusals of the request, of the set and of its files, and no temporary or partial
// file left in the track's folder.
#include "quarn_core/wiring/stems_mix.hpp"

#include "media_support.hpp"

#include "quarn_stems/promote.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace stems_mix_test {

namespace {

using namespace quarn_wiring_test;
using quarn_json::Value;

struct Stem {
    std::string role; // "vocals" ...
    Channels audio;
    std::uint32_t rate = 48000;
};

const std::string kSourceSha(64, 'a');

class StemsMix : public MediaChannels {
protected:
    void SetUp() override {
        wire_all();
        track = add_tone(1, 48000, 2, "band");
    }

    // A verified stem set of the track, its files in the given order.
    void stem_set(const std::string& set_id, const std::vector<Stem>& stems) {
        const fs::path folder = root() / track / "stems" / set_id;
        fs::create_directories(folder);
        quarn_stems::promote::StemSetRecordV1 record;
        record.id = set_id;
        record.track_id = track;
        record.created_at = 1;
        record.source_sha256 = kSourceSha;
        for (const auto& stem : stems) {
            quarn_stems::promote::StemFileRecord file;
            file.role = *quarn_stems::promote::stem_role_from_str("stem." + stem.role);
            file.file = stem.role + ".wav";
            const auto wav = pcm16_wav(stem.audio, stem.rate);
            std::ofstream(folder / file.file, std::ios::binary)
                .write(reinterpret_cast<const char*>(wav.data()),
                       static_cast<std::streamsize>(wav.size()));
            record.files.push_back(file);
        }
        std::ofstream(folder / "set.v1.json")
            << quarn_json::to_string(quarn_stems::promote::stem_set_value(record));
    }

    Value mix(const std::string& set_id, const std::string& channels) {
        return call("stems:mix", R"([{"trackId":)" + jstr(track) + R"(,"setId":)" + jstr(set_id) +
                                     R"(,"channels":)" + channels + "}]");
    }

    std::optional<FloatWav> mixed(const Value& reply) {
        return read_float_wav(audio_of(std::string(reply.as_object().at("trackId").as_string())));
    }

    std::string track;
};

double pcm(double v) {
    return std::lround(std::clamp(v, -1.0, 1.0) * 32767) / 32768.0;
}

const Channels kVocals = tone(1, 48000, 2, 300, 0.2);
const Channels kDrums = tone(0.5, 48000, 2, 90, 0.3);
const Channels kBass = tone(1, 48000, 1, 55, 0.25);

TEST_F(StemsMix, TheMixIsTheSumOfTheStemsWithTheirSettings) {
    stem_set("set-1", {{"vocals", kVocals}, {"drums", kDrums}, {"bass", kBass}});
    const double down6 = std::pow(10.0, -6.0 / 20);
    const struct {
        std::string channels;
        double vocals, drums, bass_left, bass_right;
    } cases[] = {
        // Every stem at 0 dB, centred; a mono stem feeds both sides at its gain.
        {"[]", 1, 1, 1, 1},
        {R"([{"role":"stem.vocals","gainDb":-6}])", down6, 1, 1, 1},
        {R"([{"role":"stem.bass","pan":-1}])", 1, 1, std::sqrt(2.0), 0},
        {R"([{"role":"stem.drums","mute":true}])", 1, 0, 1, 1},
        // Solo wins over mute; the others are left out.
        {R"([{"role":"stem.drums","mute":true,"solo":true}])", 0, 1, 0, 0},
        // A role named twice counts once, the first time.
        {R"([{"role":"stem.vocals","mute":true},{"role":"stem.vocals"}])", 0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const Value reply = data_of(mix("set-1", c.channels));
        auto wav = mixed(reply);
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->channels, 2);
        EXPECT_EQ(wav->rate, 48000u);
        ASSERT_EQ(wav->frames(), 48000u); // the longest stem
        double peak = 0;
        for (std::size_t side = 0; side < 2; ++side) {
            const auto out = wav->channel(side);
            const double bass = side == 0 ? c.bass_left : c.bass_right;
            for (std::size_t j = 0; j < out.size(); ++j) {
                const double want = c.vocals * pcm(kVocals[side][j]) +
                                    (j < 24000 ? c.drums * pcm(kDrums[side][j]) : 0) +
                                    bass * pcm(kBass[0][j]);
                ASSERT_NEAR(out[j], want, 1e-5) << side << " " << j;
                peak = std::max(peak, std::fabs(double(out[j])));
            }
        }
        EXPECT_NEAR(reply.as_object().at("peakDb").to_number<double>(), 20 * std::log10(peak),
                    1e-4);
    }
    EXPECT_EQ(hidden_files(root() / track), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(StemsMix, TheNewTrackRecordsTheEffectiveChannels) {
    stem_set("set-1", {{"vocals", kVocals}, {"drums", kDrums}});
    const Value reply = data_of(mix("set-1", R"([{"role":"stem.drums","gainDb":-3,"pan":0.5}])"));
    const std::string id(reply.as_object().at("trackId").as_string());
    EXPECT_EQ(reply.as_object().at("path").as_string(), audio_of(id).string());
    const auto record = stored(id);
    EXPECT_EQ(record.at("name").as_string(), "band (stem mix)");
    EXPECT_EQ(record.at("preset").as_string(), "stem-mix");
    EXPECT_EQ(record.at("prompt").as_string(), "band");
    EXPECT_EQ(quarn_json::to_string(record.at("lineage")),
              R"({"parentId":)" + jstr(track) + R"(,"operation":"stem-mix","sourceSha256":)" +
                  jstr(kSourceSha) +
                  R"(,"request":{"setId":"set-1","channels":[)"
                  R"({"role":"stem.vocals","gainDb":0,"pan":0,"mute":false,"solo":false},)"
                  R"({"role":"stem.drums","gainDb":-3,"pan":0.5,"mute":false,"solo":false}]}})");
}

TEST_F(StemsMix, EveryStemMutedIsASilentMixWithoutAPeak) {
    stem_set("set-1", {{"vocals", kVocals}, {"drums", kDrums}});
    const Value reply = data_of(
        mix("set-1", R"([{"role":"stem.vocals","mute":true},{"role":"stem.drums","mute":true}])"));
    EXPECT_TRUE(reply.as_object().at("peakDb").is_null()) << quarn_json::to_string(reply);
    auto wav = mixed(reply);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->frames(), 48000u);
    EXPECT_TRUE(
        std::all_of(wav->samples.begin(), wav->samples.end(), [](float s) { return s == 0; }));
}

TEST_F(StemsMix, RefusalsNameTheirCause) {
    stem_set("set-1", {{"vocals", kVocals}, {"drums", kDrums}});
    stem_set("rates", {{"vocals", kVocals}, {"drums", tone(0.5, 44100), 44100}});
    const std::size_t before = track_count();
    const std::string bad = "invalid stem mix request";
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"[]", bad},
        {R"([{"trackId":)" + jstr(track) + R"(,"setId":"set-1","channels":[{"gainDb":1}]}])", bad},
        {R"([{"trackId":)" + jstr(track) + R"(,"setId":"set-1","channels":[{"role":"vocals"}]}])",
         bad},
        {R"([{"trackId":)" + jstr(track) +
             R"(,"setId":"set-1","channels":[{"role":"stem.vocals","gainDb":"1"}]}])",
         bad},
        {R"([{"trackId":)" + jstr(track) +
             R"(,"setId":"set-1","channels":[{"role":"stem.vocals","mute":null}]}])",
         bad},
        {R"([{"trackId":"nope","setId":"set-1","channels":[]}])", "unknown track"},
        {R"([{"trackId":)" + jstr(track) + R"(,"setId":"set-2","channels":[]}])",
         "unknown stem set"},
        {R"([{"trackId":)" + jstr(track) +
             R"(,"setId":"set-1","channels":[{"role":"stem.piano"}]}])",
         "stem set has no Piano stem"},
        {R"([{"trackId":)" + jstr(track) +
             R"(,"setId":"set-1","channels":[{"role":"stem.vocals","gainDb":12.5}]}])",
         "stem gain must be -60..12 dB"},
        {R"([{"trackId":)" + jstr(track) +
             R"(,"setId":"set-1","channels":[{"role":"stem.drums","pan":1.01}]}])",
         "stem pan must be -1..1"},
        {R"([{"trackId":)" + jstr(track) + R"(,"setId":"rates","channels":[]}])",
         "stems differ in sample rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(error_of(call("stems:mix", c.args)), c.error);
    }
    EXPECT_EQ(track_count(), before);
    // The bounds themselves are accepted, and so is the array form.
    data_of(mix("set-1", R"([{"role":"stem.vocals","gainDb":12,"pan":1},)"
                         R"({"role":"stem.drums","gainDb":-60,"pan":-1}])"));
    data_of(call("stems:mix", "[[" + jstr(track) + R"(,"set-1",[]]])"));
    EXPECT_EQ(hidden_files(root() / track), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(StemsMix, AStemFileThatIsALinkOrGoneIsRefused) {
    stem_set("set-1", {{"vocals", kVocals}, {"drums", kDrums}});
    const fs::path drums = root() / track / "stems" / "set-1" / "drums.wav";
    const fs::path elsewhere = dir / "drums.wav";
    fs::rename(drums, elsewhere);
    EXPECT_EQ(error_of(mix("set-1", "[]")), "No such file or directory");
    fs::create_symlink(elsewhere, drums);
    EXPECT_EQ(error_of(mix("set-1", "[]")), "stem file is missing or too large");
    EXPECT_EQ(hidden_files(root() / track), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

} // namespace

} // namespace stems_mix_test
