// Mastering the generated four-minute song (a 48 kHz 16-bit stereo WAV, as the engines write
// their takes) to the streaming and the club targets through the real file-to-file master, beside
// ffmpeg's EBU R 128 filter with true peak over the same file in the same interleaved rounds.
// Goals: each master at most 1.5 s on one core and at most 1.5 times the anchor. Each master is
// then measured by libebur128, as the mastering channel's tests measure it: its integrated
// loudness within 0.3 LU of the target and its true peak at most the ceiling.
#include "analysis_song.hpp"
#include "machine.hpp"
#include "rounds.hpp"

#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_media/master.hpp"

#include <ebur128.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 240;
constexpr std::uint32_t kRate = 48000;
constexpr double kCeiling = -1.0;

bool write_song(const fs::path& file, double seconds = kSeconds) {
    std::vector<float> left, right;
    make_song(seconds, left, right, kRate);
    write_wav(file, left, right, kRate);
    std::error_code ec;
    return fs::file_size(file, ec) == 44 + 4 * left.size(); // the header and 16-bit pairs
}

// ffmpeg's meter over the file, its summary (on the standard error) sent to `log`.
bool ebur128(const fs::path& file, const fs::path& log = "/dev/null") {
    return rounds::run_quiet({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file.string(),
                              "-af", "ebur128=peak=true", "-f", "null", "-"},
                             log.c_str(), STDERR_FILENO);
}

struct Measured {
    double lufs = NAN, peak_dbtp = NAN;
};

// The written master's integrated loudness and true peak by libebur128.
Measured measured_by_libebur128(const fs::path& file) {
    Measured m;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto decoded =
        quarn_media::level::decode({reinterpret_cast<const std::byte*>(text.data()), text.size()});
    if (!decoded) return m;
    const std::uint32_t channels = decoded->facts.channels;
    ebur128_state* st =
        ebur128_init(channels, static_cast<unsigned long>(decoded->facts.sample_rate_hz),
                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    if (st == nullptr) return m;
    ebur128_add_frames_double(st, decoded->samples.data(), decoded->samples.size() / channels);
    double lufs = NAN, peak = 0;
    ebur128_loudness_global(st, &lufs);
    for (std::uint32_t c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    m.lufs = lufs;
    m.peak_dbtp = 20 * std::log10(peak);
    return m;
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    // For callgrind: `--once SECONDS TARGET` writes the song at that length and masters it once.
    if (argc == 4 && std::string_view(argv[1]) == "--once") {
        const fs::path in = fs::temp_directory_path() / "quarn-bench-master-once.wav";
        const fs::path out = fs::temp_directory_path() / "quarn-bench-master-once-out.wav";
        std::error_code ec;
        fs::remove(out, ec);
        if (!write_song(in, std::atof(argv[2]))) return 1;
        const bool done =
            quarn_media::master::master_file(in, out, std::atof(argv[3]), kCeiling).has_value();
        fs::remove(in, ec);
        fs::remove(out, ec);
        return done ? 0 : 1;
    }
    machine::print_head();
    std::string pattern = (fs::temp_directory_path() / "quarn-bench-master-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path song = dir / "song.wav";
    if (!write_song(song) || !ebur128(song)) {
        std::fprintf(stderr, "the song could not be written, or ffmpeg is missing\n");
        return 1;
    }
    std::printf("source: %s, %.0f s of %u Hz 16-bit stereo, %ju bytes\n", song.filename().c_str(),
                kSeconds, kRate, static_cast<std::uintmax_t>(fs::file_size(song)));
    struct Preset {
        const char* name;
        double target;
    };
    const Preset presets[] = {{"streaming", -14.0}, {"club", -9.0}};
    int made = 0;
    auto master = [&](const Preset& p) {
        return [&, p](std::optional<double>&) {
            const fs::path out = dir / ("master-" + std::to_string(made++) + ".wav");
            auto report = quarn_media::master::master_file(song, out, p.target, kCeiling);
            if (!report)
                std::fprintf(stderr, "master failed: %s\n", report.error().display().c_str());
            std::error_code ec;
            fs::remove(out, ec);
            return report.has_value();
        };
    };
    auto anchor = [&](std::optional<double>&) { return ebur128(song); };
    const auto medians = rounds::compare(
        "a four-minute 48 kHz song mastered, beside ffmpeg's ebur128=peak=true over it",
        {{"master -14", master(presets[0]), 2},
         {"master -9", master(presets[1]), 2},
         {"ffmpeg ebur128", anchor}});
    if (!medians) return 1;
    bool ok = true;
    for (std::size_t i = 0; i < 2; ++i) {
        const Preset& p = presets[i];
        const std::string what = std::string("master to ") + p.name;
        goal::line(what + ", s", (*medians)[i] / 1e3, goal::Bound::AtMost, 1.5,
                   "one core; ffmpeg " + std::to_string((*medians)[2] / 1e3).substr(0, 5) +
                       " s in the same rounds");
        goal::ratio(what, (*medians)[i], "ffmpeg ebur128", (*medians)[2], "ms", goal::Bound::AtMost,
                    1.5);
        const fs::path out = dir / (std::string(p.name) + ".wav");
        auto report = quarn_media::master::master_file(song, out, p.target, kCeiling);
        if (!report) return 1;
        const Measured m = measured_by_libebur128(out);
        std::printf("%s: the report says %.2f LUFS, %.2f dBTP; libebur128 measures %.2f LUFS, "
                    "%.2f dBTP\n",
                    p.name, report->output_lufs, report->output_true_peak_dbtp, m.lufs,
                    m.peak_dbtp);
        char beside[96];
        std::snprintf(beside, sizeof beside, "%.2f LUFS by libebur128, target %.0f", m.lufs,
                      p.target);
        ok &= goal::line(what + ": LU from the target", std::fabs(m.lufs - p.target),
                         goal::Bound::AtMost, 0.3, beside);
        std::snprintf(beside, sizeof beside, "%.2f dBTP by libebur128, ceiling %.0f", m.peak_dbtp,
                      kCeiling);
        ok &= goal::line(what + ": dB over the ceiling", m.peak_dbtp - kCeiling,
                         goal::Bound::AtMost, 0.0, beside);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
