// The detectors' work split into ranges of a signal, each worked out from its own samples alone:
// the mono decode of a range of the signal from the frames it names, the tempo detector's flux
// and the key detector's peaks of a range of their frames. Put end to end, the ranges give the
// bits of the whole.
#include "wav_writer.hpp"

#include "quarn_test/wav.hpp"

#include "quarn_media/wav.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/dsp.hpp"
#include "quarn_processors/builtin/key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace frame_ranges_test {

namespace {

using namespace quarn_processors::builtin;
using quarn_processors::testing::clicks_over_tones;

// Ranges of 0 … n: the ends of each, in order. Each table below is a way to cut the whole.
using Cuts = std::vector<std::size_t>;

std::vector<std::pair<std::size_t, std::size_t>> ranges(const Cuts& cuts) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t first = 0;
    for (std::size_t end : cuts) {
        out.emplace_back(first, end);
        first = end;
    }
    return out;
}

// Every way to cut n things the tests try: whole; in two; eight parts of about the same length
// as the stem measurer cuts them; one thing alone at each end; an empty range in the middle.
std::vector<Cuts> cuttings(std::size_t n) {
    Cuts eight;
    for (std::size_t p = 1; p <= 8; ++p)
        eight.push_back(n * p / 8);
    return {{n}, {n / 2, n}, eight, {1, n - 1, n}, {n / 3, n / 3, n}};
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v)
        out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double x : v)
        out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

// The samples first … end − 1 of the file's mono decode, from the frames the range names handed
// over `piece` frames at a time.
std::vector<float> decode_range(const std::string& wav, std::uint64_t first, std::uint64_t end,
                                std::size_t piece) {
    const auto facts = quarn_media::wav::parse_wav(wav).value();
    decode::MonoFrames mono(facts, first, end);
    const std::string_view data = std::string_view(wav).substr(facts.data_offset, facts.data_bytes);
    const std::size_t align = facts.block_align_bytes;
    std::vector<float> out;
    auto take = [&](const auto& signal) {
        EXPECT_TRUE(signal) << signal.error().display();
        if (signal) out.insert(out.end(), signal->begin(), signal->end());
    };
    for (std::uint64_t at = mono.frames_from(); at < mono.frames_end(); at += piece) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, mono.frames_end() - at);
        take(mono.add(data.substr(static_cast<std::size_t>(at * align),
                                  static_cast<std::size_t>(n * align))));
    }
    take(mono.finish());
    return out;
}

std::string float_stereo(std::size_t frames, std::uint32_t rate) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(2 * frames);
    for (auto& v : samples)
        v = value(rng);
    return quarn_test::wav::file(
        {3, 2, rate, 32},
        std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
}

std::string pcm16_stereo(std::size_t frames, std::uint32_t rate) {
    std::mt19937 rng(9);
    std::string data(frames * 4, '\0');
    for (auto& b : data)
        b = static_cast<char>(rng());
    return quarn_test::wav::file({1, 2, rate, 16}, data);
}

} // namespace

// At the decode's own rate and at rates it brings to it (up and down), in pieces of a frame and
// of many: each range gives its own samples, and the ranges together the whole decode's bits,
// the last ones (past the last sample but one, made at the end) included.
TEST(FrameRangesTest, MonoRangesGiveTheWholeDecode) {
    struct Case {
        const char* name;
        std::string wav;
    };
    const Case cases[] = {
        {"16-bit stereo, 44.1 kHz", pcm16_stereo(5003, 44100)},
        {"16-bit stereo, 48 kHz", pcm16_stereo(5003, 48000)},
        {"float stereo, 22.05 kHz", float_stereo(2501, 22050)},
        {"float stereo, 96 kHz", float_stereo(9001, 96000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = decode::decode_wav_mono_bytes(c.wav).value().samples;
        const auto facts = quarn_media::wav::parse_wav(c.wav).value();
        ASSERT_EQ(decode::MonoFrames(facts).samples(), whole.size());
        for (const auto& cuts : cuttings(whole.size()))
            for (std::size_t piece : {std::size_t{1}, std::size_t{777}}) {
                SCOPED_TRACE(::testing::Message()
                             << cuts.size() << " ranges, " << piece << " frames a piece");
                std::vector<float> joined;
                for (const auto& [first, end] : ranges(cuts)) {
                    const auto part = decode_range(c.wav, first, end, piece);
                    ASSERT_EQ(part.size(), end - first) << first << " … " << end;
                    joined.insert(joined.end(), part.begin(), part.end());
                }
                EXPECT_EQ(bits(joined), bits(whole));
            }
    }
}

// A range needs only the frames it names: more are refused, and so is its end before all of
// them came. Past the decode's first 480 seconds no frame is named.
TEST(FrameRangesTest, MonoRangesTakeTheirFramesAlone) {
    const auto wav = pcm16_stereo(1000, 44100);
    const auto facts = quarn_media::wav::parse_wav(wav).value();
    const std::string_view data = std::string_view(wav).substr(facts.data_offset);
    auto refused = [](const auto& r) {
        return !r && r.error().display() == decode::kNotWholeFrames;
    };
    decode::MonoFrames mono(facts, 100, 300);
    EXPECT_EQ(mono.frames_from(), 100u);
    EXPECT_EQ(mono.frames_end(), 300u);
    EXPECT_TRUE(refused(mono.add(data.substr(400, 4 * 201)))); // one frame too many
    EXPECT_TRUE(mono.add(data.substr(400, 4 * 150)));
    EXPECT_TRUE(refused(mono.finish())); // 50 frames short
    EXPECT_EQ(mono.add(data.substr(1000, 4 * 50)).value().size(), 50u);
    EXPECT_TRUE(mono.finish());

    // Ends past the signal's are taken as its end.
    decode::MonoFrames beyond(facts, 900, 5000);
    EXPECT_EQ(beyond.frames_from(), 900u);
    EXPECT_EQ(beyond.frames_end(), 1000u);

    // 600 s of 8-bit mono at 8000 Hz: the last range of the signal ends with the first 480 s.
    const auto long_file =
        quarn_test::wav::file({1, 1, 8000, 8}, std::string(8000 * 600, static_cast<char>(192)));
    const auto whole = decode::decode_wav_mono_bytes(long_file).value().samples;
    const auto long_facts = quarn_media::wav::parse_wav(long_file).value();
    decode::MonoFrames last(long_facts, whole.size() - 5000, whole.size());
    EXPECT_EQ(last.frames_end(), 8000u * 480);
    const auto tail = decode_range(long_file, whole.size() - 5000, whole.size(), 8000);
    EXPECT_EQ(bits(tail), bits(std::vector<float>(whole.end() - 5000, whole.end())));
}

// The tempo detector's flux and the key detector's peaks of ranges of their frames, each from
// the samples the range names handed over in pieces: the flux put end to end is the whole
// signal's (a range's first frame is measured against the frame before it, as in the whole), and
// the peaks joined in order give the whole signal's profiles.
TEST(FrameRangesTest, DetectorRangesGiveTheWholeSignalsValues) {
    const double rate = 44100;
    const auto x = clicks_over_tones(static_cast<std::size_t>(rate * 6.5) + 333, 13);
    auto hand_over = [&](auto& frames, std::size_t piece) {
        const std::size_t from = frames.first_sample();
        const std::size_t to = frames.end_sample();
        ASSERT_LE(to, x.size());
        for (std::size_t at = from; at < to; at += piece)
            frames.add(std::span(x).subspan(at, std::min(piece, to - at)));
    };

    dsp::FluxFrames whole_flux(x.size());
    EXPECT_EQ(whole_flux.first_sample(), 0u);
    hand_over(whole_flux, x.size());
    const auto flux = std::move(whole_flux).finish();
    ASSERT_EQ(flux.size(), dsp::FluxFrames::frames(x.size()));
    key_chroma::PeakFrames whole_peaks(x.size(), rate);
    hand_over(whole_peaks, x.size());
    const auto profiles = std::move(whole_peaks).finish();
    ASSERT_EQ(profiles.frames, key_chroma::PeakFrames::frames(x.size()));
    ASSERT_GT(*std::max_element(flux.begin(), flux.end()), 0.0);
    ASSERT_GT(*std::max_element(profiles.chroma.begin(), profiles.chroma.end()), 0.0);

    for (std::size_t piece : {std::size_t{700}, std::size_t{1} << 16})
        for (const auto& cuts : cuttings(flux.size())) {
            SCOPED_TRACE(::testing::Message() << cuts.size() << " flux ranges, " << piece);
            std::vector<double> joined;
            for (const auto& [first, end] : ranges(cuts)) {
                dsp::FluxFrames part(x.size(), first, end);
                hand_over(part, piece);
                const auto values = std::move(part).finish();
                ASSERT_EQ(values.size(), end - first);
                joined.insert(joined.end(), values.begin(), values.end());
            }
            EXPECT_EQ(bits(joined), bits(flux));
        }
    for (std::size_t piece : {std::size_t{700}, std::size_t{1} << 16})
        for (const auto& cuts : cuttings(profiles.frames)) {
            SCOPED_TRACE(::testing::Message() << cuts.size() << " peak ranges, " << piece);
            std::optional<key_chroma::PeakFrames> joined;
            for (const auto& [first, end] : ranges(cuts)) {
                key_chroma::PeakFrames part(x.size(), rate, first, end);
                hand_over(part, piece);
                if (joined)
                    joined->join(std::move(part));
                else
                    joined.emplace(std::move(part));
            }
            const auto got = std::move(*joined).finish();
            EXPECT_EQ(got.frames, profiles.frames);
            EXPECT_EQ(bits(std::vector<double>(got.chroma.begin(), got.chroma.end())),
                      bits(std::vector<double>(profiles.chroma.begin(), profiles.chroma.end())));
            EXPECT_EQ(bits(std::vector<double>(got.bass.begin(), got.bass.end())),
                      bits(std::vector<double>(profiles.bass.begin(), profiles.bass.end())));
        }
}

} // namespace frame_ranges_test
