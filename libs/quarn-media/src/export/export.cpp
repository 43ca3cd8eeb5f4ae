#include "quarn_media/export.hpp"

#include "quarn_media/export/flac.hpp"
#include "quarn_media/level.hpp"
#include "quarn_media/staged.hpp"

#include "quarn_json/number.hpp"
#include "quarn_storage/atomic/blocking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace quarn_media::export_ {

namespace {

ExportError err(std::string_view code, std::string message) {
    return ExportError{std::move(message), code};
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

} // namespace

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

Result<std::vector<std::byte>> export_audio(wav::Bytes wav, const ExportRequest& request) {
    if (request.format != ExportFormat::Mp3 && request.bits != 16 && request.bits != 24)
        return std::unexpected(
            err("bad_bits", "cannot export " + std::to_string(request.bits) + "-bit audio"));
    if (!std::isfinite(request.gain_db) || request.gain_db > 0)
        return std::unexpected(
            err("bad_gain", "gain " + num(request.gain_db) + " dB is not a cut"));
    if (auto tags = check_tags(request.tags); !tags) return std::unexpected(tags.error());

    auto decoded = level::decode(wav);
    if (!decoded) return std::unexpected(err(decoded.error().code(), decoded.error().message()));
    const std::uint64_t frames = decoded->facts.frames;
    const std::uint32_t channels = decoded->facts.channels;
    const std::uint32_t rate = decoded->facts.sample_rate_hz;

    const ExportRange range = request.range.value_or(ExportRange{0, frames});
    if (range.end_frame > frames || range.end_frame <= range.start_frame)
        return std::unexpected(
            err("bad_range", "frames " + to_text(range) + " are outside the track"));
    const std::span<const double> cut =
        std::span<const double>(decoded->samples)
            .subspan(range.start_frame * channels,
                     (range.end_frame - range.start_frame) * channels);
    const double gain = std::pow(10.0, request.gain_db / 20);
    const OutputFormat format{rate, channels, request.bits};

    if (request.format == ExportFormat::Mp3) return mp3::write(format, cut, request.tags, gain);

    if (request.format == ExportFormat::Flac) {
        if (auto limits = check_flac_limits(rate, channels, range.end_frame - range.start_frame);
            !limits)
            return std::unexpected(limits.error());
    }
    const double scale = request.bits == 16 ? 32768.0 : 8388608.0;
    // Every value is written below, so the buffer is not cleared first.
    const auto ints = std::make_unique_for_overwrite<std::int32_t[]>(cut.size());
    std::transform(cut.begin(), cut.end(), ints.get(), [&](double x) -> std::int32_t {
        const double v = std::round((x * gain) * scale);
        if (std::isnan(v)) return 0;
        return static_cast<std::int32_t>(std::clamp(v, -scale, scale - 1));
    });
    decoded->samples = {};
    const std::span<const std::int32_t> scaled(ints.get(), cut.size());
    if (request.format == ExportFormat::Flac) return flac::write(format, scaled, request.tags);
    return riff::write(format, scaled, request.tags);
}

Result<void> save_file(const std::filesystem::path& target, std::span<const std::byte> bytes,
                       Existing existing) {
    // What earlier exports left in the folder goes first.
    (void)staged::sweep(target.has_parent_path() ? target.parent_path()
                                                 : std::filesystem::path("."));
    quarn_storage::atomic::AtomicOptions options;
    options.mode = 0644;
    options.tmp_name = quarn_storage::atomic::TmpName::Unique;
    options.fsync = true;
    options.remove_tmp_on_error = true;
    options.keep_existing = existing == Existing::Keep;
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(target, bytes, options);
    if (written) return {};
    if (written.error() == std::errc::file_exists && existing == Existing::Keep)
        return std::unexpected(err("dest_exists", target.string() + " already exists"));
    return std::unexpected(err("write_failed", written.error().message()));
}

} // namespace quarn_media::export_
