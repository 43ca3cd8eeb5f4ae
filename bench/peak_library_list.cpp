// The memory one "library:list" takes through the Core (the library's channels behind the Core's
// server, the reply read and dropped by a caller that keeps 64 KiB of it at a time), beside the
// size of its answer, at 10,000 and 100,000 tracks. Every block of the process goes through this
// program's operator new, which counts the bytes live and their highest mark since it was last
// reset. Printed for the first call after the library is opened, which makes each row's text
// the library keeps, and for a later one; the peak is the mark above what was live as the call
// began. Goal: a later call's peak at most 1.5 times the answer's size.
#include "core_library.hpp"
#include "goal.hpp"

#include "quarn_desktop_lib/allocator.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_mark{0};

void count(void* p) {
    const long long n = static_cast<long long>(::malloc_usable_size(p));
    const long long live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
    long long mark = g_mark.load(std::memory_order_relaxed);
    while (live > mark && !g_mark.compare_exchange_weak(mark, live, std::memory_order_relaxed)) {
    }
}

void* counted(std::size_t n, std::size_t align) {
    void* p = align <= alignof(std::max_align_t)
                  ? std::malloc(n ? n : 1)
                  : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p) count(p);
    return p;
}

void uncount(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(static_cast<long long>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

struct Call {
    std::size_t answer = 0;
    double peak = 0;  // bytes above those live as it began
    double stays = 0; // bytes still live after it, above those live as it began
};

// A call of a channel that names nothing, on the same connection: its reply comes once the
// server is done with the call before it and has let go of that call's reply.
void settle(core_library::CoreLibrary& core) {
    if (core.call("bench:none").status != 404) std::abort();
}

Call measured(core_library::CoreLibrary& core) {
    settle(core);
    const long long before = g_live.load();
    g_mark.store(before);
    const auto reply = core.call("library:list");
    if (reply.status != 200) std::abort();
    settle(core);
    return {reply.size, static_cast<double>(g_mark.load() - before),
            static_cast<double>(g_live.load() - before)};
}

} // namespace

void* operator new(std::size_t n) {
    if (void* p = counted(n, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return ::operator new(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n, 0);
}
void operator delete(void* p) noexcept {
    uncount(p);
}
void operator delete[](void* p) noexcept {
    uncount(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncount(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    uncount(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    uncount(p);
}

int main() {
    quarn_desktop_lib::allocator::configure(); // as the program does
    for (std::size_t tracks : {10000u, 100000u}) {
        core_library::CoreLibrary core(tracks);
        const Call first = measured(core);
        Call later = measured(core);
        for (int i = 0; i < 4; ++i) {
            const Call again = measured(core);
            if (again.peak > later.peak) later = again;
        }
        const double mib = 1 << 20;
        std::printf("== peak_library_list at %zu tracks: answer %.2f MiB; first call peak %.2f "
                    "MiB (%.2f MiB kept after it), the highest of five later calls %.2f MiB "
                    "(%.2f MiB kept)\n",
                    tracks, static_cast<double>(later.answer) / mib, first.peak / mib,
                    first.stays / mib, later.peak / mib, later.stays / mib);
        char beside[160];
        std::snprintf(beside, sizeof beside,
                      "%.2f MiB beside an answer of %.2f MiB; the first %.2f", later.peak / mib,
                      static_cast<double>(later.answer) / mib,
                      first.peak / static_cast<double>(first.answer));
        goal::line("library:list peak memory / answer at " + std::to_string(tracks) + " tracks",
                   later.peak / static_cast<double>(later.answer), goal::Bound::AtMost, 1.5,
                   beside);
    }
    return 0;
}
