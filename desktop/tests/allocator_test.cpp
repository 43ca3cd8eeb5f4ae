#include "quarn_desktop_lib/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using quarn_desktop_lib::allocator::configure;
using quarn_desktop_lib::allocator::from_program_allocator;

// The allocator takes malloc's place only when the linker keeps it ahead of the C library. Were
// it dropped or placed behind, the program would run on the C library's allocator unseen, or a
// block the C library allocated inside itself would be freed by the other allocator.
TEST(ProgramAllocator, ServesEveryWayTheProcessAllocates) {
#if !QUARN_MIMALLOC
    GTEST_SKIP() << "this build has the sanitizers' or the C library's allocator";
#else
    configure();
    std::unique_ptr<void, decltype(&std::free)> c(std::malloc(48), &std::free);
    const auto s = std::make_unique<std::string>(200, 'x'); // operator new, in libstdc++
    // A block the C library allocates itself, freed here as any caller frees it.
    std::unique_ptr<char, decltype(&std::free)> copy(::strdup("copied by the C library"),
                                                     &std::free);
    ASSERT_TRUE(c && copy);
    EXPECT_TRUE(from_program_allocator(c.get()));
    EXPECT_TRUE(from_program_allocator(s->data()));
    EXPECT_TRUE(from_program_allocator(copy.get()));
    EXPECT_STREQ(copy.get(), "copied by the C library");

    int on_the_stack = 0;
    EXPECT_FALSE(from_program_allocator(&on_the_stack));
#endif
}

} // namespace
