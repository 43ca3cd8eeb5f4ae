#pragma once
// The C library allocator's settings that the program makes at its start. They are
// process-wide, so they are made by the program (and by the benchmark programs, whose figures
// should be the program's), never by a library.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quarn_desktop_lib::allocator {

// Called once, first thing in the program.
//
// Each memory area of the allocator grows in steps of 32 MiB of address space instead of page by
// page. Reading the library document allocates tens of megabytes at once on several threads;
// growing each thread's area a page at a time is one system call per page, each taking the
// lock of the process's address space that page faults take too. The address space costs nothing
// until it is touched; what is freed at the top of an area is kept up to that size for its next
// use.
//
// Small blocks are not kept in the allocator's fast bins. Freeing a parsed document or a list of
// records puts hundreds of thousands of small blocks there, and the next allocation of a
// kilobyte or more (an object's member table) then walks and merges every one of them: a quarter
// of the time of reading a library-sized document went there. The per-thread cache in front of
// the bins still serves the common free-then-allocate of one size.
//
// Setting the growth step switches off the allocator's own adapting of when it maps large blocks
// apart and when it gives freed memory back: left at their first values, every block of 128 KiB
// or more (a document's text as it is written) would be mapped fresh and page-faulted anew each
// time, which made writing a library-sized document three times slower. They are set to where
// the adapting would take them: blocks up to 32 MiB come from the areas and are reused, and
// freed memory is given back once 64 MiB of it lies at the top of an area.
inline void configure() {
#if defined(__GLIBC__) && defined(M_TOP_PAD) && defined(M_MXFAST) && defined(M_MMAP_THRESHOLD) &&  \
    defined(M_TRIM_THRESHOLD)
    constexpr int kStep = 32 << 20;
    (void)mallopt(M_MXFAST, 0);
    (void)mallopt(M_TOP_PAD, kStep);
    (void)mallopt(M_MMAP_THRESHOLD, kStep);
    (void)mallopt(M_TRIM_THRESHOLD, 2 * kStep);
#endif
}

} // namespace quarn_desktop_lib::allocator
