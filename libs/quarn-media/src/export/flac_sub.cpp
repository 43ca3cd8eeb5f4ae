// One FLAC subframe. The choice between the fixed predictors and their Rice partitions is made on
// a bit-count estimate: one pass over the samples computes the zigzag-mapped residuals of all
// five predictor orders, kept as rows, and their sums per partition at the finest partition
// order; every coarser order's sums come from adding neighbours in pairs; one partition's best
// Rice parameter follows from two bit widths. The chosen predictor's row is what gets written.
#include "quarn_json/vector_width.hpp"
#include "quarn_media/export/flac.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <vector>

namespace quarn_media::export_::flac_sub {

namespace {

constexpr std::uint32_t kMaxOrder = 4;
constexpr std::uint32_t kMaxPartitionOrder = 8;
constexpr std::uint32_t kMaxPartitions = 1u << kMaxPartitionOrder;
constexpr std::uint32_t kMaxRice = 14;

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
// The estimate's steps f(k + 1) - f(k) = count - ceil((sum >> k) / 2) never decrease, so the
// smallest k with the least estimate is the first whose step is not negative: the first with
// (sum >> k) <= 2 count, that is sum < (2 count + 1) << k, or 14. With a and b the bit widths of
// sum and t = 2 count + 1, t << (a - b) has sum's width and t << (a - b + 1) is above sum, so k
// is a - b or one more: no loop and no branch, as this runs for every partition of every order.
Rice best_rice(std::uint64_t sum, std::uint64_t count) {
    const std::uint64_t t = 2 * count + 1;
    const int guess =
        std::max(static_cast<int>(std::bit_width(sum)) - static_cast<int>(std::bit_width(t)), 0);
    const int k =
        std::min(guess + static_cast<int>(sum >= (t << guess)), static_cast<int>(kMaxRice));
    const auto uk = static_cast<std::uint32_t>(k);
    return {uk, rice_estimate(sum, count, uk)};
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

// The residual of the fixed predictor of `order` at position i (i >= order). Samples of at most
// 24 bits keep every order's residual within 28 bits, so 32-bit arithmetic is exact.
inline std::int32_t residual(const std::int32_t* x, std::uint32_t order, std::size_t i) {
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

inline std::uint32_t zigzag32(std::int32_t r) {
    return (static_cast<std::uint32_t>(r) << 1) ^ static_cast<std::uint32_t>(r >> 31);
}

// Every order's zigzag-mapped residuals, one row per order; a warm-up position (i < order)
// holds 0, so it adds nothing to its partition's sum.
struct Residuals {
    std::array<std::vector<std::uint32_t>, kMaxOrder + 1> rows;
    void resize(std::size_t n) {
        for (auto& row : rows)
            row.resize(n);
    }
};

using Sums = std::array<std::array<std::uint64_t, kMaxPartitions>, kMaxOrder + 1>;

// The kernels below are written once over a vector type of L lanes and compiled for the widest
// vectors the processor has (chosen at run time); integer arithmetic, so every width gives the
// same figures.
// One specialisation per width: GCC drops a vector size that depends on a template parameter.
template <std::size_t L> struct Lanes;
template <> struct Lanes<4> {
    using I = std::int32_t __attribute__((vector_size(16)));
    using U = std::uint32_t __attribute__((vector_size(16)));
};
template <> struct Lanes<8> {
    using I = std::int32_t __attribute__((vector_size(32)));
    using U = std::uint32_t __attribute__((vector_size(32)));
};
template <> struct Lanes<16> {
    using I = std::int32_t __attribute__((vector_size(64)));
    using U = std::uint32_t __attribute__((vector_size(64)));
};

// Plain functions rather than lambdas: a lambda would not take the caller's target, and vectors
// passed by value between code of two targets do not arrive intact, so they go by reference.
template <class V> [[gnu::always_inline]] inline void load(V& v, const void* p) {
    __builtin_memcpy(&v, p, sizeof v);
}

template <class I, class U>
[[gnu::always_inline]] inline void store_zigzag(std::uint32_t* p, const I& r) {
    // Signed and unsigned forms of one type may alias each other.
    const I sign = r >> 31;
    const U u = (reinterpret_cast<const U&>(r) << 1) ^ reinterpret_cast<const U&>(sign);
    __builtin_memcpy(p, &u, sizeof u);
}

// Rows of all five orders for positions 4 to n - 1 (n > 4), from the differences of neighbours
// taken one order at a time.
template <std::size_t L>
[[gnu::always_inline]] inline void residual_rows(const std::int32_t* x, std::size_t n,
                                                 std::uint32_t* const* z) {
    using I = typename Lanes<L>::I;
    using U = typename Lanes<L>::U;
    std::size_t i = kMaxOrder;
    for (; i + L <= n; i += L) {
        I x0, x1, x2, x3, x4;
        load(x0, x + i);
        load(x1, x + i - 1);
        load(x2, x + i - 2);
        load(x3, x + i - 3);
        load(x4, x + i - 4);
        const I a1 = x0 - x1, b1 = x1 - x2, c1 = x2 - x3, d1 = x3 - x4;
        const I a2 = a1 - b1, b2 = b1 - c1, c2 = c1 - d1;
        const I a3 = a2 - b2, b3 = b2 - c2;
        store_zigzag<I, U>(z[0] + i, x0);
        store_zigzag<I, U>(z[1] + i, a1);
        store_zigzag<I, U>(z[2] + i, a2);
        store_zigzag<I, U>(z[3] + i, a3);
        store_zigzag<I, U>(z[4] + i, a3 - b3);
    }
    for (; i < n; ++i)
        for (std::uint32_t d = 0; d <= kMaxOrder; ++d)
            z[d][i] = zigzag32(residual(x, d, i));
}

// The sums of one row over its 2^top partitions of width w. Lane sums stay in 32 bits while a
// lane adds at most 16 values below 2^28.
template <std::size_t L>
[[gnu::always_inline]] inline void row_sums(const std::uint32_t* z, std::size_t w,
                                            std::size_t parts, std::uint64_t* sums) {
    using U = typename Lanes<L>::U;
    if (w % L != 0 || w / L > 16) {
        for (std::size_t j = 0; j < parts; ++j) {
            std::uint64_t s = 0;
            for (std::size_t i = j * w; i < (j + 1) * w; ++i)
                s += z[i];
            sums[j] = s;
        }
        return;
    }
    for (std::size_t j = 0; j < parts; ++j) {
        U acc{};
        for (std::size_t i = j * w; i < (j + 1) * w; i += L) {
            U v;
            load(v, z + i);
            acc += v;
        }
        std::uint32_t lanes[L];
        __builtin_memcpy(lanes, &acc, sizeof acc);
        std::uint64_t s = 0;
        for (const std::uint32_t lane : lanes)
            s += lane;
        sums[j] = s;
    }
}

// 64-bit lanes in the same registers.
template <std::size_t L> struct Wide;
template <> struct Wide<8> { using U = std::uint64_t __attribute__((vector_size(32))); };
template <> struct Wide<16> { using U = std::uint64_t __attribute__((vector_size(64))); };

// The sum of best_rice(sums[j], w).cost over the partitions. Every partition of one partition
// order has the same count, so the thresholds (2w + 1) << m that decide k are shared: k is the
// number of them at or below the sum, which takes compares rather than bit widths, lane by lane.
template <std::size_t L>
[[gnu::always_inline]] inline std::uint64_t estimate_sum(const std::uint64_t* sums,
                                                         std::size_t parts, std::uint64_t w) {
    std::uint64_t total = 0;
    std::size_t j = 0;
    if constexpr (L > 4) {
        using V = typename Wide<L>::U;
        constexpr std::size_t M = L / 2;
        const std::uint64_t t = 2 * w + 1;
        V acc{};
        for (; j + M <= parts; j += M) {
            V s;
            load(s, sums + j);
            V k{};
            for (std::uint32_t m = 0; m < kMaxRice; ++m)
                k -= __builtin_convertvector(s >= (t << m), V);
            acc += (s >> k) + w * (k + 1);
        }
        std::uint64_t lanes[M];
        __builtin_memcpy(lanes, &acc, sizeof acc);
        for (const std::uint64_t lane : lanes)
            total += lane;
    }
    for (; j < parts; ++j)
        total += best_rice(sums[j], w).cost;
    return total;
}

struct Partitioning {
    std::uint32_t order = 0;
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
};

// The partition order with the least estimated bits for predictor `order` (6 for the method and
// order, 4 per parameter, the Rice estimate per partition); the smaller order on equal cost.
// `sums` holds the 2^from partition sums and is used up; those of the kept partition order go
// to `kept`.
template <std::size_t L>
[[gnu::always_inline]] inline Partitioning
best_partitioning(std::size_t n, std::uint32_t order, std::uint32_t from, std::uint32_t top,
                  std::uint64_t* sums, std::uint64_t* kept) {
    // Down to this order's own finest partitioning first.
    for (std::uint32_t p = from; p > top; --p)
        for (std::size_t j = 0; j < (std::size_t{1} << (p - 1)); ++j)
            sums[j] = sums[2 * j] + sums[2 * j + 1];
    Partitioning best;
    for (std::uint32_t p = top + 1; p-- > 0;) {
        const std::size_t parts = std::size_t{1} << p;
        const std::uint64_t width = n >> p;
        // Partition 0 loses the warm-up: its estimate at the full width is replaced.
        std::uint64_t cost = 6 + 4 * parts + estimate_sum<L>(sums, parts, width);
        if (order > 0)
            cost = cost - best_rice(sums[0], width).cost + best_rice(sums[0], width - order).cost;
        if (cost <= best.cost) {
            best = {p, cost};
            std::copy_n(sums, parts, kept);
        }
        if (p == 0) break;
        for (std::size_t j = 0; j < parts / 2; ++j)
            sums[j] = sums[2 * j] + sums[2 * j + 1];
    }
    return best;
}

// The subframe's choice: the predictor order, its partitioning and the estimate with the warm-up
// samples; the kept partitions' sums in `kept`.
struct Search {
    std::uint32_t order = 0;
    std::uint32_t partition_order = 0;
    std::uint64_t cost = std::numeric_limits<std::uint64_t>::max();
};

using Kept = std::array<std::uint64_t, kMaxPartitions>;

template <std::size_t L>
[[gnu::always_inline]] inline Search search(const std::int32_t* x, std::size_t n,
                                            std::uint32_t bits, std::uint32_t* const* z, Sums& sums,
                                            Kept& kept) {
    const auto max_order = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1, kMaxOrder));
    const std::uint32_t top = highest_partition_order(n, 0);
    if (n > kMaxOrder) residual_rows<L>(x, n, z);
    const std::size_t parts = std::size_t{1} << top;
    for (std::uint32_t d = 0; d <= max_order; ++d)
        row_sums<L>(z[d], n >> top, parts, sums[d].data());

    Search best;
    Kept candidate;
    for (std::uint32_t d = 0; d <= max_order; ++d) {
        const Partitioning partition = best_partitioning<L>(
            n, d, top, highest_partition_order(n, d), sums[d].data(), candidate.data());
        const std::uint64_t cost = saturating_add(partition.cost, std::uint64_t{d} * bits);
        if (cost < best.cost) {
            best = {d, partition.order, cost};
            std::copy_n(candidate.begin(), std::size_t{1} << partition.order, kept.begin());
        }
    }
    return best;
}

using SearchFn = Search (*)(const std::int32_t*, std::size_t, std::uint32_t, std::uint32_t* const*,
                            Sums&, Kept&);

Search search_base(const std::int32_t* x, std::size_t n, std::uint32_t bits,
                   std::uint32_t* const* z, Sums& sums, Kept& kept) {
    return search<4>(x, n, bits, z, sums, kept);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] Search search_avx2(const std::int32_t* x, std::size_t n, std::uint32_t bits,
                                           std::uint32_t* const* z, Sums& sums, Kept& kept) {
    return search<8>(x, n, bits, z, sums, kept);
}
[[gnu::target("avx512f")]] Search search_avx512(const std::int32_t* x, std::size_t n,
                                                std::uint32_t bits, std::uint32_t* const* z,
                                                Sums& sums, Kept& kept) {
    return search<16>(x, n, bits, z, sums, kept);
}
#endif

SearchFn search_of_width(int width) {
#if defined(__x86_64__)
    using quarn_json::vector_width::allows, quarn_json::vector_width::Unit;
    if (width == 16 && allows(Unit::Avx512)) return &search_avx512;
    if (width == 8 && allows(Unit::Avx2)) return &search_avx2;
#endif
    if (width == 4) return &search_base;
    return nullptr;
}

// The widest the processor runs, chosen once (tests may choose another).
std::atomic<SearchFn>& chosen_search() {
    static std::atomic<SearchFn> chosen = [] {
        for (int width : {16, 8})
            if (auto f = search_of_width(width)) return f;
        return &search_base;
    }();
    return chosen;
}

// Rows of every order, then the search on their partition sums.
Search run_search(std::span<const std::int32_t> x, std::uint32_t bits, Residuals& residuals,
                  Kept& kept) {
    const SearchFn run = chosen_search().load(std::memory_order_relaxed);
    const std::size_t n = x.size();
    residuals.resize(n);
    std::array<std::uint32_t*, kMaxOrder + 1> z{};
    for (std::uint32_t d = 0; d <= kMaxOrder; ++d)
        z[d] = residuals.rows[d].data();
    // The first positions, where some orders are still warming up.
    for (std::size_t i = 0; i < std::min<std::size_t>(kMaxOrder, n); ++i)
        for (std::uint32_t d = 0; d <= kMaxOrder; ++d)
            z[d][i] = d <= i ? zigzag32(residual(x.data(), d, i)) : 0;
    thread_local Sums sums;
    return run(x.data(), n, bits, z.data(), sums, kept);
}

std::uint64_t masked(std::int32_t v, std::uint32_t bits) {
    return static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1);
}

} // namespace

bool use_lane_width(int width) {
    if (width == 0) {
        for (const int widest : {16, 8})
            if (use_lane_width(widest)) return true;
        width = 4;
    }
    const SearchFn f = search_of_width(width);
    if (f == nullptr) return false;
    chosen_search().store(f, std::memory_order_relaxed);
    return true;
}

Choice subframe(bits::BitWriter& out, std::span<const std::int32_t> x, std::uint32_t bits) {
    const std::size_t n = x.size();
    if (std::all_of(x.begin(), x.end(), [&](std::int32_t v) { return v == x[0]; })) {
        out.put(0x00, 8);
        out.put(masked(x[0], bits), bits);
        return {Kind::Constant, 0, 0};
    }

    thread_local Residuals residuals;
    thread_local Kept kept;
    const Search best = run_search(x, bits, residuals, kept);
    const std::uint32_t best_order = best.order;
    const std::uint64_t best_cost = best.cost;

    if (best_cost >= std::uint64_t{n} * bits) {
        out.put(0x02, 8);
        for (const std::int32_t v : x)
            out.put(masked(v, bits), bits);
        return {Kind::Verbatim, 0, 0};
    }

    out.put(0x10 + 2 * best_order, 8);
    for (std::uint32_t i = 0; i < best_order; ++i)
        out.put(masked(x[i], bits), bits);
    out.put(0, 2); // Rice coding with 4-bit parameters
    const std::uint32_t p = best.partition_order;
    out.put(p, 4);
    // The chosen order's row was worked out for the search; its warm-up positions are skipped.
    const std::span<const std::uint32_t> coded = residuals.rows[best_order];
    const std::size_t width = n >> p;
    for (std::size_t j = 0; j < (std::size_t{1} << p); ++j) {
        const std::size_t begin = std::max<std::size_t>(j * width, best_order);
        const std::size_t end = (j + 1) * width;
        const std::uint32_t k = best_rice(kept[j], end - begin).k; // warm-up rows hold 0
        out.put(k, 4);
        out.rice(coded.subspan(begin, end - begin), k, kept[j]);
    }
    return {Kind::Fixed, best_order, p};
}

Choice subframe(bits::BitWriter& out, std::span<const std::int64_t> x, std::uint32_t bits) {
    thread_local std::vector<std::int32_t> narrow;
    narrow.assign(x.begin(), x.end()); // values of at most 24 bits
    return subframe(out, std::span<const std::int32_t>(narrow), bits);
}

} // namespace quarn_media::export_::flac_sub
