// The peak memory of the two exports that hold the most: a four-minute stereo take to MP3, and
// the zip of four four-minute stems. One export per process, so that each peak is its own:
//
//   peak_export make <folder>    writes take.wav and the four stem files
//   peak_export mp3 <folder>     exports take.wav to take.mp3 through a staging file
//   peak_export stems <folder>   zips the stems into stems.zip through a staging file
//
// Each export prints the process's peak resident size (getrusage) after its work and the size it
// wrote; run under `/usr/bin/time -v` for the same figure from outside. The resident size counts
// the pages of the mapped take that the MP3 export has read.
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_media/export.hpp"
#include "quarn_media/export/mapped.hpp"
#include "quarn_media/export/sink.hpp"
#include "quarn_media/export/stems_zip.hpp"

#include "quarn_test/wav.hpp"

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quarn_media::export_;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 240;
constexpr const char* kStems[] = {"vocals", "drums", "bass", "other"};

// A tone per file over a little noise: the content does not change what an export holds.
std::vector<std::int16_t> signal(double hz, std::uint64_t seed) {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<std::int16_t> pcm(frames * 2);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        for (std::size_t c = 0; c < 2; ++c) {
            const double v =
                0.5 * std::sin(2 * std::numbers::pi * hz * (1 + 0.01 * c) * t) + noise(rng);
            pcm[i * 2 + c] = static_cast<std::int16_t>(std::lround(v * 32767));
        }
    }
    return pcm;
}

void write(const fs::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

ExportTags tags() {
    ExportTags t;
    t.title = "Four minutes";
    t.artist = "Quarn";
    t.comment = R"({"quarn":1})";
    return t;
}

int export_mp3(const fs::path& dir) {
    auto source = MappedFile::open(dir / "take.wav");
    if (!source) return std::fprintf(stderr, "%s\n", source.error().message().c_str()), 1;
    ExportRequest request;
    request.format = ExportFormat::Mp3;
    request.tags = tags();
    StagingFile file(dir / "take.mp3");
    if (auto done = export_audio(source->bytes(), request, file); !done)
        return std::fprintf(stderr, "%s\n", done.error().message.c_str()), 1;
    if (auto committed = file.commit(); !committed) return 1;
    std::printf("mp3: %llu bytes, peak resident %ld KiB\n",
                static_cast<unsigned long long>(file.size()), peak_kib());
    return 0;
}

// As the stems export of a track writes it: each stem file read a piece at a time.
int export_stems(const fs::path& dir) {
    std::vector<stems_zip::StemZipSource> stems;
    for (const char* name : kStems) {
        auto opened = stems_zip::StemBytes::open(dir / (std::string(name) + ".wav"));
        if (!opened) return std::fprintf(stderr, "%s\n", opened.error().message().c_str()), 1;
        stems.push_back({std::string(name) + ".wav", std::move(*opened)});
    }
    StagingFile file(dir / "stems.zip");
    if (auto done = stems_zip::write_tagged(stems, "Quarn stems\n", tags(), file); !done)
        return std::fprintf(stderr, "%s\n", done.error().message.c_str()), 1;
    if (auto committed = file.commit(); !committed) return 1;
    std::printf("stems: %llu bytes, peak resident %ld KiB\n",
                static_cast<unsigned long long>(file.size()), peak_kib());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure();
    if (argc != 3) return std::fprintf(stderr, "usage: peak_export make|mp3|stems DIR\n"), 2;
    const std::string_view mode = argv[1];
    const fs::path dir = argv[2];
    if (mode == "make") {
        fs::create_directories(dir);
        write(dir / "take.wav", quarn_test::wav::byte_vector(quarn_test::wav::file(
                                    {quarn_test::wav::kPcm, 2, kRate, 16},
                                    quarn_test::wav::samples(signal(220, 1)))));
        for (std::size_t i = 0; i < 4; ++i)
            write(
                dir / (std::string(kStems[i]) + ".wav"),
                quarn_test::wav::byte_vector(quarn_test::wav::file(
                    {quarn_test::wav::kPcm, 2, kRate, 16},
                    quarn_test::wav::samples(signal(110.0 * static_cast<double>(i + 1), i + 2)))));
        return 0;
    }
    if (mode == "mp3") return export_mp3(dir);
    if (mode == "stems") return export_stems(dir);
    return 2;
}
