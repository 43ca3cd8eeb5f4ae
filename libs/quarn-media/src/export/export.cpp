#include "quarn_media/export.hpp"

#include "quarn_media/export/flac.hpp"
#include "quarn_media/level.hpp"

#include "quarn_json/number.hpp"
#include "quarn_json/vector_width.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace quarn_media::export_ {

namespace {

ExportError err(std::string_view code, std::string message) {
    return ExportError{std::move(message), code};
}

// A sink's failure as the export's.
Result<void> written(const SinkResult& result) {
    if (result) return {};
    return std::unexpected(err("write_failed", result.error().message()));
}

std::string num(double v) {
    return quarn_json::plain_decimal_text(v);
}

// Rounded to the nearest integer (halves away from zero) and saturated to the unsigned range.
std::uint64_t to_frame(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

// FLAC's stream header has 3 bits for the channel count, 20 for the rate and 36 for the length.
Result<void> check_flac_limits(std::uint32_t rate, std::uint32_t channels, std::uint64_t frames) {
    if (channels < 1 || channels > 8)
        return std::unexpected(err("bad_channels", "FLAC export needs 1 to 8 channels, not " +
                                                       std::to_string(channels)));
    if (rate < 1 || rate >= (1u << 20))
        return std::unexpected(
            err("bad_rate", "FLAC export needs a sample rate below 1048576 Hz, not " +
                                std::to_string(rate) + " Hz"));
    if (frames >= (std::uint64_t{1} << 36))
        return std::unexpected(
            err("bad_range",
                "FLAC export holds fewer than 68719476736 frames, not " + std::to_string(frames)));
    return {};
}

using analysis::LayoutTag;
using analysis::SampleLayout;

// The integer of one sample: (x × gain) × scale rounded half away from zero, clamped to the
// output range, NaN as 0.
inline std::int32_t scaled(double x, double gain, double scale) {
    const double product = (x * gain) * scale;
    // Inside the 32-bit range, the rounding without a call: the truncation and the remainder
    // are exact, so a remainder of a half or more away from zero rounds outward.
    if (product > -2147483648.0 && product < 2147483648.0) {
        auto t = static_cast<std::int64_t>(product);
        const double rest = product - static_cast<double>(t);
        // Without branches: which way a remainder goes is as good as random.
        t += static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
        const auto s = static_cast<std::int64_t>(scale);
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(t, -s, s - 1));
    }
    const double v = std::round(product);
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -scale, scale - 1));
}

// Integer PCM of `source_bits` exported without gain to at least as many bits: x × scale is the
// source integer times a power of two, exactly, already whole and inside the range, so the
// rounding and clamping above give that integer shifted, which is taken straight from the bytes.
template <SampleLayout L> constexpr std::uint32_t kIntegerBits = 0;
template <> constexpr std::uint32_t kIntegerBits<SampleLayout::Pcm8> = 8;
template <> constexpr std::uint32_t kIntegerBits<SampleLayout::Pcm16> = 16;
template <> constexpr std::uint32_t kIntegerBits<SampleLayout::Pcm24> = 24;

// `scaled` over a run of decoded samples on vector lanes of L doubles, chosen at run time; the
// same integers for every width. The product is clamped to one past the output range at each
// end first (which leaves the answer as it was and keeps the rounding inside 32 bits), and a NaN
// becomes 0 before it is converted.
template <std::size_t L> struct ScaleLanes;
template <> struct ScaleLanes<2> {
    using D = double __attribute__((vector_size(16)));
    using I = std::int32_t __attribute__((vector_size(8)));
};
template <> struct ScaleLanes<4> {
    using D = double __attribute__((vector_size(32)));
    using I = std::int32_t __attribute__((vector_size(16)));
};
template <> struct ScaleLanes<8> {
    using D = double __attribute__((vector_size(64)));
    using I = std::int32_t __attribute__((vector_size(32)));
};

template <std::size_t L>
[[gnu::always_inline]] inline void scale_lanes(const double* x, std::size_t n, double gain,
                                               double scale, std::int32_t* out) {
    using D = typename ScaleLanes<L>::D;
    using I = typename ScaleLanes<L>::I;
    const D below = D{} + (-scale - 1);
    const D above = D{} + scale;
    const D zero{};
    const D half = D{} + 0.5;
    const I low = I{} + static_cast<std::int32_t>(-scale);
    const I high = I{} + static_cast<std::int32_t>(scale - 1);
    std::size_t i = 0;
    for (; i + L <= n; i += L) {
        D v;
        __builtin_memcpy(&v, x + i, sizeof v);
        const D product = (v * gain) * scale;
        D c = product < below ? below : product;
        c = c > above ? above : c;
        c = product == product ? c : zero;
        const I t = __builtin_convertvector(c, I); // toward zero
        const D rest = c - __builtin_convertvector(t, D);
        I r = t - __builtin_convertvector(rest >= half, I) +
              __builtin_convertvector(rest <= -half, I);
        r = r < low ? low : r;
        r = r > high ? high : r;
        __builtin_memcpy(out + i, &r, sizeof r);
    }
    for (; i < n; ++i)
        out[i] = scaled(x[i], gain, scale);
}

using ScaleFn = void (*)(const double*, std::size_t, double, double, std::int32_t*);

void scale_base(const double* x, std::size_t n, double gain, double scale, std::int32_t* out) {
    scale_lanes<2>(x, n, gain, scale, out);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] void scale_avx2(const double* x, std::size_t n, double gain, double scale,
                                        std::int32_t* out) {
    scale_lanes<4>(x, n, gain, scale, out);
}
[[gnu::target("avx512f")]] void scale_avx512(const double* x, std::size_t n, double gain,
                                             double scale, std::int32_t* out) {
    scale_lanes<8>(x, n, gain, scale, out);
}
#endif

ScaleFn scale_of_width(int width) {
#if defined(__x86_64__)
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 8 && allows(Unit::Avx512)) return &scale_avx512;
    if (width == 4 && allows(Unit::Avx2)) return &scale_avx2;
#endif
    if (width == 2) return &scale_base;
    return nullptr;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<ScaleFn>& chosen_scale() {
    static std::atomic<ScaleFn> chosen = [] {
        for (int width : {8, 4})
            if (auto f = scale_of_width(width)) return f;
        return &scale_base;
    }();
    return chosen;
}

template <SampleLayout L>
void convert(const std::byte* p, std::size_t width, std::span<std::int32_t> out, double gain,
             double scale, std::uint32_t bits) {
    constexpr std::uint32_t kBits = kIntegerBits<L>;
    if (kBits != 0 && kBits <= bits && gain == 1.0) {
        const std::uint32_t shift = bits - kBits;
        for (std::int32_t& o : out) {
            const auto b0 = std::to_integer<std::uint32_t>(p[0]);
            std::int32_t v = 0;
            if constexpr (L == SampleLayout::Pcm8) {
                v = static_cast<std::int32_t>(b0) - 128;
            } else if constexpr (L == SampleLayout::Pcm16) {
                v = static_cast<std::int16_t>(b0 | (std::to_integer<std::uint32_t>(p[1]) << 8));
            } else {
                v = static_cast<std::int32_t>((b0 | (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                               (std::to_integer<std::uint32_t>(p[2]) << 16))
                                              << 8) >>
                    8;
            }
            o = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift);
            p += width;
        }
        return;
    }
    // Decoded a run at a time, then scaled on vector lanes.
    const ScaleFn scale_run = chosen_scale().load(std::memory_order_relaxed);
    std::array<double, 512> decoded;
    for (std::size_t at = 0; at < out.size(); at += decoded.size()) {
        const std::size_t n = std::min(decoded.size(), out.size() - at);
        for (std::size_t i = 0; i < n; ++i, p += width)
            decoded[i] = analysis::sample_as<L>(p);
        scale_run(decoded.data(), n, gain, scale, out.data() + at);
    }
}

// The source the writers read: frames of the range, converted a block at a time straight from
// the file's bytes.
SampleSource converted(wav::Bytes wav, const wav::WavFacts& facts, std::uint64_t start_frame,
                       double gain, std::uint32_t bits) {
    const double scale = bits == 16 ? 32768.0 : 8388608.0;
    const std::size_t width = facts.bits_per_sample / 8;
    const std::byte* data = wav.data() + facts.data_offset + start_frame * facts.block_align_bytes;
    const std::uint64_t align = facts.block_align_bytes;
    const auto run = with_layout(analysis::sample_layout(facts),
                                 []<SampleLayout L>(LayoutTag<L>) { return &convert<L>; });
    return [=](std::uint64_t first, std::span<std::int32_t> block) {
        run(data + first * align, width, block, gain, scale, bits);
    };
}

// The MP3 encoder's samples: each decoded, times the gain, clamped to full scale, as a float.
template <SampleLayout L>
void to_floats(const std::byte* p, std::size_t width, std::span<float> out, double gain) {
    for (float& o : out) {
        o = static_cast<float>(std::clamp(analysis::sample_as<L>(p) * gain, -1.0, 1.0));
        p += width;
    }
}

mp3::FloatSource float_source(wav::Bytes wav, const wav::WavFacts& facts, std::uint64_t start_frame,
                              double gain) {
    const std::size_t width = facts.bits_per_sample / 8;
    const std::byte* data = wav.data() + facts.data_offset + start_frame * facts.block_align_bytes;
    const std::uint64_t align = facts.block_align_bytes;
    const auto run = with_layout(analysis::sample_layout(facts),
                                 []<SampleLayout L>(LayoutTag<L>) { return &to_floats<L>; });
    return [=](std::uint64_t first, std::span<float> block) {
        run(data + first * align, width, block, gain);
    };
}

} // namespace

namespace detail {

bool use_scale_width(int width) {
    if (width == 0) {
        for (const int widest : {8, 4})
            if (use_scale_width(widest)) return true;
        width = 2;
    }
    const ScaleFn f = scale_of_width(width);
    if (f == nullptr) return false;
    chosen_scale().store(f, std::memory_order_relaxed);
    return true;
}

} // namespace detail

std::string to_text(const ExportRange& range) {
    return "ExportRange { start_frame: " + std::to_string(range.start_frame) +
           ", end_frame: " + std::to_string(range.end_frame) + " }";
}

Result<ExportRange> frame_range(double start, double end, std::uint32_t rate,
                                std::uint64_t frames) {
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0)
        return std::unexpected(
            err("bad_range", "range " + num(start) + ".." + num(end) + " s is not valid"));
    const std::uint64_t first = to_frame(start * rate);
    const std::uint64_t last = std::min(to_frame(end * rate), frames);
    if (first < last) return ExportRange{first, last};
    return std::unexpected(
        err("bad_range", "range " + num(start) + ".." + num(end) + " s selects no audio"));
}

Result<void> check_tags(const ExportTags& tags) {
    std::uint64_t total = 0;
    for (const auto* text : {&tags.title, &tags.artist, &tags.key, &tags.lyrics, &tags.comment})
        if (*text) total += (*text)->size();
    if (total > kMaxTagBytes)
        return std::unexpected(err("bad_tags", "tags hold " + std::to_string(total) +
                                                   " bytes, over " + std::to_string(kMaxTagBytes)));
    return {};
}

Result<void> export_audio(wav::Bytes wav, const ExportRequest& request, ByteSink& sink) {
    if (request.format != ExportFormat::Mp3 && request.bits != 16 && request.bits != 24)
        return std::unexpected(
            err("bad_bits", "cannot export " + std::to_string(request.bits) + "-bit audio"));
    if (!std::isfinite(request.gain_db) || request.gain_db > 0)
        return std::unexpected(
            err("bad_gain", "gain " + num(request.gain_db) + " dB is not a cut"));
    if (auto tags = check_tags(request.tags); !tags) return std::unexpected(tags.error());

    // The decoder's checks, without its copy of the samples.
    auto facts = level::check_decodable(wav);
    if (!facts) return std::unexpected(err(facts.error().code(), facts.error().message()));
    const std::uint64_t frames = facts->frames;
    const std::uint32_t channels = facts->channels;
    const std::uint32_t rate = facts->sample_rate_hz;

    const ExportRange range = request.range.value_or(ExportRange{0, frames});
    if (range.end_frame > frames || range.end_frame <= range.start_frame)
        return std::unexpected(
            err("bad_range", "frames " + to_text(range) + " are outside the track"));
    const std::uint64_t length = range.end_frame - range.start_frame;
    const double gain = std::pow(10.0, request.gain_db / 20);
    const OutputFormat format{rate, channels, request.bits};

    if (request.format == ExportFormat::Mp3)
        return mp3::write(format, length, float_source(wav, *facts, range.start_frame, gain),
                          request.tags, sink);

    if (request.format == ExportFormat::Flac) {
        if (auto limits = check_flac_limits(rate, channels, length); !limits)
            return std::unexpected(limits.error());
    }
    const SampleSource source = converted(wav, *facts, range.start_frame, gain, request.bits);
    if (request.format == ExportFormat::Flac)
        return written(flac::write(format, length, source, request.tags, sink));
    return written(riff::write(format, length, source, request.tags, sink));
}

Result<std::vector<std::byte>> export_audio(wav::Bytes wav, const ExportRequest& request) {
    VectorSink sink;
    if (auto done = export_audio(wav, request, sink); !done) return std::unexpected(done.error());
    return std::move(sink.bytes);
}

Result<void> save_file(const std::filesystem::path& target, std::span<const std::byte> bytes,
                       Existing existing) {
    // Staged under this program's own name, which the folder's next write may sweep.
    StagingFile file(target, 0644);
    auto written = file.write(bytes);
    if (written) written = file.commit(existing);
    if (written) return {};
    if (written.error() == std::errc::file_exists && existing == Existing::Keep)
        return std::unexpected(err("dest_exists", target.string() + " already exists"));
    return std::unexpected(err("write_failed", written.error().message()));
}

} // namespace quarn_media::export_
