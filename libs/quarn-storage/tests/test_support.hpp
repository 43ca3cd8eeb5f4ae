#pragma once
// The storage tests' helpers: the shared temporary folders, file helpers and coroutine runner,
// and a scoped umask.
#include "quarn_test/support.hpp"

#include <sys/stat.h>

namespace quarn_storage::testing {

using quarn_test::file_mode;
using quarn_test::pattern_bytes;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::write_file;

// Sets the process umask for one scope. The test program runs its tests on one thread.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

} // namespace quarn_storage::testing
