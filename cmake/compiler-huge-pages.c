// Loaded into the compiler's processes (LD_PRELOAD, by the compile launcher; see CMakeLists.txt),
// never into a program of the project. g++ takes the memory of its trees with mmap, in 2 MB
// pieces, and walks several GB of them; on a system whose transparent huge pages are given only
// on request ("madvise", as on this project's machines) that memory stays in 4 KB pages, whose
// faults and TLB misses cost the build about 6 % of its processor time. Every writable anonymous
// mapping is asked for huge pages; the mapping itself is unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_function)(void*, size_t, int, int, int, off_t);

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    static mmap_function next;
    if (!next) next = (mmap_function)dlsym(RTLD_NEXT, "mmap");
    void* p = next(addr, length, prot, flags, fd, offset);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && (prot & PROT_WRITE)) {
        // Advice only: the caller sees mmap's own result and errno whatever madvise says.
        const int saved = errno;
        madvise(p, length, MADV_HUGEPAGE);
        errno = saved;
    }
    return p;
}

// The same function under its large-file name, which glibc also exports.
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
