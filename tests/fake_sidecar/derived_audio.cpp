#include "derived_audio.hpp"

#include "quarn_media/wav.hpp"
#include "quarn_test/wav.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace fake_derived {

namespace {

using quarn_contract::media::WavCodec;

// The source's samples where they lie, and how one is stored.
struct Pcm {
    bool floating = false;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t sample_bytes = 0;
    std::string_view frames;

    std::size_t block() const { return std::size_t{sample_bytes} * channels; }
    std::int64_t count() const { return static_cast<std::int64_t>(frames.size() / block()); }

    double get(std::int64_t frame, std::uint16_t channel) const {
        const char* p = frames.data() + static_cast<std::size_t>(frame) * block() +
                        std::size_t{channel} * sample_bytes;
        std::uint64_t bits = 0;
        for (std::uint32_t i = 0; i < sample_bytes; ++i)
            bits |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        if (floating)
            return sample_bytes == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits))
                                     : std::bit_cast<double>(bits);
        if (sample_bytes == 1) return (static_cast<double>(bits) - 128) / 128;
        const unsigned width = 8 * sample_bytes;
        const auto value = static_cast<std::int64_t>(bits << (64 - width)) >> (64 - width);
        return static_cast<double>(value) / static_cast<double>(std::int64_t{1} << (width - 1));
    }

    void put(std::string& out, double v) const {
        v = std::clamp(v, -1.0, 1.0);
        if (floating) {
            if (sample_bytes == 4)
                quarn_test::wav::put_sample(out, static_cast<float>(v));
            else
                quarn_test::wav::put_sample(out, v);
            return;
        }
        const unsigned width = 8 * sample_bytes;
        const double full = static_cast<double>(std::int64_t{1} << (width - 1));
        const auto value = std::clamp(std::llround(v * full), -static_cast<long long>(full),
                                      static_cast<long long>(full) - 1);
        if (sample_bytes == 1)
            quarn_test::wav::put(out, static_cast<std::uint64_t>(value + 128), 1);
        else
            quarn_test::wav::put(out, static_cast<std::uint64_t>(value),
                                 static_cast<int>(sample_bytes));
    }

    std::string file(std::string data) const {
        return quarn_test::wav::file({floating ? quarn_test::wav::kFloat : quarn_test::wav::kPcm,
                                      channels, rate, static_cast<std::uint16_t>(8 * sample_bytes)},
                                     data);
    }
};

std::expected<Pcm, std::string> read(std::string_view wav) {
    auto facts = quarn_media::wav::parse_wav(wav);
    if (!facts) return std::unexpected("source audio is not a WAV file: " + facts.error().message);
    Pcm pcm;
    pcm.floating = facts->codec == WavCodec::IeeeFloat;
    pcm.channels = static_cast<std::uint16_t>(facts->channels);
    pcm.rate = facts->sample_rate_hz;
    pcm.sample_bytes = facts->channels ? facts->block_align_bytes / facts->channels : 0;
    const bool stored = pcm.floating ? pcm.sample_bytes == 4 || pcm.sample_bytes == 8
                                     : pcm.sample_bytes >= 1 && pcm.sample_bytes <= 4;
    if (pcm.channels == 0 || pcm.rate == 0 || !stored || pcm.block() != facts->block_align_bytes)
        return std::unexpected(std::string("source audio's sample format is not supported"));
    const auto data = wav.substr(facts->data_offset, facts->data_bytes);
    pcm.frames = data.substr(0, data.size() - data.size() % pcm.block());
    return pcm;
}

std::int64_t frame_at(double seconds, std::uint32_t rate) {
    return static_cast<std::int64_t>(std::llround(seconds * rate));
}

} // namespace

std::expected<std::string, std::string> replaced(std::string_view source, Section section,
                                                 const fake_tone::Voice& voice) {
    auto pcm = read(source);
    if (!pcm) return std::unexpected(pcm.error());
    const std::int64_t frames = pcm->count();
    const std::int64_t start = frame_at(section.start_sec, pcm->rate);
    const std::int64_t end = frame_at(section.end_sec, pcm->rate);
    if (!(start < end)) return std::unexpected(std::string("the section is empty"));
    // The output's frame i is the source's frame i - before.
    const std::int64_t before = std::max<std::int64_t>(0, -start);
    const std::int64_t after = std::max<std::int64_t>(0, end - frames);
    const std::int64_t fade = std::max<std::int64_t>(1, frame_at(kCrossfadeSec, pcm->rate));
    // A section edge fades only where kept source lies beyond it.
    const bool kept_before = start > 0;
    const bool kept_after = end < frames;
    const fake_tone::Voice::Tones tones(voice);
    std::string out;
    out.reserve(static_cast<std::size_t>(before + frames + after) * pcm->block());
    for (std::int64_t i = 0; i < before + frames + after; ++i) {
        const std::int64_t j = i - before;
        if (j < start || j >= end) {
            out.append(
                pcm->frames.substr(static_cast<std::size_t>(j) * pcm->block(), pcm->block()));
            continue;
        }
        double weight = 1; // of the new section against the source beneath it
        if (kept_before) weight = std::min(weight, static_cast<double>(j - start + 1) / fade);
        if (kept_after) weight = std::min(weight, static_cast<double>(end - j) / fade);
        const double made = tones.at(static_cast<double>(i) / pcm->rate);
        const bool under = weight < 1 && j >= 0 && j < frames;
        for (std::uint16_t c = 0; c < pcm->channels; ++c)
            pcm->put(out, under ? weight * made + (1 - weight) * pcm->get(j, c) : made);
    }
    return pcm->file(std::move(out));
}

std::expected<std::string, std::string> covered(std::string_view source, double seconds,
                                                double strength, const fake_tone::Voice& voice) {
    auto pcm = read(source);
    if (!pcm) return std::unexpected(pcm.error());
    const double share = std::clamp(std::isfinite(strength) ? strength : 0.5, 0.0, 1.0);
    const std::int64_t frames = pcm->count();
    const std::int64_t total = std::max<std::int64_t>(0, frame_at(seconds, pcm->rate));
    const fake_tone::Voice::Tones tones(voice);
    std::string out;
    out.reserve(static_cast<std::size_t>(total) * pcm->block());
    for (std::int64_t i = 0; i < total; ++i) {
        const double made = tones.at(static_cast<double>(i) / pcm->rate);
        for (std::uint16_t c = 0; c < pcm->channels; ++c)
            pcm->put(out, i < frames ? share * made + (1 - share) * pcm->get(i, c) : made);
    }
    return pcm->file(std::move(out));
}

} // namespace fake_derived
