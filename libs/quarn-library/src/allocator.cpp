#include "quarn_library/allocator.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace quarn_library::allocator {

void reserve_growth() {
#if defined(__GLIBC__) && defined(M_TOP_PAD)
    constexpr int kStep = 32 << 20;
    (void)mallopt(M_TOP_PAD, kStep);
#endif
}

} // namespace quarn_library::allocator
