#include "quarn_stems/mix/wav_io.hpp"

#include "quarn_media/analysis.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"

#include <cmath>

namespace quarn_stems::mix::wav_io {

namespace {

using quarn_media::analysis::LayoutTag;
using quarn_media::analysis::sample_as;
using quarn_media::analysis::SampleLayout;

template <SampleLayout L>
Refusal<void> decode_into(std::span<const std::byte> bytes,
                          const quarn_contract::media::WavFacts& facts, std::vector<float>& out) {
    const std::uint64_t width = facts.bits_per_sample / 8;
    for (std::uint64_t f = 0; f < facts.frames; ++f) {
        for (std::uint64_t c = 0; c < facts.channels; ++c) {
            const std::uint64_t at = facts.data_offset + f * facts.block_align_bytes + c * width;
            // The reader has checked the data chunk; this only guards against a fact it missed.
            if (at > bytes.size() || bytes.size() - at < width)
                return std::unexpected(std::string("stem audio is truncated"));
            const float v = static_cast<float>(sample_as<L>(bytes.data() + at));
            if (!std::isfinite(v))
                return std::unexpected(std::string("stem audio contains non-finite samples"));
            out.push_back(v);
        }
    }
    return {};
}

} // namespace

Refusal<StemBuffer> decode_stem_wav(std::span<const std::byte> bytes) {
    auto facts = quarn_media::wav::parse_wav(bytes);
    if (!facts) return std::unexpected(facts.error().message);
    if (facts->channels != 1 && facts->channels != 2)
        return std::unexpected(std::string("stems must be mono or stereo"));
    StemBuffer buffer;
    buffer.sample_rate = facts->sample_rate_hz;
    buffer.channels = static_cast<std::uint16_t>(facts->channels);
    buffer.samples.reserve(facts->frames * facts->channels);
    Refusal<void> done;
    done = with_layout(quarn_media::analysis::sample_layout(*facts),
                       [&]<SampleLayout L>(LayoutTag<L>) {
                           return decode_into<L>(bytes, *facts, buffer.samples);
                       });
    if (!done) return std::unexpected(std::move(done.error()));
    return buffer;
}

std::vector<std::byte> encode_wav_f32(const StemBuffer& buffer) {
    return quarn_media::master::writer::float_wav(std::span<const float>(buffer.samples),
                                                  buffer.channels, buffer.sample_rate);
}

} // namespace quarn_stems::mix::wav_io
