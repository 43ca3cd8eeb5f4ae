#pragma once
// The C library allocator's setting that the program makes at its start.

namespace quarn_library::allocator {

// Each memory area of the allocator grows in steps of 32 MiB of address space instead of page by
// page. Reading the library document allocates tens of megabytes at once on several threads;
// growing each thread's area a page at a time is one system call per page, each taking the
// lock of the process's address space that page faults take too. The address space costs nothing
// until it is touched; what is freed at the top of an area is kept up to that size for its next
// use. Called once, first thing in the program.
void reserve_growth();

} // namespace quarn_library::allocator
