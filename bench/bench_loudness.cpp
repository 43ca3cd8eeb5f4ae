// The loudness and true-peak meter on a four-minute stereo 48 kHz file, next to ffmpeg's ebur128
// filter (with true peak) on the same file in the same run, so the two figures compare on any
// machine. Before timing, both measure the file and their results are printed side by side.
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_media/level.hpp"

#include "quarn_test/wav.hpp"
#include "rounds.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 240;
fs::path g_file;
std::vector<std::byte> g_bytes;

// Pink-ish noise under a slow tone, 16-bit stereo.
std::vector<std::byte> make_file() {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<std::int16_t> pcm(frames * 2);
    std::mt19937_64 rng(240);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b0[2] = {}, b1[2] = {}, b2[2] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const double tone =
            0.2 * std::sin(2 * std::numbers::pi * 110 * static_cast<double>(i) / kRate);
        for (int c = 0; c < 2; ++c) {
            const double w = white(rng);
            b0[c] = 0.99765 * b0[c] + w * 0.0990460;
            b1[c] = 0.96300 * b1[c] + w * 0.2965164;
            b2[c] = 0.57000 * b2[c] + w * 1.0526913;
            const double v = 0.12 * (b0[c] + b1[c] + b2[c] + w * 0.1848) + tone;
            pcm[i * 2 + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        }
    }
    return quarn_test::wav::byte_vector(quarn_test::wav::file({quarn_test::wav::kPcm, 2, kRate, 16},
                                                              quarn_test::wav::samples(pcm)));
}

// ffmpeg with its output sent to `output` (or discarded); false when it could not run or failed.
bool run_ffmpeg(const fs::path& file, const char* output = "/dev/null") {
    // ffmpeg writes the meter's summary on its standard error.
    return rounds::run_quiet({"ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file.string(),
                              "-af", "ebur128=peak=true", "-f", "null", "-"},
                             output, STDERR_FILENO);
}

void BM_MeasureOutputLevel(benchmark::State& state) {
    for (auto _ : state) {
        auto level = quarn_media::level::measure_output_level(g_bytes);
        if (!level || !level->loudness_lufs) {
            state.SkipWithError("the meter failed");
            break;
        }
        benchmark::DoNotOptimize(level->gain_db);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_MeasureOutputLevel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves on decoded samples, as mastering calls them.
void BM_IntegratedLufsDecoded(benchmark::State& state) {
    auto decoded = quarn_media::level::decode(g_bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quarn_media::level::lufs::integrated_lufs(decoded->samples, 2, kRate));
}
BENCHMARK(BM_IntegratedLufsDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TruePeakDecoded(benchmark::State& state) {
    auto decoded = quarn_media::level::decode(g_bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_media::level::true_peak::true_peak(decoded->samples, 2));
}
BENCHMARK(BM_TruePeakDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: ffmpeg's EBU R 128 filter with true peak over the same file (a child process,
// so real time; it includes ffmpeg's start and decoding).
void BM_FfmpegEbur128(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_ffmpeg(g_file)) {
            state.SkipWithError("ffmpeg did not run");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_FfmpegEbur128)->Unit(benchmark::kMillisecond)->UseRealTime();

// "I: -23.0 LUFS" and "Peak: -1.2 dBFS" of ffmpeg's summary.
void print_comparison(const fs::path& dir) {
    auto level = quarn_media::level::measure_output_level(g_bytes);
    std::printf("quarn:  integrated %.2f LUFS, true peak %.2f dBTP\n",
                level && level->loudness_lufs ? *level->loudness_lufs : NAN,
                level && level->true_peak_dbtp ? *level->true_peak_dbtp : NAN);
    const fs::path log = dir / "ffmpeg.txt";
    if (!run_ffmpeg(g_file, log.c_str())) {
        std::printf("ffmpeg: did not run\n");
        return;
    }
    std::ifstream in(log);
    std::string line, integrated = "?", peak = "?";
    while (std::getline(in, line)) {
        if (const auto at = line.find("I:"); at != std::string::npos)
            integrated = line.substr(at + 2);
        if (const auto at = line.find("Peak:"); at != std::string::npos) peak = line.substr(at + 5);
    }
    std::printf("ffmpeg: integrated%s, true peak%s\n", integrated.c_str(), peak.c_str());
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string dir = (fs::temp_directory_path() / "quarn-bench-loudness-XXXXXX").string();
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
    print_comparison(dir);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
