// A key change (+3 semitones) and a tempo change (90 %) of the generated four-minute stereo
// song (44.1 kHz), formants kept as the key and tempo dialog asks by default, each as the user
// waits for it: the Core's "media:stretch" road from the library's track to the new track
// (`key_tempo::to_library` over a library with the program's level meter: the source's digest,
// the render, the read back, the new track's folder, audio, level and record), and within it the
// render job's work from the source file to the rendered file and the key and tempo it answers
// with (`key_tempo::render_blocking`: decode, stretch, write, measure), beside
// `rubberband -3 -F --ignore-clipping` (Debian's rubberband-cli: the same library and engine)
// with the same pitch or tempo in interleaved rounds, on three cores: the process keeps to the
// first three of the cores it was started on, and the program it runs inherits them. Both read
// and write WAV files (32-bit floats); the anchor's time includes its start. Without
// --ignore-clipping the anchor starts again at a lower gain whenever its output clips, and its
// time is that of two renders.
//
// Then, on one core, the key change's stretch beside today's single stretcher over the whole
// song in interleaved rounds: the pieces are planned by the cores, so one core renders one piece.
//
// After each change's rounds, the single stretcher over the whole song beside the render in
// pieces (the rounds' own output, rendered again to learn where the joins fell): the exact
// length, the level (RMS and peak), the long-term third-octave band energies, the alignment (how
// far the onsets in the middle of each piece lie behind the input's, beside the single
// stretcher's), and the joins: how much more the level and the band energies jump from frame to
// frame (1024 samples) at a join than in the single stretcher's rendering, beside the same excess
// over the rest of the song after the first join, where the renderings differ as well.
#include "quarn_analysis/decode.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_jobs/render_jobs.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_stretch/flat.h"
#include "quarn_stretch/stretch.hpp"

#include "analysis_song.hpp"
#include "library_fixture.hpp"
#include "machine.hpp"
#include "pieces.hpp"
#include "quarn_test/likeness.hpp"
#include "quarn_test/wav.hpp"
#include "rounds.hpp"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace likeness = quarn_test::likeness;
using quarn_stretch::StretchParams;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 240;
constexpr int kCores = 3;

std::vector<float> g_left, g_right;
quarn_stretch::Stereo g_last; // the last round's output, read back from its file
fs::path g_dir, g_wav;

struct Change {
    std::string name;
    StretchParams params;
    std::vector<std::string> anchor_option; // the CLI's own form of the same change
};

// Keeps this process (and what it starts) to the first `cores` of the cores it may run on; the
// cores kept, or none when it may run on fewer.
std::vector<int> keep_to_cores(int cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::vector<int> kept;
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<int>(kept.size()) < cores; ++cpu)
        if (CPU_ISSET(cpu, &set)) kept.push_back(cpu);
    if (static_cast<int>(kept.size()) < cores) return {};
    CPU_ZERO(&set);
    for (int cpu : kept)
        CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) return {};
    return kept;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

bool write_song() {
    std::vector<double> interleaved(g_left.size() * 2);
    for (std::size_t i = 0; i < g_left.size(); ++i) {
        interleaved[2 * i] = g_left[i];
        interleaved[2 * i + 1] = g_right[i];
    }
    const std::string bytes = quarn_test::wav::wav_f32(2, kRate, interleaved);
    std::ofstream out(g_wav, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::size_t out_length(const StretchParams& p) {
    return (g_left.size() * 100 + p.tempo_pct / 2) / p.tempo_pct;
}

// Today's rendering: one stretcher over the whole song, through the flat functions.
bool single(const StretchParams& p, quarn_stretch::Stereo& out) {
    const std::size_t n_out = out_length(p);
    out.left.assign(n_out, 0.0f);
    out.right.assign(n_out, 0.0f);
    quarn_stretcher* kit = quarn_stretch_create(2, 6933, kRate);
    if (!kit) return false;
    quarn_stretch_set_transpose_semitones(kit, static_cast<float>(p.semitones));
    quarn_stretch_set_keep_formant(kit, p.keep_formant ? 1 : 0);
    const float* in[2] = {g_left.data(), g_right.data()};
    float* to[2] = {out.left.data(), out.right.data()};
    const int done = quarn_stretch_exact(kit, in, static_cast<int32_t>(g_left.size()), to,
                                         static_cast<int32_t>(n_out));
    quarn_stretch_destroy(kit);
    return done == 1;
}

// Keeps this process to the cores of `cpus`; false when it cannot.
bool run_on(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// A library of no tracks but the song, with the program's level meter, as the Core opens it.
struct SongLibrary {
    library_fixture::Library lib{0, 0};
    std::string song;

    bool open() {
        lib.library = quarn_library::service::Library::open(
            lib.root, std::make_shared<library_fixture::Host>(),
            std::make_shared<library_fixture::Analysis>(),
            quarn_core::host::media::services().level_meter,
            std::make_shared<quarn_library::log::NoLog>());
        std::ifstream in(g_wav, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto* begin = reinterpret_cast<const std::byte*>(text.data());
        std::vector<std::byte> wav(begin, begin + text.size());
        auto facts = quarn_media::wav::parse_wav(wav);
        if (!facts) return false;
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = "the bench's song";
        request.preset = "default";
        request.requested_duration_sec = kSeconds;
        auto added = library_fixture::run(
            lib.library->add_generated_track(request, std::move(wav), *facts, {}));
        if (!added) return false;
        song = added->id;
        return true;
    }

    // The change through the Core's road; the new track's folder is removed again, so that the
    // disk holds one rendering at a time.
    bool change(const StretchParams& p) {
        quarn_contract::key_tempo::KeyTempoRequest request;
        request.track_id = song;
        request.semitones = p.semitones;
        request.tempo_pct = p.tempo_pct;
        request.keep_formant = p.keep_formant;
        auto made = library_fixture::run(
            quarn_jobs::render_jobs::key_tempo::to_library(lib.library, request));
        if (!made) return false;
        std::error_code ec;
        fs::remove_all(fs::path(made->path).parent_path(), ec);
        return true;
    }
};

bool read_back(const fs::path& file) {
    auto decoded = quarn_analysis::decode::decode_file(file);
    if (!decoded || decoded->channels.size() != 2) return false;
    g_last.left = std::move(decoded->channels[0]);
    g_last.right = std::move(decoded->channels[1]);
    return true;
}

void print_rounds(const Change& change, SongLibrary& library) {
    const fs::path out = g_dir / "anchor.wav";
    const fs::path ours = g_dir / "ours.wav";
    std::vector<std::string> anchor = {"rubberband", "-3", "-q", "-F", "--ignore-clipping"};
    anchor.insert(anchor.end(), change.anchor_option.begin(), change.anchor_option.end());
    anchor.push_back(g_wav.string());
    anchor.push_back(out.string());
    std::string answered;
    const auto medians = rounds::compare(
        change.name + " of the 4 min stereo song as the user waits for it, " +
            std::to_string(kCores) + " cores",
        {{"through Core", [&](std::optional<double>&) { return library.change(change.params); }},
         {"render alone",
          [&](std::optional<double>&) {
              std::error_code ec;
              fs::remove(ours, ec);
              auto done =
                  quarn_jobs::render_jobs::key_tempo::render_blocking(g_wav, ours, change.params);
              if (!done) return false;
              answered = done->key + ", " + std::to_string(done->bpm) + " bpm";
              return true;
          }},
         {"rubberband -3", [&](std::optional<double>&) { return rounds::run_quiet(anchor); }}},
        0.35,
        "the change through the Core at most 0.35x rubberband -3 --ignore-clipping's wall "
        "time");
    std::printf("the render answered: %s\n", answered.c_str());
    if (!medians || !read_back(ours)) std::printf("the render's output could not be read back\n");
}

// The stretch alone on one core beside one stretcher over the whole song.
void print_one_core(const Change& change, const std::vector<int>& kept) {
    if (!run_on({kept.front()})) {
        std::printf("could not keep to one core: not measured\n");
        return;
    }
    quarn_stretch::Stereo whole;
    rounds::compare(
        change.name + " of the 4 min stereo song, the stretch alone on one core (" +
            std::to_string(kept.front()) + ")",
        {{"quarn",
          [&](std::optional<double>&) {
              return static_cast<bool>(
                  quarn_stretch::stretch_offline(g_left, g_right, kRate, change.params));
          }},
         {"one stretcher", [&](std::optional<double>&) { return single(change.params, whole); }}},
        1.0, "never slower than one stretcher on one core");
    run_on(kept);
}

// Frame by frame, how much more `jump` says in the pieces' rendering than in the single
// stretcher's: its largest at the joins (the frame pairs a crossfade touches) and over the rest
// of the song after the first join (before it the two renderings are the same samples), with
// the share of the rest that lies below the joins' largest.
struct Excess {
    double joins = 0;
    double elsewhere = 0;
    double rank = 0;
};

template <class Jump>
Excess excess(const likeness::Frames& split, const likeness::Frames& whole,
              const std::vector<std::uint64_t>& joins, std::uint64_t fade, Jump jump) {
    Excess out;
    std::vector<double> rest;
    for (std::size_t f = 1; f < split.total.size(); ++f) {
        const std::uint64_t begin = (f - 1) * split.frame, end = (f + 1) * split.frame;
        if (joins.empty() || end <= joins.front()) continue;
        const bool at_join = std::any_of(joins.begin(), joins.end(), [&](std::uint64_t j) {
            return begin < j + fade && j < end;
        });
        const double more = jump(split, f) - jump(whole, f);
        if (at_join)
            out.joins = std::max(out.joins, more);
        else
            rest.push_back(more);
    }
    if (rest.empty()) return out;
    out.elsewhere = *std::max_element(rest.begin(), rest.end());
    out.rank = static_cast<double>(std::count_if(rest.begin(), rest.end(),
                                                 [&](double v) { return v < out.joins; })) /
               static_cast<double>(rest.size());
    return out;
}

void print_likeness(const Change& change) {
    quarn_stretch::Stereo whole;
    const auto started = std::chrono::steady_clock::now();
    if (!single(change.params, whole)) {
        std::printf("%s: the single stretcher failed\n", change.name.c_str());
        return;
    }
    const double single_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::size_t n_out = out_length(change.params);
    const auto plan = quarn_stretch::pieces::plan(g_left.size(), n_out, kRate,
                                                  quarn_stretch::pieces::usable_cores());
    quarn_stretch::Stereo split;
    split.left.assign(n_out, 0.0f);
    split.right.assign(n_out, 0.0f);
    const std::span<const float> in[2] = {g_left, g_right};
    const std::span<float> to[2] = {split.left, split.right};
    const auto rendered = quarn_stretch::pieces::render(
        plan, in, to,
        {6933, static_cast<float>(kRate), static_cast<float>(change.params.semitones),
         change.params.keep_formant});
    if (rendered.result != 1) {
        std::printf("%s: the render in pieces failed\n", change.name.c_str());
        return;
    }
    const std::span<const float> a[2] = {split.left, split.right};
    const std::span<const float> b[2] = {whole.left, whole.right};
    std::printf("== likeness: %s, in %zu pieces beside one stretcher (%.1f s on one core); the "
                "last round's output is %s\n",
                change.name.c_str(), plan.pieces.size(), single_s,
                g_last.left == split.left && g_last.right == split.right ? "the same samples"
                                                                         : "OTHER SAMPLES");
    // The length of what stretch_offline gave in the rounds, and of one stretcher's output.
    const double off = std::abs(static_cast<double>(g_last.left.size()) - n_out) +
                       std::abs(static_cast<double>(g_last.right.size()) - n_out) +
                       std::abs(static_cast<double>(whole.left.size()) - n_out);
    goal::line("length difference (samples)", off, goal::Bound::AtMost, 0,
               std::to_string(g_last.left.size()) + " and " + std::to_string(whole.left.size()) +
                   " samples, " + std::to_string(n_out) + " asked");
    std::printf("level: RMS %.2f dB beside %.2f dB, peak %.2f dB beside %.2f dB\n",
                likeness::rms_db(a), likeness::rms_db(b), likeness::peak_db(a),
                likeness::peak_db(b));
    goal::line("RMS difference (dB)", std::abs(likeness::rms_db(a) - likeness::rms_db(b)),
               goal::Bound::AtMost, 0.1, "");
    goal::line("peak difference (dB)", std::abs(likeness::peak_db(a) - likeness::peak_db(b)),
               goal::Bound::AtMost, 1.0, "");
    const auto fa = likeness::frames(a, kRate), fb = likeness::frames(b, kRate);
    goal::line("largest third-octave band difference (dB)", likeness::band_difference_db(fa, fb),
               goal::Bound::AtMost, 0.25, "long-term band energies, 50 Hz to 16 kHz");
    // Output sample j is input sample j x n / n_out. One stretcher's onsets stray from where the
    // input, so placed, has them by some milliseconds over a track and come back; each piece
    // starts afresh. Lags are taken where the song has its drums (not in every fourth section of
    // 30 s): the pads alone have no onsets to line up by.
    std::vector<float> placed(n_out);
    for (std::size_t j = 0; j < n_out; ++j)
        placed[j] = g_left[j * g_left.size() / n_out];
    const auto onsets_in = likeness::onsets(placed);
    const auto onsets_split = likeness::onsets(split.left),
               onsets_one = likeness::onsets(whole.left);
    std::printf("onsets' lag behind the input's, over 4 s in the middle of each piece (samples, "
                "pieces beside one stretcher):");
    int furthest_split = 0, furthest_one = 0;
    auto drums = [&](std::size_t out) {
        const double t = static_cast<double>(out) * static_cast<double>(g_left.size()) /
                         static_cast<double>(n_out) / kRate;
        return static_cast<int>(t / 30) % 4 != 3;
    };
    for (const auto& piece : plan.pieces) {
        const std::size_t from = (piece.out_begin + piece.out_end) / 2 - 2 * kRate;
        if (!drums(from) || !drums(from + 4 * kRate)) {
            std::printf(" (no drums)");
            continue;
        }
        const int lag_split = likeness::best_lag(onsets_in, onsets_split, from, 4 * kRate, 441);
        const int lag_one = likeness::best_lag(onsets_in, onsets_one, from, 4 * kRate, 441);
        furthest_split = std::max(furthest_split, std::abs(lag_split));
        furthest_one = std::max(furthest_one, std::abs(lag_one));
        std::printf(" %d/%d", lag_split, lag_one);
    }
    std::printf("\n");
    goal::line("furthest onset lag, pieces beside one stretcher (ms)",
               (furthest_split - furthest_one) * 1000.0 / kRate, goal::Bound::AtMost, 1.0,
               std::to_string(furthest_split) + " samples beside " + std::to_string(furthest_one));
    std::printf("joins at (s):");
    for (std::uint64_t j : rendered.joins)
        std::printf(" %.3f", static_cast<double>(j) / kRate);
    std::printf("\n");
    const auto level = excess(fa, fb, rendered.joins, plan.fade, likeness::level_jump);
    const auto flux = excess(fa, fb, rendered.joins, plan.fade, likeness::band_flux);
    std::printf("level jump beyond one stretcher's: %.2f dB at the joins, %.2f dB elsewhere "
                "(%.1f %% of the frames elsewhere below the joins' largest)\n",
                level.joins, level.elsewhere, 100 * level.rank);
    std::printf("band flux beyond one stretcher's: %.2f dB at the joins, %.2f dB elsewhere "
                "(%.1f %% below)\n",
                flux.joins, flux.elsewhere, 100 * flux.rank);
    goal::line("join level jump / elsewhere", level.joins / level.elsewhere, goal::Bound::AtMost,
               1.0, "no join jumps more than the renderings differ elsewhere");
    goal::line("join band flux / elsewhere", flux.joins / flux.elsewhere, goal::Bound::AtMost, 1.0,
               "");
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    machine::print_head();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto kept = keep_to_cores(kCores);
    if (kept.empty()) {
        std::printf("fewer than %d cores to run on: not measured\n", kCores);
        return 0;
    }
    std::printf("cores kept:");
    for (int cpu : kept)
        std::printf(" %d", cpu);
    std::printf("; load average %s\n", load_average().c_str());
    std::string dir = (fs::temp_directory_path() / "quarn-bench-stretch-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = dir;
    g_wav = g_dir / "song.wav";
    make_song(kSeconds, g_left, g_right);
    if (!write_song()) {
        std::printf("the song could not be written\n");
        return 1;
    }
    const Change changes[] = {{"key +3 semitones", {3, 100, true}, {"-p", "3"}},
                              {"tempo 90 %", {0, 90, true}, {"-T", "0.9"}}};
    SongLibrary library;
    if (!library.open()) {
        std::printf("the song could not be added to a library\n");
        return 1;
    }
    for (const auto& change : changes) {
        print_rounds(change, library);
        print_likeness(change);
    }
    print_one_core(changes[0], kept);
    std::printf("load average after: %s\n", load_average().c_str());
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
