#include "quarn_media/master.hpp"

#include "quarn_json/number.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace quarn_media::master {

namespace {

MasterError err(std::string_view code, std::string message) {
    return MasterError{code, std::move(message)};
}

MasterError from_analysis(const analysis::WavAnalysisError& e) {
    return err(e.code(), e.message());
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::optional<MasterError> check_settings(double target, double ceiling) {
    if (!std::isfinite(target) || target < -70 || !(target < 0))
        return err("bad_target",
                   "target " + quarn_json::plain_decimal_text(target) + " LUFS is outside -70..0");
    if (!std::isfinite(ceiling) || ceiling < -20 || ceiling > 0)
        return err("bad_ceiling", "ceiling " + quarn_json::plain_decimal_text(ceiling) +
                                      " dBTP is outside -20..0");
    return std::nullopt;
}

} // namespace

namespace run {

std::expected<Mastered, MasterError> master_wav(wav::Bytes bytes, double target, double ceiling) {
    if (auto refused = check_settings(target, ceiling)) return std::unexpected(std::move(*refused));
    auto decoded = level::decode(bytes);
    if (!decoded) return std::unexpected(from_analysis(decoded.error()));
    const std::uint32_t channels = decoded->facts.channels;
    const double rate = decoded->facts.sample_rate_hz;
    const std::span<const double> source = decoded->samples;

    // The envelope's pass over the source finds its true peak too.
    double source_peak = 0;
    const std::vector<double> envelope = limiter::peak_envelope(source, channels, source_peak);
    const auto source_lufs = level::lufs::integrated_lufs(source, channels, rate);
    if (!(source_peak > 0) || !source_lufs)
        return std::unexpected(err("silent_input", "no gated loudness: silence or under 400 ms"));
    const double first_gain = target - *source_lufs;
    if (first_gain > kMaxGainDb)
        return std::unexpected(
            err("gain_out_of_range",
                fmt::format("source at {:.1f} LUFS needs over {} dB", *source_lufs, kMaxGainDb)));

    const double cap = std::min(first_gain + 6, kMaxGainDb);
    const double linear_ceiling = std::pow(10.0, ceiling / 20);

    double gain = first_gain;
    limiter::Limited kept;
    // The last pass's gain and loudness, for the slope of the loudness over the gain.
    std::optional<std::pair<double, double>> before;
    for (int pass = 1;; ++pass) {
        kept = limiter::limit(source, channels, envelope, std::pow(10.0, gain / 20), linear_ceiling,
                              rate, std::move(kept));
        if (pass == kMaxPasses) break;
        // Without gated loudness the next gain goes to the cap.
        const double measured = level::lufs::integrated_lufs(kept.samples, channels, rate)
                                    .value_or(std::numeric_limits<double>::lowest());
        if (std::fabs(measured - target) <= kToleranceLu) break;
        // Limiting makes the loudness grow by less than the gain, so a step of the missing
        // loudness falls short again and again; the slope the last two passes measured steps
        // nearly the whole way. A slope outside (0.05, 1] (nothing measured, or noise) is not
        // trusted and the step is the missing loudness.
        double step = target - measured;
        if (before) {
            const double slope = (measured - before->second) / (gain - before->first);
            if (slope > 0.05 && slope <= 1.0) step /= slope;
        }
        before = {gain, measured};
        double next = gain + step;
        next = std::isnan(next) ? cap : std::min(cap, next);
        if (std::fabs(next - gain) < kMinGainStepDb) break;
        gain = next;
    }

    std::vector<std::byte> wav =
        writer::float_wav(kept.samples, channels, decoded->facts.sample_rate_hz);
    decoded->samples = {}; // the source is no longer needed
    // The written file's samples are the kept ones rounded to single precision, which decoding
    // it gives back exactly: they are rounded in place instead of decoded into a second buffer
    // as large as the source. Only a sample that did not stay finite, which the decoding
    // refuses, sends the file through it for its error.
    bool finite = true;
    for (double& s : kept.samples) {
        s = static_cast<double>(static_cast<float>(s));
        finite = finite && std::isfinite(s);
    }
    if (!finite) {
        auto written = level::decode(wav);
        if (!written) return std::unexpected(from_analysis(written.error()));
        kept.samples = std::move(written->samples);
    }
    const auto output_lufs = level::lufs::integrated_lufs(kept.samples, channels, rate);
    if (!output_lufs)
        return std::unexpected(
            err("output_unmeasurable", "the limited output has no gated loudness"));
    const double output_peak = level::true_peak::true_peak(kept.samples, channels);

    Mastered out;
    out.report.settings = {target, ceiling};
    out.report.input_lufs = *source_lufs;
    out.report.input_true_peak_dbtp = 20 * std::log10(source_peak);
    out.report.gain_db = gain;
    out.report.max_reduction_db = kept.max_reduction_db;
    out.report.output_lufs = *output_lufs;
    out.report.output_true_peak_dbtp = 20 * std::log10(output_peak);
    out.report.target_reached = std::fabs(*output_lufs - target) <= 0.1;
    out.wav = std::move(wav);
    return out;
}

} // namespace run

std::expected<MasterReport, MasterError> master_file(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     double target, double ceiling) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0)
        return std::unexpected(err("dest_exists", destination.string() + " already exists"));

    std::string bytes;
    {
        auto opened = quarn_storage::open_regular(source);
        if (!opened)
            return std::unexpected(err("read_failed", system_text(opened.error().value())));
        const quarn_storage::UniqueFd fd = std::move(*opened);
        if (auto refused = check_settings(target, ceiling))
            return std::unexpected(std::move(*refused));
        // The header is judged first, where it lies, so that a file the reader or the analysis
        // limits refuse is never loaded; the outcome is the one the whole file would give.
        auto facts = wav::parse_wav_fd(fd.get());
        if (!facts) {
            if (facts.error().code == "read_failed")
                return std::unexpected(err("read_failed", facts.error().message));
            return std::unexpected(err(facts.error().code, facts.error().message));
        }
        if (auto limits = analysis::check_analysis_limits(*facts, analysis::kMaxBuckets); !limits)
            return std::unexpected(from_analysis(limits.error()));
        auto read = quarn_storage::read_whole_fd(fd.get(), analysis::kMaxAnalysisBytes + 1);
        if (!read) return std::unexpected(err("read_failed", read.error().message()));
        bytes = std::move(*read);
    }
    auto mastered = run::master_wav(
        {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, target, ceiling);
    if (!mastered) return std::unexpected(mastered.error());
    bytes = {};

    // A new file under a name nothing holds: staged and synced beside it, published only while
    // the name is still free.
    quarn_storage::atomic::AtomicOptions options =
        quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Unique);
    options.keep_existing = true;
    const quarn_storage::atomic::AtomicWrite write(destination, options);
    if (auto staged = write.stage_blocking(std::span<const std::byte>(mastered->wav)); !staged) {
        // A temporary that could not be made is the destination's folder refusing a new name;
        // one made and then not filled is a failed write.
        struct stat tmp_st {};
        const bool created = ::lstat(write.tmp().c_str(), &tmp_st) == 0;
        (void)write.discard_blocking();
        return std::unexpected(
            err(created ? "write_failed" : "dest_exists", staged.error().message()));
    }
    if (auto committed = write.commit_blocking(); !committed) {
        (void)write.discard_blocking();
        const bool taken = committed.error() == std::errc::file_exists;
        return std::unexpected(
            err(taken ? "dest_exists" : "write_failed", committed.error().message()));
    }
    return std::move(mastered->report);
}

} // namespace quarn_media::master
