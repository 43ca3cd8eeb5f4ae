// The FLAC encoder of the export on a four-minute stereo 44.1 kHz 16-bit file, next to the
// reference encoder `flac -0` on the same file in the same run. Before timing, both encode the
// file once: the sizes are printed side by side and both outputs are checked with `flac -t`.
//
// BM_FlacWrite is the encoder alone on samples already in memory; BM_FlacWriteToFile adds a plain
// write of the file; BM_ExportFlacToFile is the whole export (decode the WAV into doubles, scale,
// encode, save beside the target with a sync). BM_FlacReference0 is the reference program
// reading the WAV and writing its file (a child process, so its start is included).
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_media/export.hpp"
#include "quarn_media/export/flac.hpp"
#include "quarn_media/export/mapped.hpp"
#include "quarn_media/export/sink.hpp"

#include "quarn_test/wav.hpp"
#include "rounds.hpp"

#include "quarn_storage/read_file.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::export_;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 240;
fs::path g_dir;
fs::path g_wav;
std::vector<std::byte> g_wav_bytes;
std::vector<std::int32_t> g_samples;

// A chord that changes every two seconds over pink-ish noise, with a beat every half second.
std::vector<std::int32_t> make_samples() {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<std::int32_t> pcm(frames * 2);
    std::mt19937_64 rng(240);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b0[2] = {}, b1[2] = {}, b2[2] = {};
    const double roots[] = {110.0, 130.81, 146.83, 98.0};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double root = roots[static_cast<std::size_t>(t / 2) % 4];
        double chord = 0;
        for (const double ratio : {1.0, 1.25, 1.5})
            chord += 0.08 * std::sin(2 * std::numbers::pi * root * ratio * t);
        const double beat_phase = std::fmod(t, 0.5);
        const double beat =
            0.3 * std::exp(-beat_phase * 30) * std::sin(2 * std::numbers::pi * 60 * t);
        for (int c = 0; c < 2; ++c) {
            const double w = white(rng);
            b0[c] = 0.99765 * b0[c] + w * 0.0990460;
            b1[c] = 0.96300 * b1[c] + w * 0.2965164;
            b2[c] = 0.57000 * b2[c] + w * 1.0526913;
            const double noise = 0.03 * (b0[c] + b1[c] + b2[c] + w * 0.1848);
            const double v = chord * (c == 0 ? 1.0 : 0.9) + beat + noise;
            pcm[i * 2 + static_cast<std::size_t>(c)] =
                static_cast<std::int32_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        }
    }
    return pcm;
}

std::vector<std::byte> wav_of(const std::vector<std::int32_t>& pcm) {
    return quarn_test::wav::byte_vector(quarn_test::wav::file(
        {quarn_test::wav::kPcm, 2, kRate, 16},
        quarn_test::wav::samples(std::vector<std::int16_t>(pcm.begin(), pcm.end()))));
}

void BM_FlacWrite(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        const auto out = flac::write({kRate, 2, 16}, g_samples, {});
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_samples.size() * 2));
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_FlacWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder and a plain write of its file, as the reference program does it (no sync).
void BM_FlacWriteToFile(benchmark::State& state) {
    const fs::path target = g_dir / "ours-plain.flac";
    for (auto _ : state) {
        const auto out = flac::write({kRate, 2, 16}, g_samples, {});
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        if (!file.flush()) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_wav_bytes.size()));
}
BENCHMARK(BM_FlacWriteToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportFlacToFile(benchmark::State& state) {
    ExportRequest request;
    request.format = ExportFormat::Flac;
    const fs::path target = g_dir / "ours.flac";
    for (auto _ : state) {
        auto out = export_audio(g_wav_bytes, request);
        if (!out || !save_file(target, *out, Existing::Replace)) {
            state.SkipWithError("the export failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_wav_bytes.size()));
}
BENCHMARK(BM_ExportFlacToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlacReference0(benchmark::State& state) {
    const fs::path target = g_dir / "reference.flac";
    for (auto _ : state) {
        if (!rounds::run_quiet({"flac", "-0", "-f", "-s", "-o", target.string(), g_wav.string()})) {
            state.SkipWithError("flac did not run");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_wav_bytes.size()));
}
BENCHMARK(BM_FlacReference0)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_comparison() {
    const fs::path ours = g_dir / "compare-ours.flac";
    const auto bytes = flac::write({kRate, 2, 16}, g_samples, {});
    {
        std::ofstream out(ours, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path reference = g_dir / "compare-reference.flac";
    const bool reference_ran =
        rounds::run_quiet({"flac", "-0", "-f", "-s", "-o", reference.string(), g_wav.string()});
    const double wav = static_cast<double>(g_wav_bytes.size());
    std::printf("WAV input:  %zu bytes (4 min, stereo, 44.1 kHz, 16 bit)\n", g_wav_bytes.size());
    std::printf("quarn:      %zu bytes (%.1f%% of the WAV), flac -t %s\n", bytes.size(),
                100.0 * static_cast<double>(bytes.size()) / wav,
                rounds::run_quiet({"flac", "-t", "-s", ours.string()}) ? "passes" : "FAILS");
    if (!reference_ran) {
        std::printf("flac -0:    did not run\n");
        return;
    }
    const auto size = fs::file_size(reference);
    std::printf("flac -0:    %ju bytes (%.1f%% of the WAV), flac -t %s\n",
                static_cast<std::uintmax_t>(size), 100.0 * static_cast<double>(size) / wav,
                rounds::run_quiet({"flac", "-t", "-s", reference.string()}) ? "passes" : "FAILS");
}

// The whole file read as the export job has it: its bytes in memory.
// The whole file as the library reads it (one read into room for its size).
std::optional<std::string> read_file(const fs::path& path) {
    auto text = quarn_storage::read_whole_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool write_plain(const fs::path& target, std::span<const std::byte> bytes) {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file.flush());
}

// A plain file, written as the export goes (no staging, no sync: as `flac -0` writes its file).
class PlainFileSink final : public quarn_media::export_::ByteSink {
public:
    explicit PlainFileSink(const fs::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~PlainFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainFileSink(const PlainFileSink&) = delete;
    PlainFileSink& operator=(const PlainFileSink&) = delete;
    quarn_media::export_::SinkResult write(std::span<const std::byte> bytes) override {
        auto written = write_at(size_, bytes);
        if (written) size_ += bytes.size();
        return written;
    }
    quarn_media::export_::SinkResult write_at(std::uint64_t offset,
                                              std::span<const std::byte> bytes) override {
        if (fd_ < 0) return std::unexpected(std::error_code(EBADF, std::generic_category()));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
            if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// The export beside `flac -0` in interleaved rounds, both reading the WAV file and writing a
// FLAC file (neither syncs): the export as a track export runs it (the WAV mapped, the FLAC
// written to the file as it is encoded); the encoder alone on samples in memory and the export
// with a gain (every sample scaled and rounded) as further columns. Then the sizes, and
// `flac -t` on the export's own file, which checks its MD5 signature.
void print_rounds() {
    const fs::path ours = g_dir / "rounds-ours.flac";
    const fs::path reference = g_dir / "rounds-reference.flac";
    ExportRequest request;
    request.format = ExportFormat::Flac;
    ExportRequest cut = request;
    cut.gain_db = -1.5;
    auto export_file = [&](const ExportRequest& r) {
        return [&r, &ours](std::optional<double>&) {
            const auto wav = quarn_media::export_::MappedFile::open(g_wav);
            if (!wav) return false;
            PlainFileSink sink(ours);
            return export_audio(wav->bytes(), r, sink).has_value();
        };
    };
    rounds::compare("FLAC export of 4 min stereo 44.1 kHz 16-bit, WAV file to FLAC file",
                    {{"export", export_file(request)},
                     {"encoder",
                      [](std::optional<double>&) {
                          const auto out = flac::write({kRate, 2, 16}, g_samples, {});
                          benchmark::DoNotOptimize(out.data());
                          return !out.empty();
                      }},
                     {"export -1.5dB", export_file(cut)},
                     {"flac -0",
                      [&](std::optional<double>&) {
                          return rounds::run_quiet(
                              {"flac", "-0", "-f", "-s", "-o", reference.string(), g_wav.string()});
                      }}},
                    0.9, "the export from file to file beside flac -0's");
    const auto wav = read_file(g_wav);
    const auto out = export_audio(std::as_bytes(std::span(*wav)), request);
    if (!out || !write_plain(ours, *out)) return;
    const double ratio =
        static_cast<double>(out->size()) / static_cast<double>(fs::file_size(reference));
    std::printf("size: export %zu bytes, flac -0 %ju bytes, ratio %.4f; flac -t of the export "
                "(MD5 signature checked): %s\n",
                out->size(), static_cast<std::uintmax_t>(fs::file_size(reference)), ratio,
                rounds::run_quiet({"flac", "-t", "-s", ours.string()}) ? "passes" : "FAILS");
    goal::line("export size / flac -0's", ratio, goal::Bound::AtMost, 1.01,
               std::to_string(out->size()) + " bytes beside " +
                   std::to_string(fs::file_size(reference)) + " bytes");
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::string dir = (fs::temp_directory_path() / "quarn-bench-flac-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = dir;
    g_samples = make_samples();
    g_wav_bytes = wav_of(g_samples);
    g_wav = g_dir / "four-minutes.wav";
    {
        std::ofstream out(g_wav, std::ios::binary);
        out.write(reinterpret_cast<const char*>(g_wav_bytes.data()),
                  static_cast<std::streamsize>(g_wav_bytes.size()));
    }
    print_comparison();
    print_rounds();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
