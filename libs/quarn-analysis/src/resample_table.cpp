#include "resample_table.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/round.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <utility>

namespace quarn_analysis::resample {

using round::to_count;

double bessel_i0(double z) {
    const double q = (z / 2.0) * (z / 2.0);
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 63; ++k) {
        term = term * q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

namespace {

// The windowed sinc kernel of the cutoff (a Kaiser window, beta 9), tabulated 512 times per input
// sample out to `half` samples.
std::vector<double> kernel_table(double cutoff, double half) {
    const std::size_t L = to_count(std::ceil(half * 512.0)) + 2;
    std::vector<double> table(L);
    const double i0b = bessel_i0(9.0);
    for (std::size_t i = 0; i < L; ++i) {
        const double t = static_cast<double>(i) / 512.0;
        const double a = std::numbers::pi * cutoff * t;
        const double s = cutoff * t == 0.0 ? 1.0 : std::sin(a) / a;
        const double u = t / half;
        const double w = std::abs(u) >= 1.0 ? 0.0 : bessel_i0(9.0 * std::sqrt(1.0 - u * u)) / i0b;
        table[i] = cutoff * s * w;
    }
    return table;
}

KernelTable kernel_tables(double cutoff, double half) {
    KernelTable k;
    k.values = kernel_table(cutoff, half);
    const std::size_t size = k.values.size();
    k.columns = size / 512 + 1;
    k.by_position.assign(512 * k.columns * 2 + 2 * KernelTable::kPad, 0.0);
    // The last entry has no successor: its pair is zeros, the value kernel_at gives it.
    for (std::size_t o = 0; o + 1 < size; ++o) {
        const std::size_t at = KernelTable::kPad + ((o % 512) * k.columns + o / 512) * 2;
        k.by_position[at] = k.values[o];
        k.by_position[at + 1] = k.values[o + 1];
    }
    return k;
}

} // namespace

// The table follows from the cutoff alone (the half-width is 32 / cutoff), and a few ratios
// (44100 <-> 22050, the constant-Q halvings, a file's own rate) serve every call, so each table is
// built once per process: building one costs more than halving a minute of audio.
Table shared_kernel_table(double cutoff, double half) {
    static std::mutex lock;
    static std::vector<std::pair<std::uint64_t, Table>> tables;
    const auto key = std::bit_cast<std::uint64_t>(cutoff);
    {
        std::lock_guard held(lock);
        for (const auto& [k, t] : tables)
            if (k == key) return t;
    }
    auto built = std::make_shared<const KernelTable>(kernel_tables(cutoff, half));
    std::lock_guard held(lock);
    for (const auto& [k, t] : tables)
        if (k == key) return t;
    if (tables.size() >= 8) tables.erase(tables.begin()); // odd rates seen once or twice
    tables.emplace_back(key, built);
    return built;
}

} // namespace quarn_analysis::resample
