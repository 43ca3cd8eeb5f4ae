// "media:stretch" over a real Core server and library: the rendered length for the tempo
// percentages, the rate and channel count kept or made stereo, the measured key and tempo in
// the reply, the refusals before anything is read, the lineage, and no temporary left behind.
#include "quarn_core/wiring/media_stretch.hpp"

#include "media_support.hpp"

#include <gtest/gtest.h>

namespace media_stretch_test {

namespace {

using namespace quarn_wiring_test;
using quarn_json::Value;

class MediaStretch : public MediaChannels {
protected:
    void SetUp() override { wire_all(); }

    Value stretch(const std::string& id, int semitones, int tempo, std::string extra = "") {
        return call("media:stretch", R"([{"trackId":)" + jstr(id) + R"(,"semitones":)" +
                                         std::to_string(semitones) + R"(,"tempoPct":)" +
                                         std::to_string(tempo) + extra + "}]");
    }
};

TEST_F(MediaStretch, TheTempoSetsTheLengthAndTheRateIsKept) {
    const std::string source = add_tone(10, 44100, 2, "groove");
    const struct {
        int semitones;
        int tempo;
        std::size_t frames;
    } cases[] = {{0, 100, 441000}, {2, 130, 339231}, {-3, 70, 630000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tempo);
        const Value reply = data_of(stretch(source, c.semitones, c.tempo));
        const auto& r = reply.as_object();
        const std::string id(r.at("trackId").as_string());
        EXPECT_EQ(r.at("path").as_string(), audio_of(id).string());
        EXPECT_EQ(r.at("semitones").to_number<int>(), c.semitones);
        EXPECT_EQ(r.at("tempoPct").to_number<int>(), c.tempo);
        EXPECT_TRUE(r.at("bpm").is_number());
        // The key as the analysis names it: pitch class, a blank, the mode.
        const std::string key(r.at("key").as_string());
        const auto blank = key.find(' ');
        ASSERT_NE(blank, std::string::npos) << key;
        EXPECT_TRUE(key.substr(blank + 1) == "major" || key.substr(blank + 1) == "minor") << key;

        auto wav = read_float_wav(audio_of(id));
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->format, 3);
        EXPECT_EQ(wav->channels, 2);
        EXPECT_EQ(wav->rate, 44100u);
        EXPECT_EQ(wav->frames(), c.frames);

        const auto record = stored(id);
        EXPECT_EQ(record.at("name").as_string(), "groove (key-tempo)");
        EXPECT_EQ(record.at("preset").as_string(), "key-tempo");
        EXPECT_EQ(quarn_json::to_string(record.at("lineage")),
                  R"({"parentId":)" + jstr(source) + R"(,"operation":"key-tempo","sourceSha256":)" +
                      jstr(sha256sum(audio_of(source))) + R"(,"request":{"semitones":)" +
                      std::to_string(c.semitones) + R"(,"tempoPct":)" + std::to_string(c.tempo) +
                      R"(,"keepFormant":true}})");
    }
    EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(MediaStretch, AMonoSourceAt48kHzBecomesStereoAt48kHz) {
    const std::string source = add(pcm16_wav(tone(3, 48000, 1), 48000), "voice", "lofi");
    const Value reply = data_of(stretch(source, 1, 100, R"(,"keepFormant":false)"));
    const std::string id(reply.as_object().at("trackId").as_string());
    auto wav = read_float_wav(audio_of(id));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_EQ(wav->frames(), 144000u);
    const auto record = stored(id);
    EXPECT_EQ(record.at("preset").as_string(), "lofi");
    EXPECT_EQ(quarn_json::to_string(record.at("lineage").as_object().at("request")),
              R"({"semitones":1,"tempoPct":100,"keepFormant":false})");
}

TEST_F(MediaStretch, RefusalsNameTheirCause) {
    const std::string source = add_tone(1, 44100);
    const std::size_t before = track_count();
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"[]", "invalid key-tempo request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"semitones":1.5,"tempoPct":100}])",
         "invalid key-tempo request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"semitones":0,"tempoPct":-1}])",
         "invalid key-tempo request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"semitones":0,"tempoPct":100,"keepFormant":null}])",
         "invalid key-tempo request"},
        {R"([{"trackId":)" + jstr(source) + R"(,"semitones":7,"tempoPct":100}])",
         "invalid_params: semitones 7 outside -6..=6"},
        {R"([{"trackId":)" + jstr(source) + R"(,"semitones":0,"tempoPct":69}])",
         "invalid_params: tempo 69 % outside 70..=130"},
        // The parameters are checked before the track is looked up.
        {R"([{"trackId":"nope","semitones":-7,"tempoPct":100}])",
         "invalid_params: semitones -7 outside -6..=6"},
        {R"([{"trackId":"nope","semitones":0,"tempoPct":100}])", "unknown track"},
        {R"([{"trackId":"01hzzzzzzzzzzzzzzzzzzzzzzz","semitones":0,"tempoPct":100}])",
         "unknown track"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(error_of(call("media:stretch", c.args)), c.error);
    }
    EXPECT_EQ(track_count(), before);
    // The array form: trackId, semitones, tempoPct and an optional keepFormant.
    data_of(call("media:stretch", "[[" + jstr(source) + ",0,100]]"));
    EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(MediaStretch, ASourceTooShortForTheStretcherFailsAsARenderFailure) {
    const std::string source = add(pcm16_wav(tone(0.001, 44100, 2), 44100));
    const std::string error = error_of(stretch(source, 0, 70));
    EXPECT_TRUE(error.starts_with("render_failed: ")) << error;
    EXPECT_EQ(hidden_files(root() / source), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

} // namespace

} // namespace media_stretch_test
