// The renderer's playback report: its strict reader, the comparison with the track's facts and
// the JSON of the result.
#include "quarn_media/observation.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace observation_test {

namespace {

using namespace quarn_media::observation;

std::expected<MediaObservation, ObservationError> read(std::string_view text) {
    auto v = quarn_json::parse(text);
    EXPECT_TRUE(v) << text;
    return parse_media_observation(*v);
}

TEST(MediaObservation, ReaderRefusals) {
    struct Case {
        const char* text;
        ObservationError error;
    };
    const Case cases[] = {
        {R"({"seekable":false})", ObservationError::BadDuration},
        {R"({"durationSec":"120","seekable":false})", ObservationError::BadDuration},
        {R"({"durationSec":null,"seekable":false})", ObservationError::BadDuration},
        {R"({"durationSec":0,"seekable":false})", ObservationError::BadDuration},
        {R"({"durationSec":-3,"seekable":false})", ObservationError::BadDuration},
        {R"([120,false])", ObservationError::BadDuration},
        {R"({"seekable":"yes"})", ObservationError::BadDuration}, // the first check wins
        {R"({"durationSec":120})", ObservationError::BadSeekable},
        {R"({"durationSec":120,"seekable":"true"})", ObservationError::BadSeekable},
        {R"({"durationSec":120,"seekable":true,"seekableStartSec":0})", ObservationError::BadRange},
        {R"({"durationSec":120,"seekable":true,"seekableStartSec":10,"seekableEndSec":5})",
         ObservationError::BadRange},
        {R"({"durationSec":120,"seekable":false,"seekableStartSec":null})",
         ObservationError::BadRange},
        {R"({"durationSec":120,"seekable":false,"seekableEndSec":[1]})",
         ObservationError::BadRange},
        {R"({"durationSec":120,"seekable":true,"seekableStartSec":-1,"seekableEndSec":5})",
         ObservationError::BadRange},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    EXPECT_EQ(display(ObservationError::BadDuration),
              "browser media duration must be finite and positive");
    EXPECT_EQ(display(ObservationError::BadSeekable), "browser seekable state must be boolean");
    EXPECT_EQ(display(ObservationError::BadRange), "browser seekable range is invalid");
}

TEST(MediaObservation, AcceptedReports) {
    auto r = read(R"({"durationSec":120,"seekable":false,"other":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->duration_sec, 120.0);
    EXPECT_FALSE(r->seekable_start_sec);
    r = read(R"({"durationSec":120,"seekable":true,"seekableStartSec":0,"seekableEndSec":120})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seekable_end_sec, 120.0);
    EXPECT_TRUE(
        read(R"({"durationSec":120,"seekable":true,"seekableStartSec":30,"seekableEndSec":30})"));
    EXPECT_TRUE(
        read(R"({"durationSec":120,"seekable":true,"seekableStartSec":-0.0,"seekableEndSec":1})"));
    EXPECT_TRUE(read(R"({"durationSec":5e-324,"seekable":false})"));
}

TEST(MediaObservation, ComparisonWithTheFile) {
    ObservationContext wav{std::nullopt, 119.5, 120.0, 48000};
    auto close =
        media_observation_fields("t1", wav, *read(R"({"durationSec":120.00002,"seekable":false})"));
    ASSERT_TRUE(close);
    EXPECT_EQ(close->container_duration_sec, 120.0); // the WAV facts win over the record
    EXPECT_TRUE(*close->within_one_frame);
    auto far =
        media_observation_fields("t1", wav, *read(R"({"durationSec":120.0001,"seekable":false})"));
    EXPECT_FALSE(*far->within_one_frame);
    EXPECT_GT(*far->duration_delta_sec, 0.0);

    ObservationContext recorded{30.0, 119.5, std::nullopt, 0};
    auto any =
        media_observation_fields("t2", recorded, *read(R"({"durationSec":200,"seekable":false})"));
    ASSERT_TRUE(any);
    EXPECT_EQ(any->container_duration_sec, 119.5);
    EXPECT_TRUE(*any->within_one_frame); // no rate: the bound is infinite
    EXPECT_EQ(to_json(*any),
              R"({"trackId":"t2","requestedDurationSec":30,"containerDurationSec":119.5,)"
              R"("browserDurationSec":200,"durationDeltaSec":80.5,"withinOneFrame":true,)"
              R"("seekable":false})");

    auto bare = media_observation_fields(
        "t3", {},
        *read(
            R"({"durationSec":12.5,"seekable":true,"seekableStartSec":0,"seekableEndSec":12.5})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(to_json(*bare), R"({"trackId":"t3","browserDurationSec":12.5,"seekable":true,)"
                              R"("seekableStartSec":0,"seekableEndSec":12.5})");

    // An observation not made by the reader is checked again.
    MediaObservation odd{1.0, true, 0.0, std::nullopt};
    EXPECT_EQ(media_observation_fields("t", {}, odd).error(), ObservationError::BadRange);
    odd = {-1.0, false, std::nullopt, std::nullopt};
    EXPECT_EQ(media_observation_fields("t", {}, odd).error(), ObservationError::BadDuration);
}

} // namespace

} // namespace observation_test
