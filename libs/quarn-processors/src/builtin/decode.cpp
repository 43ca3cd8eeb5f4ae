#include "quarn_processors/builtin/decode.hpp"

#include "quarn_json/vector_width.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "quarn_storage/read_file.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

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

namespace {

// The mono value of frame k as every format is read: the channels' values added in order in
// doubles and divided by their count. An error text when a sample lies outside the bytes or the
// value is not finite.
std::optional<std::string_view> frame_value(std::string_view bytes,
                                            const quarn_contract::media::WavFacts& facts,
                                            std::uint64_t k, float& out) {
    const std::uint64_t width = facts.bits_per_sample / 8;
    const auto channels = facts.channels;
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
        if (!ok) return kOutside;
        sum += v;
    }
    const double value = sum / channels;
    if (!std::isfinite(value)) return "audio contains non-finite samples";
    out = static_cast<float>(value);
    return std::nullopt;
}

enum class Layout { U8, S16, S24, S32, F32, F64 };

template <Layout L> double value_at(const char* p) {
    if constexpr (L == Layout::U8) {
        return (static_cast<double>(static_cast<std::uint8_t>(*p)) - 128.0) * 0.0078125;
    } else if constexpr (L == Layout::S16) {
        std::int16_t s;
        std::memcpy(&s, p, sizeof s);
        return static_cast<double>(s) * 0x1p-15;
    } else if constexpr (L == Layout::S24) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(p);
        std::int32_t s = b[0] | (b[1] << 8) | (b[2] << 16);
        if (s & 0x800000) s -= 0x1000000;
        return static_cast<double>(s) * 0x1p-23;
    } else if constexpr (L == Layout::S32) {
        std::int32_t s;
        std::memcpy(&s, p, sizeof s);
        return static_cast<double>(s) * 0x1p-31;
    } else if constexpr (L == Layout::F32) {
        float f;
        std::memcpy(&f, p, sizeof f);
        return f;
    } else {
        double d;
        std::memcpy(&d, p, sizeof d);
        return d;
    }
}

// frame_value for frames 0 … count − 1, all of whose samples lie inside the bytes, with the
// layout picked once: the index of the first frame whose value is not finite, else count.
template <Layout L>
std::uint64_t inside_frames(std::string_view bytes, const quarn_contract::media::WavFacts& facts,
                            std::uint64_t count, float* mono) {
    const std::uint64_t width = facts.bits_per_sample / 8;
    const auto channels = facts.channels;
    const char* base = bytes.data() + facts.data_offset;
    for (std::uint64_t k = 0; k < count; ++k) {
        const char* frame = base + k * facts.block_align_bytes;
        double sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c)
            sum += value_at<L>(frame + c * width);
        const double value = sum / channels;
        if (!std::isfinite(value)) return k;
        mono[k] = static_cast<float>(value);
    }
    return count;
}

template <Layout L>
constexpr std::uint64_t kWidth = L == Layout::U8    ? 1
                                 : L == Layout::S16 ? 2
                                 : L == Layout::S24 ? 3
                                                    : 4;

// inside_frames for packed integer frames of one or two channels: an integer sample is always
// finite and the mean's divisor is a power of two known here, so the loop needs no check and can
// take several frames at a time; every value is the one inside_frames gives. The same steps at
// each vector width (a conversion, a product by a power of two, one sum and one rounding to
// single precision, each on its own), so every width gives the same bits.
template <Layout L, std::uint32_t kChannels>
[[gnu::always_inline]] inline void packed_of(const char* base, std::uint64_t count, float* mono) {
    constexpr std::uint64_t kFrame = kChannels * kWidth<L>;
    if constexpr (L == Layout::S16) {
        // The mean of one or two 16-bit samples is their integer sum (at most 17 bits, exact in
        // single precision) times a power of two: the doubles' steps give that very value, with
        // no rounding anywhere, so single precision gives it twice as many frames at a time.
        static_assert(kChannels == 1 || kChannels == 2, "the scale below is a mean of one or two");
        constexpr float kScale = kChannels == 1 ? 0x1p-15f : 0x1p-16f;
        for (std::uint64_t k = 0; k < count; ++k) {
            const char* frame = base + k * kFrame;
            std::int32_t sum = 0;
            for (std::uint32_t c = 0; c < kChannels; ++c) {
                std::int16_t s;
                std::memcpy(&s, frame + c * kWidth<L>, sizeof s);
                sum += s;
            }
            mono[k] = static_cast<float>(sum) * kScale;
        }
        return;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const char* frame = base + k * kFrame;
        double sum = 0;
        for (std::uint32_t c = 0; c < kChannels; ++c)
            sum += value_at<L>(frame + c * kWidth<L>);
        mono[k] = static_cast<float>(sum / kChannels);
    }
}

template <Layout L, std::uint32_t kChannels>
void packed_sse2(const char* base, std::uint64_t count, float* mono) {
    packed_of<L, kChannels>(base, count, mono);
}
template <Layout L, std::uint32_t kChannels>
[[gnu::target("avx2")]] void packed_avx2(const char* base, std::uint64_t count, float* mono) {
    packed_of<L, kChannels>(base, count, mono);
}
template <Layout L, std::uint32_t kChannels>
[[gnu::target("avx512f")]] void packed_avx512(const char* base, std::uint64_t count, float* mono) {
    packed_of<L, kChannels>(base, count, mono);
}

using PackedLoop = void (*)(const char* base, std::uint64_t count, float* mono);

bool width_allowed(int width) {
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    return width == 2 || (width == 4 && allows(Unit::Avx2)) || (width == 8 && allows(Unit::Avx512));
}

// The widest the processor runs under the cap, chosen once (tests may choose another).
std::atomic<int>& chosen_width() {
    static std::atomic<int> chosen = width_allowed(8) ? 8 : width_allowed(4) ? 4 : 2;
    return chosen;
}

template <Layout L, std::uint32_t kChannels> PackedLoop packed_loop() {
    switch (chosen_width().load(std::memory_order_relaxed)) {
    case 8:
        return &packed_avx512<L, kChannels>;
    case 4:
        return &packed_avx2<L, kChannels>;
    default:
        return &packed_sse2<L, kChannels>;
    }
}

// The packed loop where the layout and channel count have one; false where they do not.
template <Layout L>
bool packed_frames(std::string_view bytes, const quarn_contract::media::WavFacts& facts,
                   std::uint64_t count, float* mono) {
    if constexpr (L == Layout::F32 || L == Layout::F64) {
        return false;
    } else {
        if (facts.block_align_bytes != facts.channels * kWidth<L>) return false;
        const char* base = bytes.data() + facts.data_offset;
        if (facts.channels == 1)
            packed_loop<L, 1>()(base, count, mono);
        else if (facts.channels == 2)
            packed_loop<L, 2>()(base, count, mono);
        else
            return false;
        return true;
    }
}

template <Layout L>
std::uint64_t frames_of(std::string_view bytes, const quarn_contract::media::WavFacts& facts,
                        std::uint64_t count, float* mono) {
    if (packed_frames<L>(bytes, facts, count, mono)) return count;
    return inside_frames<L>(bytes, facts, count, mono);
}

std::optional<Layout> layout_of(const quarn_contract::media::WavFacts& facts) {
    if (facts.codec == WavCodec::Pcm) {
        switch (facts.bits_per_sample) {
        case 8:
            return Layout::U8;
        case 16:
            return Layout::S16;
        case 24:
            return Layout::S24;
        case 32:
            return Layout::S32;
        default:
            return std::nullopt;
        }
    }
    if (facts.bits_per_sample == 32) return Layout::F32;
    if (facts.bits_per_sample == 64) return Layout::F64;
    return std::nullopt;
}

} // namespace

namespace {

// The frames decoded: those of at most the first kMaxSeconds.
std::uint64_t kept_frames(const quarn_contract::media::WavFacts& facts) {
    return std::min<std::uint64_t>(facts.frames, std::uint64_t{facts.sample_rate_hz} * kMaxSeconds);
}

// Room for the frames decoded, none of it filled yet.
std::vector<float> reserved_for(const quarn_contract::media::WavFacts& facts) {
    const std::uint64_t n = kept_frames(facts);
    // Four minutes of stereo are some 40 MB of samples: room asked for in huge pages before it is
    // filled takes a few dozen page faults instead of ten thousand.
    std::vector<float> mono;
    mono.reserve(static_cast<std::size_t>(n));
    quarn_storage::memory::prefer_huge_pages(mono.data(), mono.capacity() * sizeof(float));
    return mono;
}

// Frames 0 … count − 1 of the data at `facts.data_offset`, all of whose samples lie inside the
// bytes, through the loop made for their layout: the index of the first frame whose value is
// not finite, else count; nullopt for a layout without such a loop.
std::optional<std::uint64_t> inside_of(std::string_view bytes,
                                       const quarn_contract::media::WavFacts& facts,
                                       std::uint64_t count, float* mono) {
    const auto layout = layout_of(facts);
    if (!layout) return std::nullopt;
    switch (*layout) {
    case Layout::U8:
        return frames_of<Layout::U8>(bytes, facts, count, mono);
    case Layout::S16:
        return frames_of<Layout::S16>(bytes, facts, count, mono);
    case Layout::S24:
        return frames_of<Layout::S24>(bytes, facts, count, mono);
    case Layout::S32:
        return frames_of<Layout::S32>(bytes, facts, count, mono);
    case Layout::F32:
        return frames_of<Layout::F32>(bytes, facts, count, mono);
    case Layout::F64:
        return frames_of<Layout::F64>(bytes, facts, count, mono);
    }
    return std::nullopt;
}

} // namespace

namespace detail {

// Linear interpolation to 44100 Hz of n samples at `rate`, given in order in pieces: output j is
// the value between samples i = ⌊j·rate/44100⌋ and i + 1 (the last sample past the end, zero past
// that), worked out as soon as both have come, so that a piece's outputs need only the sample
// before it.
class Resampler {
public:
    Resampler(std::uint64_t n, std::uint32_t rate)
        : n_(n), ratio_(static_cast<double>(rate) / kRate),
          total_(static_cast<std::uint64_t>(std::max(
              1.0, std::floor(static_cast<double>(n) * kRate / static_cast<double>(rate))))),
          end_(total_) {}

    std::uint64_t total() const { return total_; }

    // The sample output j starts from.
    std::uint64_t input_of(std::uint64_t j) const {
        return static_cast<std::uint64_t>(std::floor(static_cast<double>(j) * ratio_));
    }
    // Outputs first … end − 1 alone, from the samples from input_of(first) on.
    void only(std::uint64_t first, std::uint64_t end) {
        next_ = first;
        end_ = end;
        received_ = first < end ? input_of(first) : 0;
    }

    // The outputs the samples so far and `in` allow, appended to `out`.
    void add(std::span<const float> in, std::vector<float>& out) {
        const std::uint64_t base = received_;
        received_ += in.size();
        // Every output left needs sample i ≥ base − 1: the last add stopped at one whose i + 1
        // had not come.
        auto at = [&](std::uint64_t i) -> double { return i < base ? last_ : in[i - base]; };
        for (; next_ < end_; ++next_) {
            const double p = static_cast<double>(next_) * ratio_;
            const auto i = static_cast<std::uint64_t>(std::floor(p));
            if (i + 1 >= received_) break;
            const double a = at(i);
            const double b = at(i + 1);
            out.push_back(static_cast<float>(a + (b - a) * (p - static_cast<double>(i))));
        }
        if (!in.empty()) last_ = in.back();
    }

    // The outputs past the last sample, once all n have come.
    void finish(std::vector<float>& out) {
        for (; next_ < end_; ++next_) {
            const double p = static_cast<double>(next_) * ratio_;
            const auto i = static_cast<std::uint64_t>(std::floor(p));
            const double a = i + 1 == n_ ? static_cast<double>(last_) : 0.0;
            const double b = a;
            out.push_back(static_cast<float>(a + (b - a) * (p - static_cast<double>(i))));
        }
    }

private:
    std::uint64_t n_;
    double ratio_;
    std::uint64_t total_;
    std::uint64_t end_;          // outputs next_ … end_ − 1 are left to make
    std::uint64_t next_ = 0;     // the next output
    std::uint64_t received_ = 0; // the samples come so far
    float last_ = 0;             // the last of them
};

} // namespace detail

namespace {

using detail::Resampler;

// The decoded frames at 44100 Hz.
DecodedAudio at_rate(std::vector<float> mono, const quarn_contract::media::WavFacts& facts) {
    DecodedAudio out;
    out.duration = facts.duration_sec;
    if (facts.sample_rate_hz == kRate) {
        out.samples = std::move(mono);
        return out;
    }
    Resampler resampler(mono.size(), facts.sample_rate_hz);
    out.samples.reserve(static_cast<std::size_t>(resampler.total()));
    resampler.add(mono, out.samples);
    resampler.finish(out.samples);
    return out;
}

} // namespace

errors::Result<DecodedAudio> decode_wav_frames(std::string_view bytes,
                                               const quarn_contract::media::WavFacts& facts) {
    static_assert(std::endian::native == std::endian::little);
    std::vector<float> mono = reserved_for(facts);
    mono.resize(mono.capacity());
    const std::uint64_t n = mono.size();
    // The frames wholly inside the bytes go through a loop made for their layout; the rest (and
    // any layout without one) frame by frame, reading each sample with its bounds checked.
    std::uint64_t k = 0;
    const std::uint64_t span = std::uint64_t{facts.channels} * (facts.bits_per_sample / 8);
    if (facts.channels > 0 && facts.block_align_bytes > 0 && facts.data_offset <= bytes.size() &&
        span <= bytes.size() - facts.data_offset) {
        const std::uint64_t inside = std::min<std::uint64_t>(
            n, (bytes.size() - facts.data_offset - span) / facts.block_align_bytes + 1);
        k = inside_of(bytes, facts, inside, mono.data()).value_or(0);
    }
    for (; k < n; ++k)
        if (auto failed = frame_value(bytes, facts, k, mono[static_cast<std::size_t>(k)]))
            return std::unexpected(ProcessorError::message(std::string(*failed)));
    return at_rate(std::move(mono), facts);
}

MonoFrames::MonoFrames(const quarn_contract::media::WavFacts& facts)
    : facts_(facts), keep_(kept_frames(facts)), end_(facts.frames) {
    facts_.data_offset = 0; // each piece's bytes start at its first frame
    if (facts.sample_rate_hz != kRate && facts.sample_rate_hz > 0)
        resampler_ = std::make_unique<Resampler>(keep_, facts.sample_rate_hz);
}

MonoFrames::MonoFrames(const quarn_contract::media::WavFacts& facts, std::uint64_t first,
                       std::uint64_t end)
    : MonoFrames(facts) {
    end = std::min(end, samples());
    first = std::min(first, end);
    if (!resampler_) {
        from_ = first;
        end_ = end;
        return;
    }
    // Output j lies between samples input_of(j) and the one after it; the outputs whose first
    // sample is the last decoded one come out at the end.
    resampler_->only(first, end);
    from_ = first < end ? resampler_->input_of(first) : 0;
    end_ = first < end ? std::min(keep_, resampler_->input_of(end - 1) + 2) : 0;
}

MonoFrames::~MonoFrames() = default;

std::uint64_t MonoFrames::samples() const {
    return resampler_ ? resampler_->total() : keep_;
}

errors::Result<std::span<const float>> MonoFrames::add(std::string_view frames) {
    if (failed_) return std::unexpected(ProcessorError::message(*failed_));
    const std::uint64_t align = facts_.block_align_bytes;
    if (align == 0 || frames.size() % align != 0 || frames.size() / align > end_ - from_ - seen_)
        return std::unexpected(ProcessorError::message(std::string(kNotWholeFrames)));
    const std::uint64_t given = frames.size() / align;
    const std::uint64_t at = from_ + seen_;
    const std::uint64_t count = at < keep_ ? std::min(given, keep_ - at) : 0;
    seen_ += given;
    piece_.resize(static_cast<std::size_t>(count));
    float* out = piece_.data();
    std::uint64_t k = inside_of(frames, facts_, count, out).value_or(0);
    for (; k < count; ++k)
        if (auto failed = frame_value(frames, facts_, k, out[k])) {
            failed_ = std::string(*failed);
            return std::unexpected(ProcessorError::message(*failed_));
        }
    if (!resampler_) return std::span<const float>(piece_);
    resampled_.clear();
    resampler_->add(piece_, resampled_);
    return std::span<const float>(resampled_);
}

errors::Result<std::span<const float>> MonoFrames::finish() {
    if (failed_) return std::unexpected(ProcessorError::message(*failed_));
    if (seen_ != end_ - from_)
        return std::unexpected(ProcessorError::message(std::string(kNotWholeFrames)));
    resampled_.clear();
    if (resampler_) resampler_->finish(resampled_);
    return std::span<const float>(resampled_);
}

namespace detail {

bool use_frame_width(int width) {
    if (width == 0) {
        chosen_width().store(width_allowed(8) ? 8 : width_allowed(4) ? 4 : 2);
        return true;
    }
    if (!width_allowed(width)) return false;
    chosen_width().store(width);
    return true;
}

} // namespace detail

} // namespace quarn_processors::builtin::decode
