// One library operation in a fresh process, for instruction counts and profiles of that
// operation alone (the tracks root is made beforehand by another run):
//
//   profile_library make <dir>          a 10,000-track library in <dir> (which must not exist)
//   profile_library open <dir>          the first open in the process
//   profile_library reopen <dir>        open, close, then open again (only the second counted)
//   profile_library open-warm-heap <dir>
//                                       the first open, after the process has made and freed
//                                       (untimed, without running any library code) about as
//                                       much memory as an open takes: what is left of the first
//                                       open's extra time is not memory handed out afresh
//   profile_library rename <dir>        open, then one rename (only the rename is counted)
//   profile_library rename-by-document <dir>
//                                       open, then the same rename as a change of the whole
//                                       document (every record compared with the saved copy)
//   profile_library list <dir>          open, then list every track as a renderer row, twice
//   profile_library empty-trash <dir>   open, then empty the trash of 1,000 (changes <dir>)
//
// Under `valgrind --tool=callgrind` only the operation is counted: the counts are zeroed before
// it and dumped after it, every thread included. Without valgrind it prints the wall time, the
// process's CPU time (every thread), its page faults and the change of its resident memory
// during the operation (memory the system hands out afresh is costly on a virtual machine).
#include "library_fixture.hpp"

#include "quarn_desktop_lib/allocator.hpp"

#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace library_fixture;

template <class F> void measured(std::string_view what, F work) {
    CALLGRIND_ZERO_STATS;
    const Usage before = usage();
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    const Usage after = usage();
    CALLGRIND_DUMP_STATS_AT(std::string(what).c_str());
    // The steady clock's readings too, to cut a system-wide profile (perf record -k
    // CLOCK_MONOTONIC, perf report --time) to the operation.
    auto seconds = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    std::printf("%.*s: %.1f ms, CPU %.1f ms, %ld page faults, resident %+.1f MB (steady clock "
                "%.6f to %.6f)\n",
                static_cast<int>(what.size()), what.data(),
                std::chrono::duration<double, std::milli>(end - start).count(),
                after.cpu_ms - before.cpu_ms, after.faults - before.faults,
                after.resident_mb - before.resident_mb, seconds(start), seconds(end));
}

// Makes and frees small blocks adding up to eight times the document's size (so that each size
// class has at least what an open takes of it), on eight threads as the document is read in
// parts, and one block of the document's size: the pages an open would have the system hand out
// are then the allocator's already.
void warm_heap(const fs::path& dir) {
    const auto bytes = static_cast<std::size_t>(fs::file_size(dir / "library.json"));
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kSizes[] = {16, 32, 48, 64, 96, 160, 256, 448, 640};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([share = 8 * bytes / kThreads, &kSizes] {
            std::vector<char*> blocks;
            for (std::size_t made = 0, i = 0; made < share; ++i) {
                const std::size_t n = kSizes[i % std::size(kSizes)];
                auto* block = static_cast<char*>(std::malloc(n));
                if (block == nullptr) std::abort();
                for (std::size_t k = 0; k < n; k += 64)
                    block[k] = 1;
                blocks.push_back(block);
                made += n;
            }
            for (char* block : blocks)
                std::free(block);
        });
    }
    for (auto& t : threads)
        t.join();
    std::string text(bytes, 'x');
    asm volatile("" : : "r"(text.data()) : "memory"); // the filled block is used: not elided
}

void rename_one(Library& lib) {
    const std::string id = lib.track_id(kTracks / 2);
    measured("rename", [&] {
        if (!run(lib.library->rename_track(id, "renamed"))) std::abort();
    });
}

void rename_by_document(Library& lib) {
    const std::string id = lib.track_id(kTracks / 2);
    auto s = run(lib.library->store());
    auto change = [&id](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
        auto t = store::must_get(std::span<store::TrackRecord>(doc.tracks), id);
        if (!t) return std::unexpected(t.error());
        (*t)->name = "renamed";
        return store::Change<error::Unit>{};
    };
    measured("rename-by-document", [&] {
        if (!run(s->mutate<error::Unit>(change))) std::abort();
    });
}

void list_all(Library& lib) {
    for (const char* what : {"list", "list again"}) {
        measured(what, [&] {
            auto rows = run(lib.library->list_tracks());
            if (!rows || rows->size() != kTracks) std::abort();
        });
    }
}

void empty_trash(Library& lib) {
    auto confirm = run(lib.library->empty_trash_confirm());
    if (!confirm || confirm->count != kTrashed) std::abort();
    measured("empty-trash", [&] {
        auto outcome = run(lib.library->empty_trash(confirm->token));
        if (!outcome || outcome->removed != kTrashed || outcome->failed != 0) std::abort();
    });
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    if (argc != 3) {
        std::fprintf(
            stderr,
            "usage: profile_library "
            "make|open|reopen|open-warm-heap|rename|rename-by-document|list|empty-trash <dir>\n");
        return 2;
    }
    const std::string_view op = argv[1];
    const fs::path dir = argv[2];
    if (op == "make") {
        if (fs::exists(dir)) {
            std::fprintf(stderr, "%s exists\n", dir.c_str());
            return 2;
        }
        make_library(dir);
        return 0;
    }
    Library lib(dir);
    if (op == "open-warm-heap") {
        warm_heap(dir);
        measured("open", [&] { lib.open(); });
        return 0;
    }
    if (op == "open") {
        measured("open", [&] { lib.open(); });
        return 0;
    }
    lib.open();
    if (op == "reopen") {
        lib.library.reset();
        measured("reopen", [&] { lib.open(); });
        return 0;
    }
    if (op == "rename") {
        rename_one(lib);
        return 0;
    }
    if (op == "rename-by-document") {
        rename_by_document(lib);
        return 0;
    }
    if (op == "list") {
        list_all(lib);
        return 0;
    }
    if (op == "empty-trash") {
        empty_trash(lib);
        return 0;
    }
    std::fprintf(stderr, "unknown operation %s\n", argv[1]);
    return 2;
}
