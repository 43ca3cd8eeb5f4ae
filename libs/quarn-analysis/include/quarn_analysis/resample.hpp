#pragma once
// Sample-rate conversion by windowed-sinc interpolation (Kaiser window, beta 9, 32 zero
// crossings) from a kernel table sampled 512 times per input sample.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quarn_analysis::resample {

// ceil(len * to / from) samples; a plain copy when the rates are equal or x is empty.
std::vector<float> resample(std::span<const float> x, std::uint32_t from, std::uint32_t to);

// The same kernel and length for a ratio whose phases repeat within 2048 outputs (to / gcd(from,
// to) of them: 147 from 48000 or 96000 to 44100), each phase's weights made once at its exact
// position; none for other ratios (or a rate of 0). Each output's taps are summed in eight
// interleaved partial sums added in a fixed order, so every vector width gives the same bits, and
// they are resample()'s sums but for the rounding of that order and of the position (some 1e-7 of
// full scale at most): a few times faster where resample() evaluates the table at every tap.
std::optional<std::vector<float>> resample_by_phases(std::span<const float> x, std::uint32_t from,
                                                     std::uint32_t to);

// resample_by_phases() of a signal of `length` samples handed over in blocks: each block's
// inputs give the outputs whose windows they complete, and the outputs are those of
// resample_by_phases() on the whole signal, bit for bit. Only the inputs that a period's windows
// still reach are held.
class PhaseStream {
public:
    // None where resample_by_phases() would give none, and for equal rates.
    static std::optional<PhaseStream> make(std::uint32_t from, std::uint32_t to,
                                           std::uint64_t length);
    ~PhaseStream();
    PhaseStream(PhaseStream&&) noexcept;
    PhaseStream& operator=(PhaseStream&&) noexcept;

    // The next inputs (those past `length` are left out); the outputs they complete are
    // appended to `out`.
    void push(std::span<const float> in, std::vector<float>& out);
    // The outputs still to come, once the inputs have all come (any that did not count as past
    // the signal's end).
    void finish(std::vector<float>& out);
    // ceil(length * to / from).
    std::size_t output_length() const;

private:
    struct State;
    explicit PhaseStream(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

// The modified Bessel function of order zero by its power series.
double bessel_i0(double z);

namespace detail {
// The vector width of the resampling kernels (2, 4 or 8 doubles), where the processor has it; 0
// goes back to the widest. At 2, ratios whose phases do not repeat go one output at a time. For
// tests: every width gives the same bits.
bool use_lane_width(int width);
} // namespace detail

} // namespace quarn_analysis::resample
