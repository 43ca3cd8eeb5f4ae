// The waveform summary the library stores for a track (`analyze_wav` with 4096 envelope buckets:
// envelope, peak, RMS, clipping and audible bounds) on a four-minute stereo 44.1 kHz 16-bit file,
// next to `sox stats` (peak, RMS and more) on the same file in interleaved rounds. Both read the
// file from disk; sox's start is included, as ours includes reading the file into memory.
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_media/analysis.hpp"

#include "quarn_test/wav.hpp"
#include "rounds.hpp"

#include "quarn_storage/read_file.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 240;
fs::path g_file;
std::vector<std::byte> g_bytes;

// Chords over pink-ish noise with a beat, some quiet passages and, near the end, a few samples at
// full scale, 16-bit stereo.
std::vector<std::byte> make_file() {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<std::int16_t> pcm(frames * 2);
    std::mt19937_64 rng(194);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b0[2] = {}, b1[2] = {}, b2[2] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = std::fmod(t, 30) < 2 ? 0.02 : 1.0;
        const double tone =
            0.2 * std::sin(2 * std::numbers::pi * 110 * t) +
            0.3 * std::exp(-std::fmod(t, 0.5) * 30) * std::sin(2 * std::numbers::pi * 60 * t);
        for (int c = 0; c < 2; ++c) {
            const double w = white(rng);
            b0[c] = 0.99765 * b0[c] + w * 0.0990460;
            b1[c] = 0.96300 * b1[c] + w * 0.2965164;
            b2[c] = 0.57000 * b2[c] + w * 1.0526913;
            const double v = swell * (0.08 * (b0[c] + b1[c] + b2[c] + w * 0.1848) + tone);
            pcm[i * 2 + static_cast<std::size_t>(c)] = static_cast<std::int16_t>(
                std::lround(std::clamp(v, -1.0, 32767.0 / 32768) * 32768));
        }
    }
    return quarn_test::wav::byte_vector(quarn_test::wav::file({quarn_test::wav::kPcm, 2, kRate, 16},
                                                              quarn_test::wav::samples(pcm)));
}

// The whole file as the library reads it (one read into room for its size).
std::optional<std::string> read_file(const fs::path& path) {
    auto text = quarn_storage::read_whole_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void BM_AnalyzeWav(benchmark::State& state) {
    for (auto _ : state) {
        auto a = quarn_media::analysis::analyze_wav(g_bytes, 4096);
        if (!a) {
            state.SkipWithError("the analysis failed");
            break;
        }
        benchmark::DoNotOptimize(a->rms_amplitude);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_AnalyzeWav)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_rounds(const fs::path& dir) {
    auto a = quarn_media::analysis::analyze_wav(g_bytes, 4096);
    std::printf("quarn: peak %.6f, RMS %.6f, clipped %ju\n", a ? a->peak_amplitude : NAN,
                a ? a->rms_amplitude : NAN,
                static_cast<std::uintmax_t>(a ? a->clipped_samples : 0));
    const fs::path stats = dir / "sox-stats.txt";
    // sox writes its statistics to standard error; `sox -n stats` needs no output file.
    const std::string shell = "sox '" + g_file.string() + "' -n stats 2> '" + stats.string() + "'";
    if (rounds::run_quiet({"sh", "-c", shell})) {
        std::ifstream in(stats);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Pk lev dB", 0) == 0 || line.rfind("RMS lev dB", 0) == 0)
                std::printf("sox:   %s\n", line.c_str());
    }
    rounds::compare(
        "waveform summary of 4 min stereo 44.1 kHz 16-bit, from the file",
        {{"summary",
          [](std::optional<double>&) {
              const auto bytes = read_file(g_file);
              if (!bytes) return false;
              auto out = quarn_media::analysis::analyze_wav(std::as_bytes(std::span(*bytes)), 4096);
              return static_cast<bool>(out);
          }},
         {"in memory",
          [](std::optional<double>&) {
              return static_cast<bool>(quarn_media::analysis::analyze_wav(g_bytes, 4096));
          }},
         {"sox stats",
          [](std::optional<double>&) {
              return rounds::run_quiet({"sox", g_file.string(), "-n", "stats"});
          }}},
        1.0, "no slower than sox stats");
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string dir = (fs::temp_directory_path() / "quarn-bench-waveform-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_bytes = make_file();
    g_file = fs::path(dir) / "four-minutes.wav";
    {
        std::ofstream out(g_file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(g_bytes.data()),
                  static_cast<std::streamsize>(g_bytes.size()));
    }
    print_rounds(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
