// "media:join" over a real Core server and library: the seam, crossfade and length of the joined
// track read back from its WAV (the samples compared with the sources by hand), B resampled to
// A's rate, mono with stereo, the twenty-minute bound, the refusals in their order, the lineage,
// and no temporary left in A's folder.
#include "quarn_core/wiring/media_join.hpp"

#include "media_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace media_join_test {

namespace {

using namespace quarn_wiring_test;
using quarn_json::Value;

class MediaJoin : public MediaChannels {
protected:
    void SetUp() override { wire_all(); }

    std::string sha(const std::string& id) { return sha256sum(audio_of(id)); }

    Value join(const std::string& a, const std::string& b, double cut, double len, double fade,
               std::optional<std::string> a_sha = {}, std::optional<std::string> b_sha = {}) {
        const std::string args =
            R"([{"aTrackId":)" + jstr(a) + R"(,"aSha256":)" + jstr(a_sha.value_or(sha(a))) +
            R"(,"aCutSec":)" + quarn_json::to_string(quarn_json::json_number(cut)) +
            R"(,"bTrackId":)" + jstr(b) + R"(,"bSha256":)" + jstr(b_sha.value_or(sha(b))) +
            R"(,"bLenSec":)" + quarn_json::to_string(quarn_json::json_number(len)) +
            R"(,"crossfadeSec":)" + quarn_json::to_string(quarn_json::json_number(fade)) + "}]";
        return call("media:join", args);
    }

    static double num(const Value& reply, const char* key) {
        return reply.as_object().at(key).to_number<double>();
    }
};

// 16-bit PCM as the decoder reads it.
double pcm(double v) {
    return std::lround(std::clamp(v, -1.0, 1.0) * 32767) / 32768.0;
}

TEST_F(MediaJoin, TheSeamAndCrossfadeAreWhereTheRequestPutsThem) {
    const Channels a_audio = tone(10, 48000, 2, 440, 0.5);
    const Channels b_audio = tone(5, 48000, 2, 660, 0.5);
    const std::string a = add(pcm16_wav(a_audio, 48000), "first");
    const std::string b = add(pcm16_wav(b_audio, 48000), "second");

    const Value reply = data_of(join(a, b, 8, 5, 1));
    EXPECT_EQ(num(reply, "seamSec"), 2);
    EXPECT_EQ(num(reply, "crossfadeSec"), 1);
    EXPECT_EQ(num(reply, "durationSec"), 6);
    // Integral seconds are written without a fraction.
    EXPECT_NE(quarn_json::to_string(reply).find(R"("seamSec":2,"crossfadeSec":1,"durationSec":6})"),
              std::string::npos)
        << quarn_json::to_string(reply);
    const std::string id(reply.as_object().at("trackId").as_string());

    auto wav = read_float_wav(audio_of(id));
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->frames(), 288000u);
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_EQ(wav->channels, 2);
    const std::size_t cut = 384000;
    const std::size_t w = 96000 - 48000; // the first crossfade frame
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const auto out = wav->channel(ch);
        for (std::size_t j : {std::size_t{0}, std::size_t{1000}, w - 1})
            EXPECT_NEAR(out[j], pcm(a_audio[ch][cut + j]), 1e-6) << j;
        for (std::size_t i : {std::size_t{0}, std::size_t{24000}, std::size_t{47999}}) {
            const double theta = (i + 0.5) / 48000 * std::numbers::pi / 2;
            const double want = pcm(a_audio[ch][cut + w + i]) * std::cos(theta) +
                                pcm(b_audio[ch][i]) * std::sin(theta);
            EXPECT_NEAR(out[w + i], want, 1e-5) << i;
        }
        for (std::size_t j : {std::size_t{96000}, std::size_t{200000}, std::size_t{287999}})
            EXPECT_NEAR(out[j], pcm(b_audio[ch][j - w]), 1e-6) << j;
    }

    const auto record = stored(id);
    EXPECT_EQ(record.at("name").as_string(), "first (join)");
    EXPECT_EQ(record.at("preset").as_string(), "join");
    EXPECT_EQ(record.at("durationSec").to_number<double>(), 6);
    EXPECT_EQ(quarn_json::to_string(record.at("lineage")),
              R"({"parentId":)" + jstr(a) + R"(,"operation":"join","sourceSha256":)" +
                  jstr(sha(a)) + R"(,"request":{"aCutSec":8,"bTrackId":)" + jstr(b) +
                  R"(,"bSha256":)" + jstr(sha(b)) + R"(,"bLenSec":5,"crossfadeSec":1}})");
    EXPECT_EQ(hidden_files(root() / a), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST_F(MediaJoin, TheCrossfadeAndBsLengthAreBoundedByWhatThereIs) {
    const std::string a = add_tone(10, 48000);
    const std::string b = add_tone(5, 48000);
    const struct {
        double cut, len, fade;
        double seam, applied, duration;
    } cases[] = {
        // Up to 8 s, no more than A's kept part or B's used part.
        {0, 5, 20, 10, 5, 10},
        {0, 9.5, 20, 10, 5, 10},
        {1, 5, 20, 9, 5, 9},
        {7, 5, 20, 3, 3, 5},
        // 0 or less is 0.01 s.
        {8, 5, 0, 2, 0.01, 6.99},
        {8, 5, -3, 2, 0.01, 6.99},
        // More of B than there is uses all of B.
        {8, 60, 1, 2, 1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cut << " " << c.len << " " << c.fade);
        const Value reply = data_of(join(a, b, c.cut, c.len, c.fade));
        EXPECT_EQ(num(reply, "seamSec"), c.seam);
        EXPECT_NEAR(num(reply, "crossfadeSec"), c.applied, 1e-12);
        EXPECT_NEAR(num(reply, "durationSec"), c.duration, 1e-12);
        const auto record = stored(std::string(reply.as_object().at("trackId").as_string()));
        EXPECT_NEAR(record.at("lineage")
                        .as_object()
                        .at("request")
                        .as_object()
                        .at("crossfadeSec")
                        .to_number<double>(),
                    c.applied, 1e-12);
    }
}

TEST_F(MediaJoin, BIsBroughtToAsRateAndAMonoSourceFeedsBothSides) {
    const Channels mono = tone(3, 48000, 1, 440, 0.5);
    const std::string a = add(pcm16_wav(mono, 48000));
    const std::string b = add_tone(2, 44100, 2);
    const Value reply = data_of(join(a, b, 1, 2, 0.5));
    auto wav = read_float_wav(audio_of(std::string(reply.as_object().at("trackId").as_string())));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, 48000u);
    EXPECT_EQ(wav->channels, 2);
    // M = 96000, S = K = ceil(88200 * 48000 / 44100) = 96000, R = 24000.
    EXPECT_EQ(wav->frames(), 96000u + 96000 - 24000);
    const auto left = wav->channel(0);
    const auto right = wav->channel(1);
    for (std::size_t j = 0; j < 72000; j += 997)
        ASSERT_EQ(left[j], right[j]) << j;
    EXPECT_NEAR(left[5000], pcm(mono[0][48000 + 5000]), 1e-6);
}

TEST_F(MediaJoin, JoiningATrackWithItselfIsAllowed) {
    const std::string a = add_tone(2, 44100);
    const Value reply = data_of(join(a, a, 1, 2, 0.5));
    EXPECT_NEAR(num(reply, "durationSec"), 2.5, 1e-9);
}

TEST_F(MediaJoin, RefusalsComeInTheirOrderAndLeaveNothing) {
    const std::string a = add_tone(2, 44100);
    const std::string b = add_tone(2, 44100);
    const std::string wrong(64, '0');
    std::string upper = "  " + sha(a) + "\t";
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t before = track_count();

    for (const std::string& args :
         {std::string("[]"), std::string("[null]"), std::string(R"([{"aTrackId":"x"}])"),
          R"([{"aTrackId":)" + jstr(a) + R"(,"aSha256":"","aCutSec":"1","bTrackId":)" + jstr(b) +
              R"(,"bSha256":"","bLenSec":1,"crossfadeSec":1}])",
          R"([{"aTrackId":)" + jstr(a) + R"(,"aSha256":"","aCutSec":1,"bTrackId":)" + jstr(b) +
              R"(,"bSha256":"","bLenSec":1}])"}) {
        EXPECT_EQ(error_of(call("media:join", args)), "invalid join request") << args;
    }
    const std::string mismatch =
        " is not the file that was picked (its audio changed); pick it again";
    EXPECT_EQ(error_of(join(a, b, 0, 1, 1, wrong, wrong)), "hash_mismatch: track A" + mismatch);
    EXPECT_EQ(error_of(join(a, b, 0, 1, 1, {}, wrong)), "hash_mismatch: track B" + mismatch);
    EXPECT_EQ(error_of(join("nope", b, 0, 1, 1, wrong)), "unknown track A");
    EXPECT_EQ(error_of(join(a, "01hzzzzzzzzzzzzzzzzzzzzzzz", 0, 1, 1, {}, wrong)),
              "unknown track B");
    const std::string params = "invalid_params: aCutSec must be 0 or more and bLenSec more than 0";
    EXPECT_EQ(error_of(join(a, b, -1, 1, 1)), params);
    EXPECT_EQ(error_of(join(a, b, 0, 0, 1)), params);
    EXPECT_EQ(error_of(join(a, b, 2, 1, 1)),
              "invalid_params: aCutSec is at or past the end of track A");
    EXPECT_EQ(track_count(), before);
    EXPECT_EQ(hidden_files(root() / a), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});

    // A digest in capitals with blanks around it is the same digest.
    data_of(join(a, b, 0, 1, 1, upper));
}

TEST_F(MediaJoin, AJoinMayRunTwentyMinutesAndNotAFrameMore) {
    // 8 kHz mono keeps the fixtures small: A 1000 s, B 300 s, a crossfade of 80 frames.
    const std::string a = add(pcm16_wav(tone(1000, 8000, 1, 200), 8000));
    const std::string b = add(pcm16_wav(tone(300, 8000, 1, 300), 8000));
    const Value reply = data_of(join(a, b, 0, 200.01, 0.01));
    EXPECT_EQ(num(reply, "durationSec"), 1200);
    EXPECT_EQ(error_of(join(a, b, 0, 200.010125, 0.01)),
              "too_long: the joined track would run 20.0 min; the library keeps tracks up to 20 "
              "min");
    EXPECT_EQ(error_of(join(a, b, 0, 300, 0.01)),
              "too_long: the joined track would run 21.7 min; the library keeps tracks up to 20 "
              "min");
    EXPECT_EQ(hidden_files(root() / a), std::vector<std::string>{});
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

} // namespace

} // namespace media_join_test
