#include "quarn_processors/builtin/decode.hpp"

#include "quarn_media/wav.hpp"
#include "quarn_storage/read_file.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace quarn_processors::builtin::decode {

namespace {

using errors::ProcessorError;
using quarn_contract::media::WavCodec;

constexpr std::string_view kOutside = "Offset is outside the bounds of the DataView";

template <class T> bool read_le(std::string_view bytes, std::uint64_t offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true; // the platforms we build for are little-endian
}

} // namespace

errors::Result<DecodedAudio> decode_wav_mono(const std::string& path) {
    auto bytes = quarn_storage::read_whole_file(path, kMaxFileBytes);
    if (!bytes) return std::unexpected(ProcessorError::from_io(bytes.error()));
    if (bytes->size() > kMaxFileBytes)
        return std::unexpected(ProcessorError::message("audio exceeds the analysis size limit"));
    return decode_wav_mono_bytes(*bytes);
}

errors::Result<DecodedAudio> decode_wav_mono_bytes(std::string_view bytes) {
    auto facts = quarn_media::wav::parse_wav(bytes);
    if (!facts) return std::unexpected(ProcessorError::message(facts.error().display()));
    return decode_wav_frames(bytes, *facts);
}

errors::Result<DecodedAudio> decode_wav_frames(std::string_view bytes,
                                               const quarn_contract::media::WavFacts& facts) {
    static_assert(std::endian::native == std::endian::little);
    const std::uint64_t n =
        std::min<std::uint64_t>(facts.frames, std::uint64_t{facts.sample_rate_hz} * kMaxSeconds);
    const std::uint64_t width = facts.bits_per_sample / 8;
    const auto channels = facts.channels;
    std::vector<float> mono(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t start = facts.data_offset + k * facts.block_align_bytes;
        double sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const std::uint64_t at = start + c * width;
            double v = 0;
            bool ok = false;
            if (facts.codec == WavCodec::Pcm) {
                if (facts.bits_per_sample == 8) {
                    std::uint8_t u = 0;
                    ok = read_le(bytes, at, u);
                    v = (static_cast<double>(u) - 128.0) * 0.0078125;
                } else if (facts.bits_per_sample == 16) {
                    std::int16_t s = 0;
                    ok = read_le(bytes, at, s);
                    v = static_cast<double>(s) * 0x1p-15;
                } else if (facts.bits_per_sample == 24) {
                    std::uint8_t b[3] = {};
                    ok = read_le(bytes, at, b);
                    std::int32_t s = b[0] | (b[1] << 8) | (b[2] << 16);
                    if (s & 0x800000) s -= 0x1000000;
                    v = static_cast<double>(s) * 0x1p-23;
                } else {
                    std::int32_t s = 0;
                    ok = read_le(bytes, at, s);
                    v = static_cast<double>(s) * 0x1p-31;
                }
            } else if (facts.bits_per_sample == 32) {
                float f = 0;
                ok = read_le(bytes, at, f);
                v = f;
            } else {
                double d = 0;
                ok = read_le(bytes, at, d);
                v = d;
            }
            if (!ok) return std::unexpected(ProcessorError::message(std::string(kOutside)));
            sum += v;
        }
        const double value = sum / channels;
        if (!std::isfinite(value))
            return std::unexpected(ProcessorError::message("audio contains non-finite samples"));
        mono[static_cast<std::size_t>(k)] = static_cast<float>(value);
    }
    DecodedAudio out;
    out.duration = facts.duration_sec;
    if (facts.sample_rate_hz == kRate) {
        out.samples = std::move(mono);
        return out;
    }
    const double count = std::floor(static_cast<double>(n) * kRate / facts.sample_rate_hz);
    const auto total = static_cast<std::size_t>(std::max(1.0, count));
    const double ratio = static_cast<double>(facts.sample_rate_hz) / kRate;
    out.samples.resize(total);
    for (std::size_t j = 0; j < total; ++j) {
        const double p = static_cast<double>(j) * ratio;
        const auto i = static_cast<std::size_t>(std::floor(p));
        const double a = i < n ? mono[i] : 0.0;
        const double b = i + 1 < n ? mono[i + 1] : a;
        out.samples[j] = static_cast<float>(a + (b - a) * (p - static_cast<double>(i)));
    }
    return out;
}

} // namespace quarn_processors::builtin::decode
