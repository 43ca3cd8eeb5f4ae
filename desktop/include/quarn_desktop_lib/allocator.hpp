#pragma once
// The C library allocator's setting that the program makes at its start. It is process-wide, so
// it is made by the program (and by the benchmark programs, whose figures should be the
// program's), never by a library.
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quarn_desktop_lib::allocator {

// Each memory area of the allocator grows in steps of 32 MiB of address space instead of page by
// page. Reading the library document allocates tens of megabytes at once on several threads;
// growing each thread's area a page at a time is one system call per page, each taking the
// lock of the process's address space that page faults take too. The address space costs nothing
// until it is touched; what is freed at the top of an area is kept up to that size for its next
// use. Called once, first thing in the program.
inline void reserve_growth() {
#if defined(__GLIBC__) && defined(M_TOP_PAD)
    constexpr int kStep = 32 << 20;
    (void)mallopt(M_TOP_PAD, kStep);
#endif
}

} // namespace quarn_desktop_lib::allocator
