#include "fft.hpp"

#include <mutex>
#include <new>

namespace quarn_analysis::fft {
namespace {

// Other libraries in the process (the time-stretcher among them) plan with FFTW too, under locks
// of their own, so FFTW's own planner is made thread-safe as well, as the program loads, before
// any thread can plan: made at our first plan, a plan of theirs could already be under way.
[[maybe_unused]] const bool kPlannerThreadSafe = [] {
    fftw_make_planner_thread_safe();
    return true;
}();

std::mutex& planner_lock() {
    static std::mutex m;
    return m;
}

template <class T> T* alloc(std::size_t count) {
    auto* p = static_cast<T*>(fftw_malloc(sizeof(T) * (count == 0 ? 1 : count)));
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

RealForward::RealForward(std::size_t n)
    : n_(n), in_(alloc<double>(n)), out_(alloc<fftw_complex>(n / 2 + 1)) {
    std::lock_guard lock(planner_lock());
    plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), in_, out_, FFTW_ESTIMATE);
}

RealForward::~RealForward() {
    {
        std::lock_guard lock(planner_lock());
        fftw_destroy_plan(plan_);
    }
    fftw_free(in_);
    fftw_free(out_);
}

RealInverse::RealInverse(std::size_t n)
    : n_(n), in_(alloc<fftw_complex>(n / 2 + 1)), out_(alloc<double>(n)) {
    std::lock_guard lock(planner_lock());
    // c2r transforms destroy their input; every caller refills it before each run.
    plan_ = fftw_plan_dft_c2r_1d(static_cast<int>(n), in_, out_, FFTW_ESTIMATE);
}

RealInverse::~RealInverse() {
    {
        std::lock_guard lock(planner_lock());
        fftw_destroy_plan(plan_);
    }
    fftw_free(in_);
    fftw_free(out_);
}

ComplexForward::ComplexForward(std::size_t n) : n_(n), buf_(alloc<fftw_complex>(n)) {
    std::lock_guard lock(planner_lock());
    plan_ = fftw_plan_dft_1d(static_cast<int>(n), buf_, buf_, FFTW_FORWARD, FFTW_ESTIMATE);
}

ComplexForward::~ComplexForward() {
    {
        std::lock_guard lock(planner_lock());
        fftw_destroy_plan(plan_);
    }
    fftw_free(buf_);
}

} // namespace quarn_analysis::fft
