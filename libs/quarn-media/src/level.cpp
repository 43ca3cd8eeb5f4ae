#include "quarn_media/level.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

namespace quarn_media::level {

namespace {

// Parsed and within the analysis limits (the bucket limit is not in question here).
Result<wav::WavFacts> checked_facts(wav::Bytes bytes) {
    auto facts = wav::parse_wav(bytes);
    if (!facts) return std::unexpected(WavAnalysisError(std::move(facts.error())));
    if (auto limits = analysis::check_analysis_limits(*facts, analysis::kMaxBuckets); !limits)
        return std::unexpected(limits.error());
    return std::move(*facts);
}

// Every frame in order, in blocks of frames converted to doubles in one layout (known when this
// is compiled), each block handed to `visit` as interleaved values; a non-finite float sample
// stops the reading with its error before its block is handed on.
template <analysis::SampleLayout L, class Visit>
Result<void> each_block(wav::Bytes bytes, const wav::WavFacts& facts, Visit&& visit) {
    constexpr bool kFloat =
        L == analysis::SampleLayout::Float32 || L == analysis::SampleLayout::Float64;
    constexpr std::uint64_t kBlockFrames = 4096;
    const std::uint64_t width = facts.bits_per_sample / 8;
    const std::uint32_t channels = facts.channels;
    std::vector<double> block(kBlockFrames * channels);
    const std::byte* frame = bytes.data() + facts.data_offset;
    for (std::uint64_t first = 0; first < facts.frames; first += kBlockFrames) {
        const std::uint64_t n = std::min(kBlockFrames, facts.frames - first);
        double* out = block.data();
        for (std::uint64_t i = 0; i < n; ++i, frame += facts.block_align_bytes) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                const double s = analysis::sample_as<L>(frame + c * width);
                if constexpr (kFloat)
                    if (!std::isfinite(s))
                        return std::unexpected(analysis::non_finite_sample(first + i, c));
                *out++ = s;
            }
        }
        visit(std::span<const double>(block.data(), n * channels));
    }
    return {};
}

// A rounded value never carries a negative zero.
double positive_zero(double v) {
    return v == 0 ? 0.0 : v;
}

// Every sample of the file in one layout, known when this is compiled; integer PCM is always
// finite, so only floats are checked.
template <analysis::SampleLayout L>
Result<void> decode_as(wav::Bytes bytes, const wav::WavFacts& facts, std::vector<double>& out) {
    constexpr bool kFloat =
        L == analysis::SampleLayout::Float32 || L == analysis::SampleLayout::Float64;
    const std::uint64_t width = facts.bits_per_sample / 8;
    const std::uint32_t channels = facts.channels;
    const std::byte* frame = bytes.data() + facts.data_offset;
    out.reserve(facts.frames * channels);
    for (std::uint64_t i = 0; i < facts.frames; ++i, frame += facts.block_align_bytes) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const double s = analysis::sample_as<L>(frame + c * width);
            if constexpr (kFloat)
                if (!std::isfinite(s)) return std::unexpected(analysis::non_finite_sample(i, c));
            out.push_back(s);
        }
    }
    return {};
}

// The first non-finite sample of a float file, in file order.
template <analysis::SampleLayout L>
Result<void> all_finite(wav::Bytes bytes, const wav::WavFacts& facts) {
    const std::uint64_t width = facts.bits_per_sample / 8;
    const std::byte* frame = bytes.data() + facts.data_offset;
    for (std::uint64_t i = 0; i < facts.frames; ++i, frame += facts.block_align_bytes)
        for (std::uint32_t c = 0; c < facts.channels; ++c)
            if (!std::isfinite(analysis::sample_as<L>(frame + c * width)))
                return std::unexpected(analysis::non_finite_sample(i, c));
    return {};
}

} // namespace

Result<wav::WavFacts> check_decodable(wav::Bytes bytes) {
    using analysis::SampleLayout;
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    Result<void> finite;
    if (analysis::sample_layout(*facts) == SampleLayout::Float32)
        finite = all_finite<SampleLayout::Float32>(bytes, *facts);
    else if (analysis::sample_layout(*facts) == SampleLayout::Float64)
        finite = all_finite<SampleLayout::Float64>(bytes, *facts);
    if (!finite) return std::unexpected(finite.error());
    return facts;
}

Result<DecodedWav> decode(wav::Bytes bytes) {
    using analysis::LayoutTag;
    using analysis::SampleLayout;
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    DecodedWav out;
    Result<void> read;
    read = with_layout(analysis::sample_layout(*facts), [&]<SampleLayout L>(LayoutTag<L>) {
        return decode_as<L>(bytes, *facts, out.samples);
    });
    if (!read) return std::unexpected(read.error());
    out.facts = std::move(*facts);
    return out;
}

Result<OutputLevel> measure_output_level(wav::Bytes bytes) {
    auto facts = checked_facts(bytes);
    if (!facts) return std::unexpected(facts.error());
    using analysis::LayoutTag;
    using analysis::SampleLayout;
    lufs::LoudnessMeter loudness(facts->channels, facts->sample_rate_hz, facts->frames);
    true_peak::TruePeakMeter peak(facts->channels);
    auto pass = [&](auto&& visit) {
        return with_layout(analysis::sample_layout(*facts), [&]<SampleLayout L>(LayoutTag<L>) {
            return each_block<L>(bytes, *facts, visit);
        });
    };
    auto peak_pass = [&] {
        return pass([&](std::span<const double> block) { peak.push_interleaved(block); });
    };
    // The two meters are independent, so they read the audio side by side: an import waits on
    // this measure after its decode, and the true peak takes about twice the loudness's time.
    std::future<Result<void>> peak_read;
    try {
        peak_read = std::async(std::launch::async, peak_pass);
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
    }
    auto read = pass([&](std::span<const double> block) { loudness.push_interleaved(block); });
    auto peak_done = peak_read.valid() ? peak_read.get() : peak_pass();
    if (!read) return std::unexpected(read.error());
    if (!peak_done) return std::unexpected(peak_done.error());

    OutputLevel out;
    const double tp = peak.finish();
    if (tp > 0) {
        const double d = 20 * std::log10(tp);
        out.true_peak_dbtp = positive_zero(std::round(d * 100) / 100);
        out.gain_db = positive_zero(std::floor(std::min(-1.0 - d, 0.0) * 100) / 100);
    }
    if (auto l = loudness.finish()) out.loudness_lufs = positive_zero(std::round(*l * 100) / 100);
    return out;
}

} // namespace quarn_media::level
