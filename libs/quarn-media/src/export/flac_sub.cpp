// One FLAC subframe. The choice between the fixed predictors and their Rice partitions is made on
// a bit-count estimate: one pass over the samples computes the residuals of all five predictor
// orders and their zigzag sums per partition at the finest partition order; every coarser
// order's sums come from adding neighbours in pairs; one partition's best Rice parameter is found
// by walking its estimate, which is convex in the parameter, from a guess. Only the chosen
// predictor's residuals are computed again, to be written.
#include "quarn_media/export/flac.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace quarn_media::export_::flac_sub {

namespace {

constexpr std::uint32_t kMaxOrder = 4;
constexpr std::uint32_t kMaxPartitionOrder = 8;
constexpr std::uint32_t kMaxPartitions = 1u << kMaxPartitionOrder;
constexpr std::uint32_t kMaxRice = 14;

std::uint64_t zigzag(std::int64_t r) {
    return (static_cast<std::uint64_t>(r) << 1) ^ static_cast<std::uint64_t>(r >> 63);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

struct Rice {
    std::uint32_t k = 0;
    std::uint64_t cost = 0;
};

std::uint64_t rice_estimate(std::uint64_t sum, std::uint64_t count, std::uint32_t k) {
    return (sum >> k) + count * (k + 1);
}

// The smallest parameter in 0..14 with the least estimated bits (sum >> k) + count * (k + 1).
// The estimate's steps f(k + 1) - f(k) = count - ceil((sum >> k) / 2) never decrease, so from
// any start the first k whose step upward is not negative is found by walking.
// The steps f(k + 1) - f(k) = count - ceil((sum >> k) / 2) never decrease, so the smallest k
// with the least estimate is the first whose step is not negative: the first with
// (sum >> k) <= 2 count, or 14. Found from the bit widths in a step or two, with no division.
Rice best_rice(std::uint64_t sum, std::uint64_t count) {
    const std::uint64_t twice = 2 * count;
    const int guess =
        static_cast<int>(std::bit_width(sum)) - static_cast<int>(std::bit_width(twice));
    std::uint32_t k = static_cast<std::uint32_t>(std::clamp(guess, 0, static_cast<int>(kMaxRice)));
    while (k > 0 && (sum >> (k - 1)) <= twice)
        --k;
    while (k < kMaxRice && (sum >> k) > twice)
        ++k;
    return {k, rice_estimate(sum, count, k)};
}

// The largest p <= 8 that divides n into 2^p equal partitions, each longer than the warm-up.
std::uint32_t highest_partition_order(std::size_t n, std::uint32_t order) {
    std::uint32_t best = 0;
    for (std::uint32_t p = 0; p <= kMaxPartitionOrder; ++p) {
        if (n % (std::size_t{1} << p) != 0) break;
        if ((n >> p) > order) best = p;
    }
    return best;
}

// The residual of the fixed predictor of `order` at position i (i >= order).
inline std::int64_t residual(std::span<const std::int64_t> x, std::uint32_t order, std::size_t i) {
    switch (order) {
    case 0:
        return x[i];
    case 1:
        return x[i] - x[i - 1];
    case 2:
        return x[i] - 2 * x[i - 1] + x[i - 2];
    case 3:
        return x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
    default:
        return x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
    }
}

using Sums = std::array<std::array<std::uint64_t, kMaxPartitions>, kMaxOrder + 1>;

// Zigzag sums of every order's residuals over the 2^top partitions of the block; a warm-up
// position (i < order) adds nothing to its order.
void all_sums(std::span<const std::int64_t> x, std::uint32_t max_order, std::uint32_t top,
              Sums& sums) {
    const std::size_t n = x.size();
    const std::size_t parts = std::size_t{1} << top;
    const std::size_t width = n >> top;
    for (std::uint32_t d = 0; d <= max_order; ++d)
        std::fill_n(sums[d].begin(), parts, 0);
    // The first positions, where some orders are still warming up.
    const std::size_t head = std::min<std::size_t>(kMaxOrder, n);
    for (std::size_t i = 0; i < head; ++i)
        for (std::uint32_t d = 0;
             d <= std::min<std::uint32_t>(max_order, static_cast<std::uint32_t>(i)); ++d)
            sums[d][i / width] += zigzag(residual(x, d, i));
    if (max_order < kMaxOrder) {
        for (std::size_t i = head; i < n; ++i)
            for (std::uint32_t d = 0; d <= max_order; ++d)
                sums[d][i / width] += zigzag(residual(x, d, i));
        return;
    }
    // All five orders from one pass, each partition summed in registers.
    for (std::size_t j = 0; j < parts; ++j) {
        std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        const std::size_t end = (j + 1) * width;
        // Each order's residual is the difference of the order below at this position and
        // the one before, so the previous residuals are carried along.
        const std::size_t from = std::max(j * width, head);
        std::int64_t p1 = x[from - 1] - x[from - 2];
        std::int64_t p2 = p1 - (x[from - 2] - x[from - 3]);
        std::int64_t p3 = p2 - (x[from - 2] - 2 * x[from - 3] + x[from - 4]);
        for (std::size_t i = from; i < end; ++i) {
            const std::int64_t r0 = x[i];
            const std::int64_t r1 = r0 - x[i - 1];
            const std::int64_t r2 = r1 - p1;
            const std::int64_t r3 = r2 - p2;
            const std::int64_t r4 = r3 - p3;
            p1 = r1;
            p2 = r2;
            p3 = r3;
            s0 += zigzag(r0);
            s1 += zigzag(r1);
            s2 += zigzag(r2);
            s3 += zigzag(r3);
            s4 += zigzag(r4);
        }
        sums[0][j] += s0;
        sums[1][j] += s1;
        sums[2][j] += s2;
        sums[3][j] += s3;
        sums[4][j] += s4;
    }
}

struct Partitioning {
    std::uint32_t order = 0;
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
};

// The partition order with the least estimated bits for predictor `order` (6 for the method and
// order, 4 per parameter, the Rice estimate per partition); the smaller order on equal cost.
// `sums` holds the 2^from partition sums and is used up.
Partitioning best_partitioning(std::size_t n, std::uint32_t order, std::uint32_t from,
                               std::uint32_t top, std::uint64_t* sums) {
    // Down to this order's own finest partitioning first.
    for (std::uint32_t p = from; p > top; --p)
        for (std::size_t j = 0; j < (std::size_t{1} << (p - 1)); ++j)
            sums[j] = sums[2 * j] + sums[2 * j + 1];
    Partitioning best;
    for (std::uint32_t p = top + 1; p-- > 0;) {
        const std::size_t parts = std::size_t{1} << p;
        const std::uint64_t width = n >> p;
        std::uint64_t cost = 6 + 4 * parts;
        cost += best_rice(sums[0], width - order).cost;
        for (std::size_t j = 1; j < parts; ++j)
            cost += best_rice(sums[j], width).cost;
        if (cost <= best.cost) best = {p, cost};
        if (p == 0) break;
        for (std::size_t j = 0; j < parts / 2; ++j)
            sums[j] = sums[2 * j] + sums[2 * j + 1];
    }
    return best;
}

std::uint64_t masked(std::int64_t v, std::uint32_t bits) {
    return static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1);
}

} // namespace

Choice subframe(bits::BitWriter& out, std::span<const std::int64_t> x, std::uint32_t bits) {
    const std::size_t n = x.size();
    if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
        out.put(0x00, 8);
        out.put(masked(x[0], bits), bits);
        return {Kind::Constant, 0, 0};
    }

    const auto max_order = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, kMaxOrder));
    const std::uint32_t top = highest_partition_order(n, 0);
    thread_local Sums sums;
    all_sums(x, max_order, top, sums);

    std::uint32_t best_order = 0;
    Partitioning best_partition;
    std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t d = 0; d <= max_order; ++d) {
        const Partitioning partition =
            best_partitioning(n, d, top, highest_partition_order(n, d), sums[d].data());
        const std::uint64_t cost = saturating_add(partition.cost, std::uint64_t{d} * bits);
        if (cost < best_cost) {
            best_cost = cost;
            best_order = d;
            best_partition = partition;
        }
    }

    if (best_cost >= std::uint64_t{n} * bits) {
        out.put(0x02, 8);
        for (const std::int64_t v : x)
            out.put(masked(v, bits), bits);
        return {Kind::Verbatim, 0, 0};
    }

    out.put(0x10 + 2 * best_order, 8);
    for (std::uint32_t i = 0; i < best_order; ++i)
        out.put(masked(x[i], bits), bits);
    out.put(0, 2); // Rice coding with 4-bit parameters
    const std::uint32_t p = best_partition.order;
    out.put(p, 4);
    thread_local std::vector<std::uint64_t> coded;
    coded.resize(n);
    // The chosen order's coded residuals, with the order fixed in each loop.
    auto code = [&]<std::uint32_t D>(std::size_t begin, std::size_t end) {
        std::uint64_t sum = 0;
        for (std::size_t i = begin; i < end; ++i) {
            coded[i] = zigzag(residual(x, D, i));
            sum += coded[i];
        }
        return sum;
    };
    const std::size_t width = n >> p;
    for (std::size_t j = 0; j < (std::size_t{1} << p); ++j) {
        const std::size_t begin = std::max<std::size_t>(j * width, best_order);
        const std::size_t end = (j + 1) * width;
        std::uint64_t sum = 0;
        switch (best_order) {
        case 0:
            sum = code.template operator()<0>(begin, end);
            break;
        case 1:
            sum = code.template operator()<1>(begin, end);
            break;
        case 2:
            sum = code.template operator()<2>(begin, end);
            break;
        case 3:
            sum = code.template operator()<3>(begin, end);
            break;
        default:
            sum = code.template operator()<4>(begin, end);
            break;
        }
        const std::uint32_t k = best_rice(sum, end - begin).k;
        out.put(k, 4);
        out.rice(std::span(coded).subspan(begin, end - begin), k);
    }
    return {Kind::Fixed, best_order, p};
}

} // namespace quarn_media::export_::flac_sub
