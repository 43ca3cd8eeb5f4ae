#pragma once
// The program's memory allocator. Programs that link `quarn_program_allocator` (the desktop
// program, the Core harness, the benchmarks) have mimalloc in place of the C library's malloc,
// for every library in the process. Reading, writing and listing the library document make and
// free hundreds of thousands of small blocks: with the C library's allocator the reader took a
// third longer and a listing twice as long. Builds with the sanitizers keep their own allocator;
// a build configured without mimalloc has the C library's, set up as below.
#if QUARN_MIMALLOC
#include <mimalloc.h>
#elif __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quarn_desktop_lib::allocator {

// Called once, first thing in the program.
//
// mimalloc: memory freed is kept for ten seconds before it is given back to the system. Given
// back after mimalloc's own delay of milliseconds, the next document read or write takes it
// afresh and faults its pages in again (a later open of the library faulted twice as many pages
// and ran up to a fifth longer); a user's edits and listings come seconds apart.
//
// The C library's allocator:
// - Each memory area grows in steps of 32 MiB of address space instead of page by page: reading
//   the library document allocates tens of megabytes at once on several threads, and growing an
//   area a page at a time is one system call per page, each taking the lock of the process's
//   address space that page faults take too.
// - Small blocks are not kept in the fast bins: freeing a parsed document puts hundreds of
//   thousands of them there, and the next allocation of a kilobyte or more then walks and merges
//   every one (a quarter of the time of reading a library-sized document).
// - Setting the growth step switches off the allocator's adapting of when it maps large blocks
//   apart and gives freed memory back; left at their first values, every block of 128 KiB or
//   more (a document's text as it is written) would be mapped and faulted in anew each time. They
//   are set where the adapting would take them: blocks up to 32 MiB come from the areas and are
//   reused, and freed memory is given back once 64 MiB of it lies at the top of an area.
inline void configure() {
#if QUARN_MIMALLOC
    constexpr long kKeepFreedMs = 10'000;
    mi_option_set(mi_option_decommit_delay, kKeepFreedMs);
    mi_option_set(mi_option_segment_decommit_delay, kKeepFreedMs);
#elif defined(__GLIBC__) && defined(M_TOP_PAD) && defined(M_MXFAST) &&                             \
    defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
    constexpr int kStep = 32 << 20;
    (void)mallopt(M_MXFAST, 0);
    (void)mallopt(M_TOP_PAD, kStep);
    (void)mallopt(M_MMAP_THRESHOLD, kStep);
    (void)mallopt(M_TRIM_THRESHOLD, 2 * kStep);
#endif
}

// Whether the block came from mimalloc: false for every block when the process has another
// allocator.
inline bool from_program_allocator([[maybe_unused]] const void* block) {
#if QUARN_MIMALLOC
    return mi_is_in_heap_region(block);
#else
    return false;
#endif
}

} // namespace quarn_desktop_lib::allocator
