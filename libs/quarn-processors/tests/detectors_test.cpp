// The built-in WAV decoding and the first-party tempo and key detectors, on files written to disk
// and signals made here, and a whole built-in detection through the host.
#include "wav_writer.hpp"

#include "quarn_test/wav.hpp"

#include "quarn_analysis/spectrum.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_processors/builtin/dsp.hpp"
#include "quarn_processors/builtin/key.hpp"
#include "quarn_processors/host.hpp"
#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <numbers>
#include <random>

namespace detectors_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::builtin;
using namespace quarn_processors::testing;
using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::KeyMode;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_test::TempDir;

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

std::vector<float> decode_ok(const std::string& wav) {
    auto d = decode::decode_wav_mono_bytes(wav);
    EXPECT_TRUE(d) << (d ? "" : d.error().display());
    return d ? d->samples : std::vector<float>{};
}

// The file's data handed to a mono decode `piece` frames at a time.
errors::Result<decode::DecodedAudio> decode_in_pieces(const std::string& wav, std::size_t piece) {
    const auto facts = quarn_media::wav::parse_wav(wav).value();
    decode::MonoFrames mono(facts);
    const std::string_view data = std::string_view(wav).substr(facts.data_offset, facts.data_bytes);
    const std::size_t step = piece * facts.block_align_bytes;
    decode::DecodedAudio out;
    out.duration = facts.duration_sec;
    auto take = [&](std::span<const float> signal) {
        out.samples.insert(out.samples.end(), signal.begin(), signal.end());
    };
    for (std::size_t at = 0; at < data.size(); at += step) {
        auto added = mono.add(data.substr(at, step));
        if (!added) return std::unexpected(added.error());
        take(*added);
    }
    auto last = mono.finish();
    if (!last) return std::unexpected(last.error());
    take(*last);
    EXPECT_EQ(out.samples.size(), mono.samples());
    return out;
}

// The vector widths of the frame loop this processor runs, each chosen in turn.
std::vector<int> frame_widths() {
    std::vector<int> widths;
    for (int w : {2, 4, 8})
        if (decode::detail::use_frame_width(w)) widths.push_back(w);
    decode::detail::use_frame_width(0);
    return widths;
}

TEST(DecodeTest, SampleFormats) {
    EXPECT_EQ(decode_ok(quarn_test::wav::file({1, 1, 44100, 8}, bytes_of({128, 0, 255}))),
              (std::vector<float>{0.0f, -1.0f, 0.9921875f}));
    EXPECT_EQ(decode_ok(quarn_test::wav::file({1, 1, 44100, 24},
                                              bytes_of({0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}))),
              (std::vector<float>{static_cast<float>((8388608.0 - 1) / 8388608.0), -1.0f}));
    const auto stereo =
        decode_ok(quarn_test::wav::file({1, 2, 44100, 16}, bytes_of({0xFF, 0x7F, 0x00, 0x80})));
    ASSERT_EQ(stereo.size(), 1u);
    EXPECT_FLOAT_EQ(stereo[0], static_cast<float>((32767.0 - 32768.0) / 2 / 32768.0));
    float values[2] = {0.25f, std::nanf("")};
    std::string raw(reinterpret_cast<const char*>(values), sizeof values);
    EXPECT_EQ(
        decode::decode_wav_mono_bytes(quarn_test::wav::file({3, 1, 44100, 32}, raw.substr(0, 4)))
            .value()
            .samples,
        std::vector<float>{0.25f});
    EXPECT_EQ(decode::decode_wav_mono_bytes(quarn_test::wav::file({3, 1, 44100, 32}, raw))
                  .error()
                  .display(),
              "audio contains non-finite samples");
}

// Every integer layout at one, two and three channels decodes each frame to the mean of its
// samples worked out in doubles, the value rounded to single precision once: random bytes, with
// the most negative and most positive sample of the width in the first frames.
TEST(DecodeTest, IntegerFramesAreTheMeanOfTheirSamples) {
    struct Layout {
        std::uint16_t bits;
        double scale;
    };
    const Layout layouts[] = {{8, 0.0078125}, {16, 0x1p-15}, {24, 0x1p-23}, {32, 0x1p-31}};
    std::mt19937 rng(11);
    for (const auto& layout : layouts)
        for (std::uint16_t channels : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message()
                         << layout.bits << " bits, " << channels << " channels");
            const std::size_t width = layout.bits / 8;
            const std::size_t frames = 4099;
            std::string data(frames * channels * width, '\0');
            for (auto& b : data)
                b = static_cast<char>(rng());
            for (std::size_t i = 0; i < width; ++i) {
                data[i] = static_cast<char>(i + 1 == width ? 0x80 : 0x00); // most negative
                data[data.size() - width + i] = static_cast<char>(i + 1 == width ? 0x7F : 0xFF);
            }
            if (layout.bits == 8) { // unsigned: 0 is the most negative, 255 the most positive
                data[0] = 0;
                data[data.size() - 1] = static_cast<char>(0xFF);
            }
            std::vector<float> expected;
            for (std::size_t k = 0; k < frames; ++k) {
                double sum = 0;
                for (std::size_t c = 0; c < channels; ++c) {
                    const auto* p = reinterpret_cast<const std::uint8_t*>(
                        data.data() + (k * channels + c) * width);
                    std::int64_t v = 0;
                    for (std::size_t i = 0; i < width; ++i)
                        v |= std::int64_t{p[i]} << (8 * i);
                    if (layout.bits == 8)
                        v -= 128;
                    else if (v >= (std::int64_t{1} << (layout.bits - 1)))
                        v -= std::int64_t{1} << layout.bits;
                    sum += static_cast<double>(v) * layout.scale;
                }
                expected.push_back(static_cast<float>(sum / channels));
            }
            const auto file = quarn_test::wav::file({1, channels, 44100, layout.bits}, data);
            auto same = [&](const std::vector<float>& decoded) {
                ASSERT_EQ(decoded.size(), expected.size());
                for (std::size_t k = 0; k < frames; ++k)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded[k]),
                              std::bit_cast<std::uint32_t>(expected[k]))
                        << "frame " << k;
            };
            // At every vector width, whole and in pieces that end anywhere in a vector's frames.
            for (int width : frame_widths()) {
                SCOPED_TRACE(::testing::Message() << "width " << width);
                ASSERT_TRUE(decode::detail::use_frame_width(width));
                same(decode_ok(file));
                for (std::size_t piece : {1, 5, 17, 4099}) {
                    SCOPED_TRACE(::testing::Message() << piece << " frames a piece");
                    auto pieces = decode_in_pieces(file, piece);
                    ASSERT_TRUE(pieces) << pieces.error().display();
                    same(pieces->samples);
                }
            }
            decode::detail::use_frame_width(0);
        }
}

// In pieces, a float file decodes as it does whole, a non-finite sample is refused wherever it
// lies, only the first 480 seconds are kept, and pieces of part frames, pieces past the data's
// end or too few frames are refused.
TEST(DecodeTest, FramesInPieces) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.5f, 1.5f);
    std::vector<float> samples(2 * 1001);
    for (auto& v : samples)
        v = value(rng);
    auto float_file = [](const std::vector<float>& v, std::uint32_t rate) {
        return quarn_test::wav::file(
            {3, 2, rate, 32},
            std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
    };
    for (std::uint32_t rate : {44100u, 48000u, 22050u}) {
        SCOPED_TRACE(rate);
        const auto file = float_file(samples, rate);
        const auto whole = decode_ok(file);
        for (std::size_t piece : {1, 3, 1000, 1001}) {
            auto pieces = decode_in_pieces(file, piece);
            ASSERT_TRUE(pieces) << pieces.error().display();
            EXPECT_EQ(pieces->samples, whole);
        }
    }
    auto broken = samples;
    broken[2 * 700 + 1] = std::nanf("");
    for (std::size_t piece : {1, 64, 1001})
        EXPECT_EQ(decode_in_pieces(float_file(broken, 44100), piece).error().display(),
                  "audio contains non-finite samples");
    {
        // After the refusal, a later piece and the end are refused alike.
        const auto file = float_file(broken, 44100);
        const auto facts = quarn_media::wav::parse_wav(file).value();
        const std::string_view data = std::string_view(file).substr(facts.data_offset);
        decode::MonoFrames mono(facts);
        ASSERT_FALSE(mono.add(data.substr(0, 8 * 800)));
        EXPECT_EQ(mono.add(data.substr(8 * 800)).error().display(),
                  "audio contains non-finite samples");
        EXPECT_EQ(mono.finish().error().display(), "audio contains non-finite samples");
    }

    // 600 s of 8-bit mono at 8000 Hz, the frames past 480 s not finite were they floats.
    const auto long_file =
        quarn_test::wav::file({1, 1, 8000, 8}, std::string(8000 * 600, static_cast<char>(192)));
    auto cut = decode_in_pieces(long_file, 8000 * 7);
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_EQ(cut->samples.size(), std::size_t{8000 * 480} * 44100 / 8000);
    EXPECT_EQ(cut->samples, decode_ok(long_file));
    EXPECT_DOUBLE_EQ(cut->duration, 600.0);

    const auto small = quarn_test::wav::file({1, 2, 44100, 16}, std::string(4 * 10, '\x01'));
    const auto facts = quarn_media::wav::parse_wav(small).value();
    const std::string_view data = std::string_view(small).substr(facts.data_offset);
    auto refused = [](const auto& r) {
        return !r && r.error().display() == decode::kNotWholeFrames;
    };
    decode::MonoFrames mono(facts);
    EXPECT_TRUE(refused(mono.add(data.substr(0, 6)))); // a frame and a half
    EXPECT_TRUE(mono.add(data.substr(0, 36)));         // nine frames
    EXPECT_TRUE(refused(mono.add(data.substr(0, 8)))); // two more than are left
    EXPECT_TRUE(refused(mono.finish()));               // one frame short
}

TEST(DecodeTest, ResamplingAndEmptyFiles) {
    const auto up = decode_ok(quarn_test::wav::file({1, 1, 22050, 8}, bytes_of({128, 192, 64})));
    ASSERT_EQ(up.size(), 6u);
    EXPECT_FLOAT_EQ(up[0], 0.0f);
    EXPECT_FLOAT_EQ(up[1], 0.25f);
    EXPECT_FLOAT_EQ(up[2], 0.5f);
    EXPECT_FLOAT_EQ(up[3], 0.0f);
    EXPECT_FLOAT_EQ(up[4], -0.5f);
    EXPECT_FLOAT_EQ(up[5], -0.5f);
    // No frames (the strict reader refuses such files; the frame decoder still answers).
    quarn_contract::media::WavFacts none;
    none.sample_rate_hz = 48000;
    none.channels = 1;
    none.bits_per_sample = 16;
    none.block_align_bytes = 2;
    EXPECT_EQ(decode::decode_wav_frames("", none).value().samples, std::vector<float>{0.0f});
    none.sample_rate_hz = 44100;
    EXPECT_TRUE(decode::decode_wav_frames("", none).value().samples.empty());
    // More frames claimed than the bytes hold.
    none.frames = 3;
    none.data_offset = 0;
    EXPECT_EQ(decode::decode_wav_frames(bytes_of({1, 0, 2, 0}), none).error().display(),
              "Offset is outside the bounds of the DataView");
}

TEST(DecodeTest, OnlyTheFirst480SecondsAreDecoded) {
    TempDir dir;
    // 600 s of 8-bit mono at 8000 Hz, a NaN-free tail the decoder never reaches.
    std::string data(8000 * 600, static_cast<char>(128));
    write_bytes(dir / "long.wav", quarn_test::wav::file({1, 1, 8000, 8}, data));
    auto d = decode::decode_wav_mono((dir / "long.wav").string());
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->samples.size(), std::size_t{8000 * 480} * 44100 / 8000);
    EXPECT_DOUBLE_EQ(d->duration, 600.0);
    auto missing = decode::decode_wav_mono((dir / "none.wav").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), errors::ProcessorError::Kind::Io);
    write_bytes(dir / "junk.wav", "RIFF not really");
    EXPECT_FALSE(decode::decode_wav_mono((dir / "junk.wav").string()));
}

TEST(BpmTest, ClickTrackTempo) {
    std::vector<float> x(44100 * 10, 0.0f);
    for (std::size_t i = 0; i < x.size(); i += 512 * 43)
        for (std::size_t j = 0; j < 64 && i + j < x.size(); ++j)
            x[i + j] = 0.8f;
    auto v = dsp::detect_bpm(x, 44100);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_NEAR(double(v->bpm), 5167.96875 / 43, 1.0);
    ASSERT_TRUE(v->confidence);
    EXPECT_GT(double(*v->confidence), 0.0);
    EXPECT_LE(double(*v->confidence), 1.0);
    EXPECT_LE(v->alternatives.size(), 3u);
    for (const auto& a : v->alternatives)
        EXPECT_GT(std::abs(double(a.bpm) - double(v->bpm)), 1.0);
}

TEST(BpmTest, RefusedSignals) {
    std::vector<float> x(161792, 0.0f);
    for (std::size_t i = 0; i < x.size(); i += 22050)
        x[i] = 1.0f;
    const auto long_enough = dsp::detect_bpm(x, 44100);
    EXPECT_TRUE(long_enough ||
                long_enough.error().display() != "audio is too short for tempo analysis");
    x.pop_back();
    EXPECT_EQ(dsp::detect_bpm(x, 44100).error().display(), "audio is too short for tempo analysis");
    std::vector<float> silence(441000, 0.0f);
    EXPECT_EQ(dsp::detect_bpm(silence, 44100).error().display(), "audio has no measurable onsets");
}

TEST(KeyTest, PureToneProfiles) {
    std::vector<float> sine(12288);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0));
    const auto p = key_chroma::hpcp(sine, 44100);
    EXPECT_EQ(p.frames, 5u);
    for (int c = 0; c < 12; ++c)
        EXPECT_EQ(p.chroma[c], c == 9 ? 1.0 : 0.0) << c;
    EXPECT_DOUBLE_EQ(p.bass[2], 1.0);
    EXPECT_NEAR(p.bass[9], 0.6, 0.05);
}

// The profiles computed the plain way, as the definition reads: every frame's whole spectrum, its
// peaks, the tuning, and each harmonic's distance to all twelve pitch classes.
key_chroma::Profiles plain_profiles(std::span<const float> x, double rate) {
    constexpr std::size_t kFrame = 4096, kHop = 2048;
    key_chroma::Profiles out;
    const std::size_t frames = x.size() >= kHop ? (x.size() - kHop) / kHop : 0;
    out.frames = frames;
    quarn_analysis::spectrum::FrameMagnitudes spectrum(kFrame);
    std::vector<double> m(kFrame / 2);
    std::vector<std::vector<key_chroma::Peak>> all;
    for (std::size_t k = 0; k < frames; ++k) {
        auto frame = spectrum.frame();
        for (std::size_t j = 0; j < kFrame; ++j) {
            const std::size_t at = kHop * k + j;
            const double w =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / kFrame);
            frame[j] = (at < x.size() ? static_cast<double>(x[at]) : 0.0) * w;
        }
        spectrum.magnitudes(m);
        all.push_back(key_chroma::frame_peaks(m, rate));
    }
    double sum_cos = 0, sum_sin = 0;
    for (const auto& peaks : all)
        for (const auto& p : peaks) {
            const double u = 12.0 * std::log2(p.frequency / 440.0);
            const double dev = u - std::round(u);
            sum_cos += p.amplitude * std::cos(2 * std::numbers::pi * dev);
            sum_sin += p.amplitude * std::sin(2 * std::numbers::pi * dev);
        }
    const double fref =
        sum_sin == 0 && sum_cos == 0
            ? 440.0
            : 440.0 * std::exp2(std::atan2(sum_sin, sum_cos) / (2 * std::numbers::pi) / 12.0);
    for (const auto& peaks : all) {
        std::array<double, 12> full{}, low{};
        for (const auto& p : peaks)
            for (int h = 1; h <= 4; ++h) {
                const double f0 = p.frequency / h;
                if (f0 < 30) break;
                const double weight = std::pow(0.6, h - 1);
                const double pitch = 12.0 * std::log2(f0 / fref) + 9.0;
                for (int c = 0; c < 12; ++c) {
                    double d = std::fmod(pitch - c + 6.0, 12.0);
                    if (d < 0) d += 12.0;
                    d -= 6.0;
                    if (std::abs(d) > 2.0 / 3.0) continue;
                    const double k = std::pow(std::cos(d * std::numbers::pi / (4.0 / 3.0)), 2);
                    full[c] += k * weight * p.amplitude * p.amplitude;
                    if (f0 < 200) low[c] += k * weight * p.amplitude;
                }
            }
        const double full_max = std::max(0.0, *std::max_element(full.begin(), full.end()));
        for (int c = 0; c < 12 && full_max > 0; ++c)
            out.chroma[c] += full[c] / full_max;
        const double low_max = std::max(0.0, *std::max_element(low.begin(), low.end()));
        for (int c = 0; c < 12 && low_max > 0; ++c)
            out.bass[c] += low[c] / low_max;
    }
    const double chroma_max =
        std::max(0.0, *std::max_element(out.chroma.begin(), out.chroma.end()));
    for (auto& v : out.chroma)
        if (chroma_max > 0) {
            v /= chroma_max;
            if (v < 0.2) v = 0;
        }
    const double bass_max = std::max(0.0, *std::max_element(out.bass.begin(), out.bass.end()));
    for (auto& v : out.bass)
        if (bass_max > 0) v = std::max(v / bass_max, 0.0);
    return out;
}

// Signals whose harmonics fall on every pitch class, between classes, across the wrap from B to
// C and below 200 Hz: the profiles are the plain sums, bit for bit.
TEST(KeyTest, ProfilesAreThePlainSums) {
    const struct {
        const char* name;
        std::vector<double> tones;
        double rate;
    } cases[] = {
        {"B and C either side of the wrap", {61.74, 123.47, 130.81, 246.94, 523.25}, 44100},
        {"a chromatic cluster, detuned", {445.0, 471.0, 499.5, 529.0, 560.7, 594.0}, 44100},
        {"between the classes", {452.9, 311.1, 93.2, 1000.0}, 44100},
        {"another rate", {110.0, 220.0, 329.63, 415.3, 2100.0}, 22050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x(static_cast<std::size_t>(c.rate * 1.5) + 777);
        for (std::size_t i = 0; i < x.size(); ++i) {
            double v = 0;
            for (std::size_t t = 0; t < c.tones.size(); ++t)
                v += 0.15 / (1 + t) *
                     std::sin(2 * std::numbers::pi * c.tones[t] * static_cast<double>(i) / c.rate);
            x[i] = static_cast<float>(v);
        }
        const auto got = key_chroma::hpcp(x, c.rate);
        const auto want = plain_profiles(x, c.rate);
        EXPECT_EQ(got.frames, want.frames);
        EXPECT_EQ(got.chroma, want.chroma);
        EXPECT_EQ(got.bass, want.bass);
        EXPECT_GT(*std::max_element(got.chroma.begin(), got.chroma.end()), 0.0);
    }
}

// The detectors' frames cut from a signal handed over in pieces of every kind of size (one
// sample; less than a hop; the frames' own sizes and one either side; larger than a frame; all at
// once) give the values of the whole signal, frame for frame: a frame across two or more pieces
// is put together from the right samples, and none is left out or given twice.
TEST(DetectorFramesTest, PiecesGiveTheWholeSignalsValues) {
    const double rate = 44100;
    const auto x = clicks_over_tones(static_cast<std::size_t>(rate * 4.5) + 333, 11);
    auto in_pieces = [&](auto& frames, std::size_t piece) {
        for (std::size_t at = 0; at < x.size(); at += piece)
            frames.add(std::span(x).subspan(at, std::min(piece, x.size() - at)));
    };
    dsp::FluxFrames whole_flux(x.size());
    whole_flux.add(x);
    const auto flux = std::move(whole_flux).finish();
    ASSERT_EQ(flux.size(), (x.size() - 1024) / 512);
    const auto want_profiles = plain_profiles(x, rate);
    const auto want_tempo = dsp::detect_bpm(x, rate);
    ASSERT_TRUE(want_tempo) << want_tempo.error().display();
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{300}, std::size_t{511}, std::size_t{512}, std::size_t{513},
          std::size_t{1023}, std::size_t{1024}, std::size_t{2047}, std::size_t{2048},
          std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{65536}, x.size()}) {
        SCOPED_TRACE(piece);
        dsp::FluxFrames pieces(x.size());
        in_pieces(pieces, piece);
        const auto got = std::move(pieces).finish();
        EXPECT_EQ(got, flux);
        const auto tempo = dsp::tempo_of_flux(got, rate);
        ASSERT_TRUE(tempo);
        EXPECT_EQ(double(tempo->bpm), double(want_tempo->bpm));

        key_chroma::PeakFrames peaks(x.size(), rate);
        in_pieces(peaks, piece);
        const auto profiles = std::move(peaks).finish();
        EXPECT_EQ(profiles.frames, want_profiles.frames);
        EXPECT_EQ(profiles.chroma, want_profiles.chroma);
        EXPECT_EQ(profiles.bass, want_profiles.bass);
    }
}

TEST(KeyTest, CorrelationAndRefusals) {
    std::array<double, 12> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::array<double, 12> flat{};
    flat.fill(1);
    EXPECT_DOUBLE_EQ(key::correlation(a, a), 1.0);
    EXPECT_EQ(key::correlation(a, flat), 0.0);
    EXPECT_EQ(key::detect_key(std::vector<float>(4095, 0.1f), 44100).error().display(),
              "audio is too short for key analysis");
    EXPECT_EQ(key::detect_key(std::vector<float>(4096, 0.0f), 44100).error().display(),
              "audio has no tonal content");
}

TEST(KeyTest, AMajorChord) {
    const auto chord = clicks_over_chord(1'000'000, 4.0); // no click within the signal but one
    std::vector<float> x(chord.begin() + 64, chord.end());
    auto v = key::detect_key(x, 44100);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->pitch_class, CanonicalKeyPitchClass::A);
    EXPECT_EQ(v->mode, KeyMode::Major);
    EXPECT_EQ(v->alternatives.size(), 3u);
    for (const auto& a : v->alternatives)
        EXPECT_FALSE(a.pitch_class == v->pitch_class && a.mode == v->mode);
}

TEST(DispatchTest, ProvidersAndCapabilities) {
    const std::vector<float> x(10, 0.0f);
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.essentia",
                                           ProcessorAnalysisCapability::KeyDetect, x, 44100)
                  .error()
                  .display(),
              "Essentia is not in this build: its only implementation (essentia.js) is AGPL-3.0, "
              "which the Quarn core does not ship. Choose Quarn DSP for key detection.");
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.aubio",
                                           ProcessorAnalysisCapability::KeyDetect, x, 44100)
                  .error()
                  .display(),
              "built-in provider vx.quarn.builtin.aubio does not support key-detect");
    EXPECT_EQ(
        detect::run_builtin_detector("vx.other", ProcessorAnalysisCapability::BpmDetect, x, 44100)
            .error()
            .display(),
        "built-in provider vx.other does not support bpm-detect");
    EXPECT_EQ(detect::run_builtin_detector("vx.quarn.builtin.dsp",
                                           ProcessorAnalysisCapability::BpmDetect, x, 44100)
                  .error()
                  .display(),
              "audio is too short for tempo analysis");
}

TEST(WorkerDetectorTest, DetectsTempoAndKeyOfAFile) {
    TempDir dir;
    write_bytes(dir / "song.wav", pcm16(clicks_over_chord(512 * 43, 10.0)));
    detect::WorkerDetector worker;
    auto doc = worker.detect(
        "vx.quarn.builtin.dsp", (dir / "song.wav").string(),
        {ProcessorAnalysisCapability::BpmDetect, ProcessorAnalysisCapability::KeyDetect});
    ASSERT_TRUE(doc) << doc.error().message;
    auto read = quarn_processor_api::processor::parse_processor_analysis_results_v1(*doc);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_NEAR(
        double(std::get<quarn_contract::sdk_types::BpmDetectionValueV1>((*read)[0].value).bpm),
        120.19, 1.0);
    EXPECT_EQ(
        std::get<quarn_contract::sdk_types::KeyDetectionValueV1>((*read)[1].value).pitch_class,
        CanonicalKeyPitchClass::A);
    auto missing = worker.detect("vx.quarn.builtin.dsp", (dir / "none.wav").string(),
                                 {ProcessorAnalysisCapability::BpmDetect});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "detector_failed");
    EXPECT_FALSE(missing.error().retryable);
}

} // namespace

namespace {

class TrackInput final : public host::ProcessorHostDeps {
public:
    explicit TrackInput(std::filesystem::path audio) : audio_(std::move(audio)) {}
    boost::asio::awaitable<std::optional<benchmark::ProcessorInput>>
    input(std::string track) const override {
        if (track != "t1") co_return std::nullopt;
        co_return benchmark::ProcessorInput{track, audio_.string(), "wav"};
    }
    boost::asio::awaitable<bool> may_run() const override { co_return true; }

private:
    std::filesystem::path audio_;
};

class NoSidecars final : public host::ProcessorSidecars {
public:
    quarn_sidecar::transport::BoundTransport transport(std::string_view id) const override {
        return quarn_sidecar::transport::BoundTransport(std::string(id), nullptr);
    }
};

TEST(BuiltinDetectionTest, TheFirstStartDefaultDetectsATrack) {
    TempDir dir;
    quarn_sidecar::testing::TestRuntime rt;
    write_bytes(dir / "song.wav", pcm16(clicks_over_chord(512 * 43, 10.0)));
    host::HostHandles handles;
    handles.sidecars = std::make_shared<NoSidecars>();
    handles.builtins = std::make_shared<builtin::client::CatalogueProviders>(
        rt.executor(), std::make_shared<detect::WorkerDetector>());
    handles.deps = std::make_shared<TrackInput>(dir / "song.wav");
    handles.timing.poll_ms = 5;
    auto made = rt.sync(
        [&] { return host::ProcessorHost::initialize(rt.executor(), dir.path(), handles); });
    ASSERT_TRUE(made) << made.error().display();
    auto processors = *made;
    ASSERT_TRUE(rt.sync([&] { return processors->schedule_analysis("t1"); }));
    ASSERT_TRUE(quarn_test::eventually([&] {
        auto jobs = processors->jobs("t1").value();
        return jobs.size() == 1 &&
               jobs[0].status == quarn_contract::processors::ProcessorJobStatus::Done;
    }));
    const auto facts = processors->detected_facts_for_track("t1").value();
    ASSERT_TRUE(facts);
    EXPECT_NEAR(*facts->bpm, 120.19, 1.0);
    EXPECT_EQ(facts->key_pitch_class, CanonicalKeyPitchClass::A);
    EXPECT_EQ(facts->key_mode, KeyMode::Major);
    processors.reset();
    rt.shutdown();
}

} // namespace

} // namespace detectors_test
