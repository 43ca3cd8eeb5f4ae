// The pipeline's integer PCM, its narrow WAV reader and its writer with a sampler loop; written
// files are read back with libsndfile as an independent reader.
#include "quarn_pipeline_builtins/png_io.hpp"
#include "quarn_pipeline_builtins/wav_read.hpp"
#include "quarn_pipeline_builtins/wav_write.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"
#include "wav_fixtures.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

namespace pipeline_test {

namespace {

using namespace quarn_pipeline_builtins;
using namespace wav_fixtures;
using namespace quarn_test::wav;
using error::Kind;
using error::Stage;

constexpr Stage kStage = Stage::LoopPoint;

std::string raw16(std::vector<std::int16_t> v) {
    std::string out;
    for (auto s : v)
        put(out, static_cast<std::uint16_t>(s), 2);
    return out;
}

std::expected<pcm::PcmAudio, error::BuiltinError> decode(const std::string& bytes) {
    return wav_read::decode_wav(kStage, bytes);
}

TEST(PipelineError, Display) {
    error::BuiltinError e{"file is 400000000 bytes, over 346648576", Stage::LoopPoint,
                          Kind::TooLarge};
    EXPECT_EQ(e.display(), "loop-point: too-large: file is 400000000 bytes, over 346648576");
    EXPECT_EQ(error::stage_word(Stage::PaletteLock), "palette-lock");
    EXPECT_EQ(error::kind_word(Kind::LoopTooShort), "loop-too-short");
    EXPECT_EQ(error::kind_word(Kind::Io), "io");
}

TEST(PipelineFormat, Rules) {
    auto message = [](std::uint32_t rate, std::uint16_t ch, std::uint16_t bits,
                      std::uint64_t frames) {
        auto r = pcm::check_format(kStage, rate, ch, bits, frames);
        return r ? std::string("ok") : r.error().display();
    };
    EXPECT_EQ(message(44100, 2, 8, 1),
              "loop-point: unsupported-input: 8-bit PCM (16 and 24 are read)");
    EXPECT_EQ(message(44100, 3, 16, 1),
              "loop-point: unsupported-input: 3 channels (mono and stereo are read)");
    EXPECT_EQ(message(7999, 1, 16, 1),
              "loop-point: unsupported-input: sample rate 7999 is outside 8000..=96000");
    EXPECT_EQ(message(96001, 1, 24, 1),
              "loop-point: unsupported-input: sample rate 96001 is outside 8000..=96000");
    EXPECT_EQ(message(44100, 1, 16, 0), "loop-point: unsupported-input: audio has no frames");
    EXPECT_EQ(message(44100, 1, 16, 26460001),
              "loop-point: too-large: 26460001 frames is over 600 s at 44100 Hz");
    EXPECT_EQ(message(44100, 1, 16, 26460000), "ok");

    pcm::PcmAudio audio{{1, 2, 3}, 44100, 2, 16};
    EXPECT_EQ(audio.validate(kStage).error().message,
              "sample count is not a whole number of frames");
    audio = {{0, 32768}, 44100, 1, 16};
    EXPECT_EQ(audio.validate(kStage).error().message, "a sample is outside the 16-bit range");
    audio = {{-8388608, 8388607}, 44100, 1, 24};
    EXPECT_TRUE(audio.validate(kStage));
    audio = {{}, 44100, 0, 16};
    EXPECT_EQ(audio.validate(kStage).error().message, "0 channels (mono and stereo are read)");
}

TEST(PipelineRead, AcceptedFiles) {
    // A LIST chunk before fmt is skipped.
    auto audio = decode(riff({{"LIST", "INFOabcd"},
                              {"fmt ", fmt_payload({1, 2, 44100, 16})},
                              {"data", raw16({32767, -32768, 1, -1})}}));
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(audio->samples, (std::vector<std::int32_t>{32767, -32768, 1, -1}));
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->sample_rate, 44100u);
    // 24-bit: 00 00 80 is -8388608; extensible PCM with 24 valid bits.
    audio = decode(riff({{"fmt ", extensible_payload({1, 1, 48000, 24}, 24, 4, 1)},
                         {"data", std::string("\x00\x00\x80\xff\xff\x7f", 6)}}));
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(audio->samples, (std::vector<std::int32_t>{-8388608, 8388607}));
    EXPECT_EQ(audio->bits_per_sample, 24);
}

TEST(PipelineRead, Refusals) {
    const std::string fmt16 = fmt_payload({1, 1, 44100, 16});
    const std::string data = raw16({1, 2});
    struct Case {
        std::string bytes;
        std::string message;
        Kind kind = Kind::UnsupportedInput;
    };
    std::string longer = riff({{"fmt ", fmt16}, {"data", data}}) + "x";
    std::vector<Case> cases = {
        {"RIFF", "not a RIFF/WAVE file"},
        {riff({{"fmt ", fmt16}}).replace(8, 4, "WAVX"), "not a RIFF/WAVE file"},
        {longer, "RIFF length does not match the file"},
        {riff({}), "fmt or data chunk is missing"},
        {riff({{"fmt ", fmt16}, {"data", data}, {"LIST", "abc", false}}),
         "chunk runs past the end of the file"},
        {riff({{"fmt ", fmt16}, {"data", data, true, 400}}), "chunk runs past the end of the file"},
        {riff({{"fmt ", fmt16}, {"data", data}, {"data", data}}),
         "more than one fmt or data chunk"},
        {riff({{"fmt ", fmt16}, {"fmt ", fmt16}, {"data", data}}),
         "more than one fmt or data chunk"},
        {riff({{"fmt ", fmt16.substr(0, 14)}, {"data", data}}),
         "fmt chunk is shorter than 16 bytes"},
        {riff({{"fmt ", extensible_payload({1, 1, 48000, 24}, 20, 4, 1)},
               {"data", std::string(6, '\0')}}),
         "valid bits differ from the sample container"},
        {riff({{"fmt ", extensible_payload({1, 1, 48000, 32}, 32, 4, 3)},
               {"data", std::string(8, '\0')}}),
         "float WAV"},
        {riff({{"fmt ", extensible_payload({1, 1, 48000, 24}, 24, 4, 1).substr(0, 30)},
               {"data", data}}),
         "extensible fmt chunk is not PCM or float"},
        {riff({{"fmt ", fmt_payload({3, 1, 48000, 32})}, {"data", data}}), "float WAV"},
        {riff({{"fmt ", fmt_payload({2, 1, 48000, 4, 0, 0})}, {"data", data}}), "WAV codec tag 2"},
        {riff({{"fmt ", fmt_payload({1, 1, 44100, 16, 88201})}, {"data", data}}),
         "block align or byte rate does not match the format"},
        // An 8-bit file fails the format rules before the frame rules.
        {riff({{"fmt ", fmt_payload({1, 1, 8000, 8})}, {"data", "abc"}}),
         "8-bit PCM (16 and 24 are read)"},
        {riff({{"fmt ", fmt_payload({1, 2, 44100, 16})}, {"data", raw16({1})}}),
         "data is not a whole number of frames"},
        {riff({{"fmt ", fmt16}, {"data", ""}}), "audio has no frames"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().kind, c.kind) << c.message;
        EXPECT_EQ(r.error().stage, kStage);
    }
    // Just over 600 s is too large (the frame rule); 600 s is read.
    const std::string over = riff({{"fmt ", fmt_payload({1, 1, 8000, 16})},
                                   {"data", std::string((8000 * 600 + 1) * 2, '\0')}});
    auto r = decode(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::TooLarge);
    EXPECT_EQ(r.error().message, "4800001 frames is over 600 s at 8000 Hz");
    EXPECT_TRUE(decode(riff(
        {{"fmt ", fmt_payload({1, 1, 8000, 16})}, {"data", std::string(8000 * 600 * 2, '\0')}})));
}

TEST(PipelineRead, FilesOnDisk) {
    quarn_test::TempDir dir;
    auto missing = wav_read::load_wav(kStage, dir / "gone.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Io);
    EXPECT_EQ(missing.error().message, "gone.wav: entity not found");
    // The size decides before any read.
    {
        std::FILE* f = std::fopen((dir / "huge.wav").c_str(), "w");
        ASSERT_EQ(::ftruncate(fileno(f), 400000000), 0);
        std::fclose(f);
    }
    auto huge = wav_read::load_wav(kStage, dir / "huge.wav");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display(),
              "loop-point: too-large: file is 400000000 bytes, over 346648576");
    quarn_test::write_file(
        dir / "ok.wav", riff({{"fmt ", fmt_payload({1, 1, 8000, 16})}, {"data", raw16({5, -5})}}));
    auto ok = wav_read::load_wav(kStage, dir / "ok.wav");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->samples, (std::vector<std::int32_t>{5, -5}));
    EXPECT_EQ(png_io::io_error(kStage, "/a/b/", std::make_error_code(std::errc::permission_denied))
                  .message,
              "b: permission denied");
    EXPECT_EQ(png_io::io_error(kStage, "/a/..", png_io::unexpected_eof()).message,
              ": unexpected end of file");
    EXPECT_EQ(
        png_io::io_error(kStage, "x/\xff.wav", std::make_error_code(std::errc::io_error)).message,
        "\xEF\xBF\xBD.wav: uncategorized error");
}

TEST(PipelineWrite, RoundTripsAndLoops) {
    pcm::PcmAudio audio;
    audio.sample_rate = 44100;
    audio.channels = 2;
    audio.bits_per_sample = 16;
    for (int i = 0; i < 88200 * 2; ++i)
        audio.samples.push_back((i * 37) % 65536 - 32768);
    auto plain = wav_write::encode_wav(kStage, audio, std::nullopt);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 44u + 88200 * 4);
    auto back = wav_read::decode_wav(kStage, *plain);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, audio);

    auto looped = wav_write::encode_wav(kStage, audio, loop_point::LoopMarker{0, 88200, 44100});
    ASSERT_TRUE(looped);
    EXPECT_EQ(looped->size(), plain->size() + 68);
    // The smpl chunk as another reader sees it.
    quarn_test::TempDir dir;
    const auto path = dir / "loop.wav";
    quarn_test::write_file(
        path, std::string(reinterpret_cast<const char*>(looped->data()), looped->size()));
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 88200);
    EXPECT_EQ(info.channels, 2);
    SF_INSTRUMENT inst{};
    ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
    ASSERT_EQ(inst.loop_count, 1);
    EXPECT_EQ(inst.loops[0].mode, SF_LOOP_FORWARD);
    EXPECT_EQ(inst.loops[0].start, 0u);
    // libsndfile reports the end one past the stored last frame.
    EXPECT_EQ(inst.loops[0].end, 88200u);
    EXPECT_EQ(inst.basenote, 60);
    std::vector<short> frames(16);
    EXPECT_EQ(sf_readf_short(f, frames.data(), 8), 8);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(frames[static_cast<std::size_t>(i)], audio.samples[static_cast<std::size_t>(i)]);
    sf_close(f);
    // The sample period: 1000000000 / 44100 rounded is 22676 ns.
    const auto* p = reinterpret_cast<const unsigned char*>(looped->data()) + plain->size();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), "smpl");
    EXPECT_EQ(p[16] | (p[17] << 8) | (p[18] << 16), 22676);
    EXPECT_EQ(p[8 + 48] | (p[8 + 49] << 8) | (p[8 + 50] << 16), 88199);

    // Markers that do not fit.
    for (auto marker :
         {loop_point::LoopMarker{10, 10, 44100}, loop_point::LoopMarker{0, 88201, 44100},
          loop_point::LoopMarker{0, 100, 48000}}) {
        auto refused = wav_write::encode_wav(kStage, audio, marker);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "loop-point: bad-params: loop marker does not fit the audio");
    }
    // Odd 24-bit mono data gets its pad byte and reads back.
    pcm::PcmAudio odd{{-8388608, 1, 8388607}, 8000, 1, 24};
    auto padded = wav_write::encode_wav(kStage, odd, std::nullopt);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->size(), 44u + 9 + 1);
    EXPECT_EQ(*wav_read::decode_wav(kStage, *padded), odd);
    // Invalid audio is refused by its own rules.
    EXPECT_EQ(wav_write::encode_wav(kStage, {{1}, 8000, 1, 8}, std::nullopt).error().message,
              "8-bit PCM (16 and 24 are read)");
}

} // namespace

} // namespace pipeline_test
