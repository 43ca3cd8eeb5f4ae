// One FLAC subframe. The choice between the fixed predictors and their Rice partitions is made on
// a bit-count estimate: per predictor order the residuals are computed once, their zigzag sums
// once per partition at the finest partition order, and every coarser order's sums come from
// adding neighbours in pairs; one partition's cost for all fifteen Rice parameters is a few
// shifts and additions.
#include "quarn_media/export/flac.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace quarn_media::export_::flac_sub {

namespace {

constexpr std::uint32_t kMaxOrder = 4;
constexpr std::uint32_t kMaxPartitionOrder = 8;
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

// The smallest parameter with the least estimated bits (sum >> k) + count * (k + 1).
Rice best_rice(std::uint64_t sum, std::uint64_t count) {
    Rice best{0, sum + count};
    for (std::uint32_t k = 1; k <= kMaxRice; ++k) {
        const std::uint64_t cost = (sum >> k) + count * (k + 1);
        if (cost < best.cost) best = {k, cost};
    }
    return best;
}

// Residuals of the fixed predictor of `order` at positions order..n-1 (earlier ones unset).
void residuals(std::span<const std::int64_t> x, std::uint32_t order, std::vector<std::int64_t>& r) {
    const std::size_t n = x.size();
    r.resize(n);
    switch (order) {
    case 0:
        for (std::size_t i = 0; i < n; ++i)
            r[i] = x[i];
        break;
    case 1:
        for (std::size_t i = 1; i < n; ++i)
            r[i] = x[i] - x[i - 1];
        break;
    case 2:
        for (std::size_t i = 2; i < n; ++i)
            r[i] = x[i] - 2 * x[i - 1] + x[i - 2];
        break;
    case 3:
        for (std::size_t i = 3; i < n; ++i)
            r[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
        break;
    default:
        for (std::size_t i = 4; i < n; ++i)
            r[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
        break;
    }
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

struct Partitioning {
    std::uint32_t order = 0;
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
};

// Zigzag sums and residual counts of the 2^p partitions of order p.
void partition_sums(std::span<const std::int64_t> r, std::uint32_t order, std::uint32_t p,
                    std::vector<std::uint64_t>& sums, std::vector<std::uint64_t>& counts) {
    const std::size_t parts = std::size_t{1} << p;
    const std::size_t width = r.size() >> p;
    sums.assign(parts, 0);
    counts.assign(parts, 0);
    for (std::size_t j = 0; j < parts; ++j) {
        const std::size_t end = (j + 1) * width;
        const std::size_t begin = std::max<std::size_t>(j * width, order);
        std::uint64_t s = 0;
        for (std::size_t i = begin; i < end; ++i)
            s += zigzag(r[i]);
        sums[j] = s;
        counts[j] = end - begin;
    }
}

// The partition order with the least estimated bits (6 for the method and order, 4 per
// parameter, the Rice estimate per partition); the smaller order on equal cost.
Partitioning best_partitioning(std::span<const std::int64_t> r, std::uint32_t order,
                               std::vector<std::uint64_t>& sums,
                               std::vector<std::uint64_t>& counts) {
    const std::uint32_t top = highest_partition_order(r.size(), order);
    partition_sums(r, order, top, sums, counts);
    Partitioning best;
    for (std::uint32_t p = top + 1; p-- > 0;) {
        const std::size_t parts = std::size_t{1} << p;
        std::uint64_t cost = 6;
        for (std::size_t j = 0; j < parts; ++j)
            cost += 4 + best_rice(sums[j], counts[j]).cost;
        if (cost <= best.cost) best = {p, cost};
        if (p == 0) break;
        for (std::size_t j = 0; j < parts / 2; ++j) {
            sums[j] = sums[2 * j] + sums[2 * j + 1];
            counts[j] = counts[2 * j] + counts[2 * j + 1];
        }
    }
    return best;
}

std::uint64_t masked(std::int64_t v, std::uint32_t bits) {
    return static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1);
}

void write_residual(bits::BitWriter& out, std::uint64_t u, std::uint32_t k) {
    const std::uint64_t q = u >> k;
    const std::uint64_t low = u & ((std::uint64_t{1} << k) - 1);
    if (q + 1 + k <= 56) {
        // q zero bits, the stop bit and the k low bits in one go.
        out.put((std::uint64_t{1} << k) | low, static_cast<std::uint32_t>(q + 1 + k));
        return;
    }
    out.unary(q);
    out.put(low, k);
}

} // namespace

Choice subframe(bits::BitWriter& out, std::span<const std::int64_t> x, std::uint32_t bits) {
    const std::size_t n = x.size();
    if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
        out.put(0x00, 8);
        out.put(masked(x[0], bits), bits);
        return {Kind::Constant, 0, 0};
    }

    thread_local std::vector<std::int64_t> current;
    thread_local std::vector<std::int64_t> best_residuals;
    thread_local std::vector<std::uint64_t> sums;
    thread_local std::vector<std::uint64_t> counts;

    const auto max_order = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, kMaxOrder));
    std::uint32_t best_order = 0;
    Partitioning best_partition;
    std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t d = 0; d <= max_order; ++d) {
        residuals(x, d, current);
        const Partitioning partition = best_partitioning(current, d, sums, counts);
        const std::uint64_t cost = saturating_add(partition.cost, std::uint64_t{d} * bits);
        if (cost < best_cost) {
            best_cost = cost;
            best_order = d;
            best_partition = partition;
            std::swap(current, best_residuals);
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
    const std::span<const std::int64_t> r(best_residuals.data(), n);
    partition_sums(r, best_order, p, sums, counts);
    const std::size_t width = n >> p;
    for (std::size_t j = 0; j < (std::size_t{1} << p); ++j) {
        const std::uint32_t k = best_rice(sums[j], counts[j]).k;
        out.put(k, 4);
        const std::size_t end = (j + 1) * width;
        for (std::size_t i = std::max<std::size_t>(j * width, best_order); i < end; ++i)
            write_residual(out, zigzag(r[i]), k);
    }
    return {Kind::Fixed, best_order, p};
}

} // namespace quarn_media::export_::flac_sub
