#pragma once
// FFTW plans owned by one computation. Planning goes through one process-wide lock (FFTW's
// planner is not re-entrant); executing a plan on its own buffers needs no lock, so analyses on
// several threads only meet while planning.
#include <complex>
#include <cstddef>

#include <fftw3.h>

namespace quarn_analysis::fft {

// Forward real transform of length n: in() holds n doubles, out() n/2 + 1 complex bins.
class RealForward {
public:
    explicit RealForward(std::size_t n);
    ~RealForward();
    RealForward(const RealForward&) = delete;
    RealForward& operator=(const RealForward&) = delete;

    double* in() { return in_; }
    const fftw_complex* out() const { return out_; }
    std::size_t size() const { return n_; }
    void run() { fftw_execute(plan_); }
    // The transform of n doubles elsewhere, into out(): the same plan on input of the same
    // alignment as in() computes alike, and a real forward transform leaves its input as it was.
    bool can_run_on(const double* x) const {
        return fftw_alignment_of(const_cast<double*>(x)) == fftw_alignment_of(in_);
    }
    void run_on(const double* x) { fftw_execute_dft_r2c(plan_, const_cast<double*>(x), out_); }

private:
    std::size_t n_;
    double* in_;
    fftw_complex* out_;
    fftw_plan plan_;
};

// Inverse real transform of length n without normalisation: in() n/2 + 1 bins, out() n doubles.
class RealInverse {
public:
    explicit RealInverse(std::size_t n);
    ~RealInverse();
    RealInverse(const RealInverse&) = delete;
    RealInverse& operator=(const RealInverse&) = delete;

    fftw_complex* in() { return in_; }
    const double* out() const { return out_; }
    void run() { fftw_execute(plan_); }

private:
    std::size_t n_;
    fftw_complex* in_;
    double* out_;
    fftw_plan plan_;
};

// Forward complex transform of length n, in place.
class ComplexForward {
public:
    explicit ComplexForward(std::size_t n);
    ~ComplexForward();
    ComplexForward(const ComplexForward&) = delete;
    ComplexForward& operator=(const ComplexForward&) = delete;

    fftw_complex* data() { return buf_; }
    void run() { fftw_execute(plan_); }

private:
    std::size_t n_;
    fftw_complex* buf_;
    fftw_plan plan_;
};

} // namespace quarn_analysis::fft
