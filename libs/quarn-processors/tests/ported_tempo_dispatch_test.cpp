// The tempo detectors through the built-in dispatch: the range check, each provider's detector,
// and a worker that detects a WAV file on disk.
#include "ported_tempo_support.hpp"

#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

namespace ported_tempo_test {
namespace {

TEST(PortedDispatchTest, RangeCheck) {
    for (double bad : {0.5, 1000.5, kNaN, kInf, -kInf, 0.0, -120.0}) {
        EXPECT_EQ(detect::ported_tempo("aubio", bad).error().display(),
                  "aubio returned an out-of-range tempo")
            << bad;
        EXPECT_EQ(detect::ported_tempo("MusicTempo", bad).error().display(),
                  "MusicTempo returned an out-of-range tempo")
            << bad;
    }
    for (double good : {1.0, 1000.0, 123.993}) {
        auto v = detect::ported_tempo("aubio", good);
        ASSERT_TRUE(v) << good;
        const auto& bpm = std::get<BpmDetectionValueV1>(v->value);
        EXPECT_EQ(bpm.schema_version, 1);
        EXPECT_EQ(double(bpm.bpm), good);
        EXPECT_FALSE(bpm.confidence);
        EXPECT_TRUE(bpm.alternatives.empty());
    }
    const auto passed = detect::ported_tempo(
        "aubio", std::unexpected(quarn_processors::errors::ProcessorError::message("aubio: x")));
    EXPECT_EQ(passed.error().display(), "aubio: x");
}

TEST(PortedDispatchTest, ProvidersRunTheirDetectors) {
    const auto clicks = click_track(120, 20);
    for (const char* id : {"vx.quarn.builtin.aubio", "vx.quarn.builtin.musictempo"}) {
        auto v =
            detect::run_builtin_detector(id, ProcessorAnalysisCapability::BpmDetect, clicks, 44100);
        ASSERT_TRUE(v) << id << ": " << v.error().display();
        const auto& bpm = std::get<BpmDetectionValueV1>(v->value);
        expect_within_one_percent(double(bpm.bpm), 120.0);
        EXPECT_FALSE(bpm.confidence) << id;
        EXPECT_TRUE(bpm.alternatives.empty()) << id;
    }
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.musictempo",
                                           ProcessorAnalysisCapability::KeyDetect, clicks, 44100)
                  .error()
                  .display(),
              "built-in provider vx.quarn.builtin.musictempo does not support key-detect");
    // The detectors' own errors pass through.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.aubio",
                                           ProcessorAnalysisCapability::BpmDetect,
                                           std::vector<float>(1000, 0.0f), 44100)
                  .error()
                  .display(),
              "aubio: no tempo found (audio too short or silent)");
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.musictempo",
                                           ProcessorAnalysisCapability::BpmDetect, {}, 44100)
                  .error()
                  .display(),
              "MusicTempo: audio is empty");
    // At 265 Hz a single hop of silence runs one step on a prior of 0.259 frames, doubled seven
    // times to 33.125: 60 * 265 / (33.125 * 512) = 0.9375 BPM, below the accepted range.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.aubio",
                                           ProcessorAnalysisCapability::BpmDetect,
                                           std::vector<float>(512, 0.0f), 265)
                  .error()
                  .display(),
              "aubio returned an out-of-range tempo");
    // Identifiers are compared byte for byte.
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.Aubio",
                                           ProcessorAnalysisCapability::BpmDetect, clicks, 44100)
                  .error()
                  .display(),
              "built-in provider vx.quarn.builtin.Aubio does not support bpm-detect");
}

TEST(PortedDispatchTest, WorkerDetectsAFileOnDisk) {
    quarn_test::TempDir dir;
    std::vector<double> clicks;
    for (float v : click_track(100, 20))
        clicks.push_back(v);
    // Written at 48000 Hz: the decoder brings it to 44100 Hz first.
    std::vector<double> at48;
    for (std::size_t j = 0; j * 44100 / 48000 < clicks.size(); ++j) {
        const double p = static_cast<double>(j) * 44100 / 48000;
        const auto i = static_cast<std::size_t>(p);
        const double b = i + 1 < clicks.size() ? clicks[i + 1] : clicks[i];
        at48.push_back(clicks[i] + (b - clicks[i]) * (p - static_cast<double>(i)));
    }
    write_bytes(dir / "clicks.wav", pcm16(at48, 48000));
    detect::WorkerDetector worker;
    for (const char* id : {"vx.quarn.builtin.aubio", "vx.quarn.builtin.musictempo"}) {
        auto doc = worker.detect(id, (dir / "clicks.wav").string(),
                                 {ProcessorAnalysisCapability::BpmDetect});
        ASSERT_TRUE(doc) << id << ": " << doc.error().message;
        auto read = quarn_processor_api::processor::parse_processor_analysis_results_v1(*doc);
        ASSERT_TRUE(read) << read.error().display();
        ASSERT_EQ(read->size(), 1u);
        expect_within_one_percent(double(std::get<BpmDetectionValueV1>((*read)[0].value).bpm),
                                  100.0);
    }
    write_bytes(dir / "short.wav", pcm16(std::vector<double>(2000, 0.0)));
    auto failed = worker.detect("vx.quarn.builtin.aubio", (dir / "short.wav").string(),
                                {ProcessorAnalysisCapability::BpmDetect});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "detector_failed");
    EXPECT_EQ(failed.error().message, "aubio: no tempo found (audio too short or silent)");
    EXPECT_FALSE(failed.error().retryable);
    auto key = worker.detect("vx.quarn.builtin.aubio", (dir / "clicks.wav").string(),
                             {ProcessorAnalysisCapability::KeyDetect});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "built-in provider vx.quarn.builtin.aubio does not support "
                                   "key-detect");
}

} // namespace
} // namespace ported_tempo_test
