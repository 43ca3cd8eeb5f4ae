// Full analysis of a generated stereo song. First, rounds that interleave the anchor with Quarn:
// aubiotrack (aubio-tools, beats only) on the song as a WAV file, and Quarn's full analysis of
// the same file on one thread (with and without decoding). Then the take at 44.1, 48 and 96 kHz
// (the engines write 48 kHz), each from the file beside aubiotrack on it. Then the song at 1, 4
// and 16 minutes, each file analysed by a process of its own beside aubiotrack on the same file,
// with the wall time and the peak resident size of each (the analysis must grow linearly with the
// length, at bounded memory). Then a library's batch: 8 songs through the section analysis
// supervisor, one at a time and four at a time, in the same rounds. Then the stages on their own
// and the 20-minute song (goal under 60 s). QUARN_BENCH_ROUNDS sets the number of rounds (5).
#include "analysis_song.hpp"
#include "machine.hpp"
#include "rounds.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/chroma.hpp"
#include "quarn_analysis/cqt.hpp"
#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/onset.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_library/sections/supervisor.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace sv = quarn_library::sections::supervisor;

constexpr double kSongSeconds = 240.0;
constexpr int kBatchSongs = 8;
constexpr std::size_t kBatchThreads = 4;

std::vector<float> g_left, g_right;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// aubiotrack on the file, its beats discarded; the child's wall time, or a negative time when it
// did not run.
double run_aubiotrack(const fs::path& file) {
    const auto start = Clock::now();
    if (!rounds::run_quiet({"aubiotrack", "-i", file.string()})) return -1.0;
    return seconds_since(start);
}

// The batch: every song through one supervisor whose executor runs on one thread; the wall time
// until the last document is written.
double run_batch(const std::vector<fs::path>& songs, std::size_t parallel) {
    for (const auto& song : songs) {
        std::error_code ec;
        fs::remove(song.parent_path() / "mir.v2.json", ec);
    }
    boost::asio::io_context ctx;
    auto work = boost::asio::make_work_guard(ctx);
    std::thread runner([&ctx] { ctx.run(); });
    auto sections =
        sv::TrackSections::create(sv::mir_analyzer(), {.parallel = parallel}, ctx.get_executor());
    const auto start = Clock::now();
    std::vector<std::future<sv::Result>> done;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        quarn_library::store::TrackRecord t;
        t.id = "song-" + std::to_string(i);
        t.file_path = songs[i].string();
        t.format = "wav";
        done.push_back(
            boost::asio::co_spawn(ctx, sections->ensure(std::move(t)), boost::asio::use_future));
    }
    bool ok = true;
    for (auto& f : done)
        ok = f.get().has_value() && ok;
    const double took = seconds_since(start);
    work.reset();
    runner.join();
    return ok ? took : -1.0;
}

void print_rounds(const fs::path& dir, int rounds) {
    const fs::path song = dir / "song.wav";
    write_wav(song, g_left, g_right);
    std::vector<double> anchor, full, stereo, stereo_cpu;
    std::printf("== full analysis of a 4-minute stereo song, one thread\n");
    std::printf("round  aubiotrack_s  quarn_file_s  quarn_samples_s  quarn_samples_cpu_s\n");
    for (int r = 0; r < rounds; ++r) {
        double a = 0, f = 0, s = 0, c = 0;
        auto quarn = [&] {
            auto start = Clock::now();
            auto doc = quarn_analysis::analyze::analyze(song, "bench");
            f = doc ? seconds_since(start) : -1.0;
            const double cpu0 = thread_cpu_seconds();
            start = Clock::now();
            auto again = quarn_analysis::analyze::analyze_stereo(g_left, g_right, "bench", "");
            benchmark::DoNotOptimize(again);
            s = seconds_since(start);
            c = thread_cpu_seconds() - cpu0;
        };
        // The order alternates, so neither side always runs on a warmer machine.
        if (r % 2 == 0) {
            a = run_aubiotrack(song);
            quarn();
        } else {
            quarn();
            a = run_aubiotrack(song);
        }
        std::printf("%5d  %12.3f  %12.3f  %15.3f  %19.3f\n", r + 1, a, f, s, c);
        anchor.push_back(a);
        full.push_back(f);
        stereo.push_back(s);
        stereo_cpu.push_back(c);
    }
    const double ma = rounds::median(anchor), mf = rounds::median(full),
                 ms = rounds::median(stereo);
    std::printf("median: aubiotrack %.3f s, quarn %.3f s from the file (%.2fx the anchor), %.3f s "
                "from samples (cpu %.3f s)\n",
                ma, mf, ma > 0 ? mf / ma : 0.0, ms, rounds::median(stereo_cpu));
    char beside[96];
    std::snprintf(beside, sizeof beside, "aubiotrack %.3f s in the same rounds", ma);
    goal::line("full analysis of the 4-minute song from the file, s", mf > 0 ? mf : NAN,
               goal::Bound::AtMost, 1.0, beside);

    std::vector<fs::path> songs;
    for (int i = 0; i < kBatchSongs; ++i) {
        const fs::path folder = dir / ("track-" + std::to_string(i));
        fs::create_directories(folder);
        fs::copy_file(song, folder / "audio.wav", fs::copy_options::overwrite_existing);
        songs.push_back(folder / "audio.wav");
    }
    std::printf("== batch: %d songs through the section analysis, serial vs %zu at once\n",
                kBatchSongs, kBatchThreads);
    std::printf("round  serial_s  parallel_s  ratio\n");
    std::vector<double> ratios, serials, parallels;
    const int batch_rounds = std::max(1, std::min(rounds, 3));
    for (int r = 0; r < batch_rounds; ++r) {
        double one = 0, many = 0;
        if (r % 2 == 0) {
            one = run_batch(songs, 1);
            many = run_batch(songs, kBatchThreads);
        } else {
            many = run_batch(songs, kBatchThreads);
            one = run_batch(songs, 1);
        }
        const double ratio = one > 0 && many > 0 ? many / one : 0.0;
        std::printf("%5d  %8.3f  %10.3f  %5.3f\n", r + 1, one, many, ratio);
        serials.push_back(one);
        parallels.push_back(many);
        ratios.push_back(ratio);
    }
    std::printf("median: serial %.3f s, %zu at once %.3f s, ratio %.3f (cpus: %u)\n",
                rounds::median(serials), kBatchThreads, rounds::median(parallels),
                rounds::median(ratios), std::thread::hardware_concurrency());
    std::snprintf(beside, sizeof beside, "median of the rounds' ratios; serial %.3f s",
                  rounds::median(serials));
    goal::line("batch, " + std::to_string(kBatchThreads) + " at once / serial",
               rounds::median(ratios), goal::Bound::AtMost, 0.35, beside);
    std::fflush(stdout);
}

// The take as the engines write it: the song at 44.1, 48 and 96 kHz as WAV files, each analysed
// from the file on this thread beside aubiotrack on the same file, the rates and the two programs
// interleaved within each round.
void print_rates(const fs::path& dir, int rounds) {
    const std::uint32_t rates[3] = {44100, 48000, 96000};
    fs::path files[3];
    for (std::size_t r = 0; r < 3; ++r) {
        std::vector<float> left, right;
        make_song(kSongSeconds, left, right, rates[r]);
        files[r] = dir / ("take-" + std::to_string(rates[r]) + ".wav");
        write_wav(files[r], left, right, rates[r]);
    }
    std::printf("== full analysis of a 4-minute take at 44.1, 48 and 96 kHz from the file, one "
                "thread\n");
    std::printf("round  rate_hz  aubiotrack_s  quarn_s\n");
    std::vector<double> a_s[3], q_s[3];
    for (int round = 0; round < rounds; ++round)
        for (std::size_t r = 0; r < 3; ++r) {
            double a = 0, q = 0;
            auto quarn = [&] {
                const auto start = Clock::now();
                auto doc = quarn_analysis::analyze::analyze(files[r], "bench");
                q = doc ? seconds_since(start) : -1.0;
            };
            if ((round + static_cast<int>(r)) % 2 == 0) {
                a = run_aubiotrack(files[r]);
                quarn();
            } else {
                quarn();
                a = run_aubiotrack(files[r]);
            }
            std::printf("%5d  %7u  %12.3f  %7.3f\n", round + 1, rates[r], a, q);
            a_s[r].push_back(a);
            q_s[r].push_back(q);
        }
    const double limits[3] = {1.0, 1.2, NAN};
    for (std::size_t r = 0; r < 3; ++r) {
        const double qa = rounds::median(q_s[r]), aa = rounds::median(a_s[r]);
        std::printf("median %u Hz: quarn %.3f s, aubiotrack %.3f s (%.2fx the anchor)\n", rates[r],
                    qa, aa, aa > 0 ? qa / aa : 0.0);
        if (std::isnan(limits[r])) continue;
        char beside[96];
        std::snprintf(beside, sizeof beside, "aubiotrack %.3f s in the same rounds", aa);
        goal::line("full analysis of the 4-minute take at " + std::to_string(rates[r]) +
                       " Hz from the file, s",
                   qa > 0 ? qa : NAN, goal::Bound::AtMost, limits[r], beside);
    }
    for (const auto& f : files) {
        std::error_code ec;
        fs::remove(f, ec);
    }
    std::fflush(stdout);
}

// One run of a program with its wall time and peak resident size. The child's maxrss from wait4
// starts from the resident size of the process it was forked from, so a program forked from this
// one (some hundreds of MB by now) would report at least that: the run goes through a fresh copy
// of this program (--peak-of), small when it forks the program measured, which prints the
// child's seconds and peak kilobytes.
struct ChildRun {
    bool ok = false;
    double seconds = 0.0;
    double peak_mb = 0.0;
};

ChildRun run_measured(const std::string& self, const fs::path& dir,
                      const std::vector<std::string>& program) {
    std::vector<std::string> args{self, "--peak-of"};
    args.insert(args.end(), program.begin(), program.end());
    const fs::path report = dir / "peak.txt";
    ChildRun out;
    if (!rounds::run_quiet(args, report.c_str())) return out;
    std::ifstream in(report);
    double kb = 0.0;
    if (!(in >> out.seconds >> kb)) return out;
    out.peak_mb = kb / 1024.0;
    out.ok = true;
    return out;
}

// The --peak-of side: runs the program with no input and its output discarded, and prints its
// wall seconds and peak resident kilobytes; fails when the program did.
int peak_of(char** program) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(program[0], program);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    std::printf("%.6f %ld\n", seconds_since(start), usage.ru_maxrss);
    return 0;
}

// The song at 1, 4 and 16 minutes as WAV files, each analysed by a child process (this program
// with --analyse-file) beside aubiotrack on the same file, the lengths and the two programs
// interleaved within each round.
void print_lengths(const fs::path& dir, const std::string& self, int rounds) {
    const double lengths[3] = {60.0, 240.0, 960.0};
    std::vector<fs::path> files;
    for (double seconds : lengths) {
        std::vector<float> left, right;
        make_song(seconds, left, right);
        files.push_back(dir / ("song-" + std::to_string(static_cast<int>(seconds)) + ".wav"));
        write_wav(files.back(), left, right);
    }
    std::printf("== the song at 1, 4 and 16 minutes from the file, one process each: wall time and "
                "peak resident size\n");
    std::printf("round  minutes  aubiotrack_s  aubiotrack_MB  quarn_s  quarn_MB\n");
    std::vector<std::string> names;
    for (const auto& f : files)
        names.push_back(f.string());
    std::vector<double> a_s[3], a_mb[3], q_s[3], q_mb[3];
    for (int r = 0; r < rounds; ++r)
        for (std::size_t l = 0; l < 3; ++l) {
            ChildRun a, q;
            auto quarn = [&] { q = run_measured(self, dir, {self, "--analyse-file", names[l]}); };
            auto aubio = [&] { a = run_measured(self, dir, {"aubiotrack", "-i", names[l]}); };
            if ((r + static_cast<int>(l)) % 2 == 0) {
                aubio();
                quarn();
            } else {
                quarn();
                aubio();
            }
            std::printf("%5d  %7.0f  %12.3f  %13.1f  %7.3f  %8.1f%s\n", r + 1, lengths[l] / 60.0,
                        a.ok ? a.seconds : -1.0, a.peak_mb, q.ok ? q.seconds : -1.0, q.peak_mb,
                        q.ok ? "" : "  (the analysis FAILED)");
            if (a.ok) {
                a_s[l].push_back(a.seconds);
                a_mb[l].push_back(a.peak_mb);
            }
            if (q.ok) {
                q_s[l].push_back(q.seconds);
                q_mb[l].push_back(q.peak_mb);
            }
        }
    double qs[3], qm[3];
    for (std::size_t l = 0; l < 3; ++l) {
        qs[l] = rounds::median(q_s[l]);
        qm[l] = rounds::median(q_mb[l]);
        const double as = rounds::median(a_s[l]);
        std::printf("median %2.0f min: aubiotrack %.3f s %.1f MB, quarn %.3f s %.1f MB (%.2fx the "
                    "anchor's time)\n",
                    lengths[l] / 60.0, as, rounds::median(a_mb[l]), qs[l], qm[l],
                    as > 0 ? qs[l] / as : 0.0);
    }
    const double growth = qs[1] > 0 ? qs[2] / qs[1] : 0.0;
    std::printf("quarn 4 min / 1 min: %.2f; 16 min / 4 min: %.2f\n",
                qs[0] > 0 ? qs[1] / qs[0] : 0.0, growth);
    char beside[128];
    std::snprintf(beside, sizeof beside, "%.3f s beside %.3f s; aubiotrack %.3f s at 16 minutes",
                  qs[2], qs[1], rounds::median(a_s[2]));
    goal::line("the analysis at 16 minutes / at 4", growth > 0 ? growth : NAN, goal::Bound::AtMost,
               4.5, beside);
    std::snprintf(beside, sizeof beside, "aubiotrack %.1f MB on the same file",
                  rounds::median(a_mb[2]));
    goal::line("peak resident size of the analysis at 16 minutes, MB", qm[2] > 0 ? qm[2] : NAN,
               goal::Bound::AtMost, 300.0, beside);
    for (const auto& f : files) {
        std::error_code ec;
        fs::remove(f, ec);
    }
    std::fflush(stdout);
}

void analyse_song(benchmark::State& state) {
    std::vector<float> left, right;
    make_song(static_cast<double>(state.range(0)), left, right);
    for (auto _ : state) {
        auto doc = quarn_analysis::analyze::analyze_stereo(left, right, "bench", "");
        benchmark::DoNotOptimize(doc);
    }
    state.counters["audio_s"] = static_cast<double>(state.range(0));
}

std::vector<float> mid22() {
    std::vector<float> mid(g_left.size());
    for (std::size_t i = 0; i < mid.size(); ++i)
        mid[i] = (g_left[i] + g_right[i]) * 0.5f;
    return quarn_analysis::resample::resample(mid, 44100, 22050);
}

// The resampler alone: 4 minutes of mono audio from 44100 to 22050 Hz.
void resample_halving(benchmark::State& state) {
    for (auto _ : state) {
        auto out = quarn_analysis::resample::resample(g_left, 44100, 22050);
        benchmark::DoNotOptimize(out);
    }
}

// The harmonic-percussive separation of 4 minutes at 22050 Hz.
void hpss_song(benchmark::State& state) {
    const auto m = mid22();
    for (auto _ : state) {
        auto out = quarn_analysis::hpss::hpss_envelopes(m, 882);
        benchmark::DoNotOptimize(out);
    }
}

// The fine onset envelope (hop 128) of 4 minutes at 22050 Hz.
void fine_onset_song(benchmark::State& state) {
    const auto m = mid22();
    const quarn_analysis::onset::OnsetParams fine{128, 2048, 128, 80.0, 1};
    for (auto _ : state) {
        auto out = quarn_analysis::onset::onset_strength(m, fine, 22050.0);
        benchmark::DoNotOptimize(out);
    }
}

// The constant-Q chroma (with its tuning estimate) of 4 minutes at 22050 Hz.
void chroma_song(benchmark::State& state) {
    const auto m = mid22();
    for (auto _ : state) {
        auto out = quarn_analysis::chroma::chroma_cqt(m, 22050.0);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(resample_halving)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(hpss_song)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(fine_onset_song)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(chroma_song)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(analyse_song)->Arg(240)->Arg(1200)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    // The child of print_lengths: one analysis of one file, as the program makes it.
    if (argc == 3 && std::string_view(argv[1]) == "--analyse-file")
        return quarn_analysis::analyze::analyze(argv[2], "bench") ? 0 : 1;
    if (argc >= 3 && std::string_view(argv[1]) == "--peak-of") return peak_of(argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // each round shows as it ends
    machine::print_head(); // the goals are read against the processor and the cap
    make_song(kSongSeconds, g_left, g_right);
    int rounds = 5;
    if (const char* r = std::getenv("QUARN_BENCH_ROUNDS")) rounds = std::max(0, std::atoi(r));
    std::string dir = (fs::temp_directory_path() / "quarn-bench-analysis-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    if (rounds > 0) {
        print_rounds(dir, rounds);
        print_rates(dir, rounds);
        std::error_code ec;
        print_lengths(dir, fs::read_symlink("/proc/self/exe", ec).string(), rounds);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
