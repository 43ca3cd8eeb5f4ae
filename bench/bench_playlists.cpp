// Playlist edits on the 10,000-track library: adding a take to a playlist and removing it again,
// each a whole change of "playlists.json" (the library's takes listed, the playlists pruned, the
// document written atomically and synced). The library holds 10 playlists, the edited one with
// 1,000 takes and the others with 200 each.
//
// Beside it, in the same rounds, SQLite does the same edits on the same library
// (bench/sqlite_playlists.py, a child process driven over a pipe): the take checked, a row of a
// playlist's takes inserted or deleted and the playlist's updatedAt set, in one transaction with
// synchronous=FULL. Each figure is the mean of one edit over the round's 20 edits.
#include "library_fixture.hpp"
#include "rounds.hpp"

#include "quarn_desktop_lib/allocator.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace library_fixture;
namespace model = quarn_library::playlists::model;

constexpr std::size_t kEditsPerRound = 20;
constexpr std::size_t kPlaylists = 10;
constexpr std::size_t kLongPlaylist = 1000;
constexpr std::size_t kShortPlaylist = 200;

// The anchor's process: commands on its standard input, one answer line each.
class Anchor {
public:
    Anchor(const std::string& script, const std::string& document) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string python = "python3";
        std::string s = script, d = document;
        char* argv[] = {python.data(), s.data(), d.data(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Anchor() {
        if (to_) {
            std::fputs("quit\n", to_);
            std::fclose(to_);
        }
        if (from_) std::fclose(from_);
        if (pid_ > 0) wait_child(pid_);
    }
    // One command's answer line, without its end; none when the anchor is gone.
    std::optional<std::string> ask(const std::string& command) {
        if (pid_ <= 0 || !to_ || !from_) return std::nullopt;
        std::fputs((command + "\n").c_str(), to_);
        std::fflush(to_);
        char line[4096];
        if (!std::fgets(line, sizeof line, from_)) return std::nullopt;
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

struct Fixture {
    fs::path dump;
    std::unique_ptr<Library> lib;
    std::string playlist;
    std::vector<std::string> ids; // document order; the last 1,000 are in the trash

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-playlists-XXXXXX").string();
        dump = fs::path(::mkdtemp(pattern.data())) / "library.json";
        ::setenv("QUARN_BENCH_DUMP", dump.c_str(), 1);
        lib = std::make_unique<Library>();
        ::unsetenv("QUARN_BENCH_DUMP");
        lib->open();
        auto s = run(lib->library->store());
        auto all = run(s->ids());
        if (!all) std::abort();
        ids = *all;
        for (std::size_t p = 0; p < kPlaylists; ++p) {
            auto made = run(lib->library->create_playlist("Mix " + std::to_string(p + 1)));
            if (!made) std::abort();
            if (p == 0) playlist = made->id;
        }
        // The takes of every playlist in one change.
        auto fill =
            [this](model::PlaylistsDoc& doc,
                   double) -> quarn_library::error::Result<quarn_library::store::Change<int>> {
            for (std::size_t p = 0; p < doc.playlists.size(); ++p) {
                const std::size_t count = p == 0 ? kLongPlaylist : kShortPlaylist;
                for (std::size_t t = 0; t < count; ++t)
                    doc.playlists[p].track_ids.push_back(ids[(p * 617 + t * 7) % 4000]);
            }
            return quarn_library::store::Change<int>{0, true};
        };
        if (!run(lib->library->playlist_edit<int>(fill))) std::abort();
    }
    ~Fixture() {
        lib.reset();
        std::error_code ec;
        fs::remove_all(dump.parent_path(), ec);
    }
};

// Takes 5000 on are in no playlist and not in the trash.
std::string fresh_take(const Fixture& f, std::size_t round, std::size_t i) {
    return f.ids[5000 + round * kEditsPerRound + i];
}

void BM_AddAndRemove(benchmark::State& state) {
    static Fixture f;
    std::size_t round = 100;
    for (auto _ : state) {
        const std::string take = fresh_take(f, round++ % 150, 0);
        if (!run(f.lib->library->add_to_playlist(f.playlist, take)) ||
            !run(f.lib->library->remove_from_playlist(f.playlist, take))) {
            state.SkipWithError("a playlist edit failed");
            break;
        }
    }
}
BENCHMARK(BM_AddAndRemove)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void print_rounds() {
    Fixture f;
    Anchor anchor(QUARN_BENCH_SOURCE_DIR "/sqlite_playlists.py", f.dump.string());
    const auto ready = anchor.ask("ready");
    std::printf("anchor: %s\n", ready ? ready->c_str() : "did not start");
    std::size_t round = 0;
    auto ours = [&](bool add) {
        return [&, add](std::optional<double>& ms) {
            const auto started = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < kEditsPerRound; ++i) {
                const std::string take = fresh_take(f, round, i);
                auto done = add ? run(f.lib->library->add_to_playlist(f.playlist, take))
                                : run(f.lib->library->remove_from_playlist(f.playlist, take));
                if (!done) return false;
            }
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           started)
                     .count() /
                 kEditsPerRound;
            return true;
        };
    };
    auto sqlite = [&](const char* verb) {
        return [&, verb](std::optional<double>& ms) {
            const auto answer = anchor.ask(std::string(verb) + " " + std::to_string(round) + " " +
                                           std::to_string(kEditsPerRound));
            if (!answer) return false;
            ms = std::strtod(answer->c_str(), nullptr);
            if (std::strcmp(verb, "remove") == 0) ++round; // the round's last column
            return *ms > 0;
        };
    };
    // Each round adds 20 fresh takes and removes them again, on both sides.
    rounds::compare("playlist add and remove, 10,000-track library, one edit (mean of 20)",
                    {{"add", ours(true), 1},
                     {"sqlite add", sqlite("add")},
                     {"remove", ours(false), 3},
                     {"sqlite remove", sqlite("remove")}});
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    print_rounds();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
