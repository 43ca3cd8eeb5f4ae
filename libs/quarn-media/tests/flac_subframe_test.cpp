// The FLAC encoder's subframe choices: worked out by hand, and against the choice rules carried
// out literally.
#include "flac_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace flac_test {
namespace {

TEST(FlacSubframe, SilenceAndSingleSamplesAreConstant) {
    for (const std::uint32_t bits : {16u, 24u}) {
        bits::BitWriter w;
        const std::vector<std::int64_t> silence(4096, 0);
        EXPECT_EQ(flac_sub::subframe(w, silence, bits).kind, flac_sub::Kind::Constant);
        EXPECT_EQ(w.bytes().size(), 1 + bits / 8);
        EXPECT_EQ(w.pending(), 0u);
    }
    bits::BitWriter w;
    const std::vector<std::int64_t> one{-2};
    EXPECT_EQ(flac_sub::subframe(w, one, 16).kind, flac_sub::Kind::Constant);
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0x00, 0xFF, 0xFE}));
}

TEST(FlacSubframe, TwoSamplesTryOrdersZeroAndOne) {
    // Worked by hand: order 0 costs 19 bits with one partition (23 with two), order 1 costs
    // 15 + 16 for its warm-up sample, the verbatim form 32.
    bits::BitWriter w;
    const std::vector<std::int64_t> two{5, -3};
    const auto choice = flac_sub::subframe(w, two, 16);
    EXPECT_EQ(choice.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(choice.order, 0u);
    EXPECT_EQ(choice.partition_order, 0u);
    // 0x10, method 00, partition order 0000, parameter k = 2 (estimate 9, the smallest k), then
    // zigzag 10 as 001 10 and zigzag 5 as 01 01: 0000000010 00110 0101 and padding.
    w.align();
    EXPECT_EQ(as_u8(w.bytes()), (std::vector<std::uint8_t>{0x10, 0x00, 0x8C, 0xA0}));
}

TEST(FlacSubframe, RampIsFixedOrderTwoWithParameterZero) {
    std::vector<std::int64_t> ramp(4096);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 3 * static_cast<std::int64_t>(i) - 1000;
    bits::BitWriter w;
    const auto choice = flac_sub::subframe(w, ramp, 16);
    EXPECT_EQ(choice.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(choice.order, 2u);
    EXPECT_EQ(choice.partition_order, 0u);
    // 8 header bits, two 16-bit warm-up samples, 2 + 4 + 4 bits of Rice set-up, then one stop
    // bit per residual.
    EXPECT_EQ(w.bytes().size() * 8 + w.pending(), 8 + 32 + 10 + 4094u);
    const auto bytes = as_u8(w.bytes());
    EXPECT_EQ(bytes[0], 0x14);
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 8, bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(FlacSubframe, FullScaleNoiseIsVerbatim) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> full(-32768, 32767);
    std::vector<std::int64_t> noise(4096);
    for (auto& v : noise)
        v = full(rng);
    bits::BitWriter w;
    EXPECT_EQ(flac_sub::subframe(w, noise, 16).kind, flac_sub::Kind::Verbatim);
    EXPECT_EQ(w.bytes().size(), 1 + 4096 * 2u);
    EXPECT_EQ(as_u8(w.bytes())[0], 0x02);
}

TEST(FlacSubframe, PartitionOrderFollowsTheBlockLength) {
    // Loud and nearly silent stretches of 125 samples: the finest partitioning that the length
    // allows pays off.
    auto bursts = [](std::size_t n, std::size_t stretch) {
        std::mt19937_64 rng(11);
        std::uniform_int_distribution<std::int64_t> loud(-12000, 12000), quiet(-2, 2);
        std::vector<std::int64_t> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (i / stretch) % 2 ? quiet(rng) : loud(rng);
        return out;
    };
    bits::BitWriter w;
    const auto c1000 = flac_sub::subframe(w, bursts(1000, 125), 16); // 1000 = 8 x 125
    EXPECT_EQ(c1000.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(c1000.partition_order, 3u);
    const auto c4096 = flac_sub::subframe(w, bursts(4096, 16), 16);
    EXPECT_EQ(c4096.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(c4096.partition_order, 8u);
    const auto odd = flac_sub::subframe(w, bursts(999, 125), 16);
    EXPECT_EQ(odd.kind, flac_sub::Kind::Fixed);
    EXPECT_EQ(odd.partition_order, 0u);
}

// The subframe as the choice rules read when carried out literally: every order's residuals
// computed on their own, every partition order's sums added up afresh, every Rice parameter from
// 0 to 14 tried, and the codes written with `put` and `unary` alone.
std::vector<std::byte> plain_subframe(std::span<const std::int64_t> x, std::uint32_t bits) {
    const std::size_t n = x.size();
    bits::BitWriter out;
    auto sample = [&](std::int64_t v) {
        out.put(static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << bits) - 1), bits);
    };
    if (std::all_of(x.begin(), x.end(), [&](std::int64_t v) { return v == x[0]; })) {
        out.put(0x00, 8);
        sample(x[0]);
        out.align();
        return std::move(out).take();
    }
    auto zigzag = [](std::int64_t r) {
        return r >= 0 ? 2 * std::uint64_t(r) : 2 * std::uint64_t(-(r + 1)) + 1;
    };
    auto residuals = [&](std::uint32_t d) {
        std::vector<std::int64_t> r(n, 0);
        for (std::size_t i = d; i < n; ++i) {
            switch (d) {
            case 0:
                r[i] = x[i];
                break;
            case 1:
                r[i] = x[i] - x[i - 1];
                break;
            case 2:
                r[i] = x[i] - 2 * x[i - 1] + x[i - 2];
                break;
            case 3:
                r[i] = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
                break;
            default:
                r[i] = x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
            }
        }
        return r;
    };
    struct Rice {
        std::uint32_t k;
        std::uint64_t cost;
    };
    auto rice = [](std::uint64_t sum, std::uint64_t count) {
        Rice best{0, std::numeric_limits<std::uint64_t>::max()};
        for (std::uint32_t k = 0; k <= 14; ++k) {
            const std::uint64_t cost = (sum >> k) + count * (k + 1);
            if (cost < best.cost) best = {k, cost};
        }
        return best;
    };
    // Partition j of order p: its sum and count of residuals at or after the warm-up.
    auto partition = [&](const std::vector<std::int64_t>& r, std::uint32_t d, std::uint32_t p,
                         std::size_t j) {
        const std::size_t width = n >> p;
        std::uint64_t sum = 0, count = 0;
        for (std::size_t i = std::max<std::size_t>(j * width, d); i < (j + 1) * width; ++i, ++count)
            sum += zigzag(r[i]);
        return rice(sum, count);
    };
    std::uint32_t best_d = 0, best_p = 0;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    for (std::uint32_t d = 0; d <= std::min<std::size_t>(n - 1, 4); ++d) {
        const auto r = residuals(d);
        std::uint32_t top = 0;
        for (std::uint32_t p = 0; p <= 8; ++p)
            if (n % (std::size_t{1} << p) == 0 && (n >> p) > d) top = p;
        std::uint32_t kept_p = top;
        std::uint64_t kept = std::numeric_limits<std::uint64_t>::max();
        for (std::uint32_t p = top + 1; p-- > 0;) {
            std::uint64_t cost = 6;
            for (std::size_t j = 0; j < (std::size_t{1} << p); ++j)
                cost += 4 + partition(r, d, p, j).cost;
            if (cost <= kept) {
                kept = cost;
                kept_p = p;
            }
        }
        const std::uint64_t cost = kept + std::uint64_t{d} * bits;
        if (cost < best) {
            best = cost;
            best_d = d;
            best_p = kept_p;
        }
    }
    if (best >= n * bits) {
        out.put(0x02, 8);
        for (const std::int64_t v : x)
            sample(v);
        out.align();
        return std::move(out).take();
    }
    out.put(0x10 + 2 * best_d, 8);
    for (std::size_t i = 0; i < best_d; ++i)
        sample(x[i]);
    out.put(0, 2);
    out.put(best_p, 4);
    const auto r = residuals(best_d);
    const std::size_t width = n >> best_p;
    for (std::size_t j = 0; j < (std::size_t{1} << best_p); ++j) {
        const std::uint32_t k = partition(r, best_d, best_p, j).k;
        out.put(k, 4);
        for (std::size_t i = std::max<std::size_t>(j * width, best_d); i < (j + 1) * width; ++i) {
            out.unary(zigzag(r[i]) >> k);
            out.put(zigzag(r[i]), k);
        }
    }
    out.align();
    return std::move(out).take();
}

TEST(FlacSubframe, SameBytesAsTheChoiceRulesCarriedOutLiterally) {
    // Lengths with every number of possible partition orders, and signals from silence with a
    // blip to full-scale noise, smooth tones, steps, ramps and quiet hiss.
    const std::vector<std::size_t> lengths = {1,  2,   3,   4,    5,    6,    8,    16,  17,
                                              96, 250, 999, 1000, 1808, 2048, 4095, 4096};
    std::mt19937_64 rng(17);
    for (const std::uint32_t bits : {16u, 24u}) {
        const std::int64_t top = (std::int64_t{1} << (bits - 1)) - 1;
        for (const std::size_t n : lengths) {
            for (int kind = 0; kind < 7; ++kind) {
                std::vector<std::int64_t> x(n, 0);
                std::uniform_int_distribution<std::int64_t> full(-top - 1, top), hiss(-3, 3);
                const double f = 0.001 + 0.05 * static_cast<double>(rng() % 100) / 100.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double t = static_cast<double>(i);
                    switch (kind) {
                    case 0:
                        x[i] = i == n / 2 ? top : 0;
                        break;
                    case 1:
                        x[i] = full(rng);
                        break;
                    case 2:
                        x[i] = std::llround(0.8 * static_cast<double>(top) * std::sin(f * t));
                        break;
                    case 3:
                        x[i] = std::llround(0.3 * static_cast<double>(top) * std::sin(f * t)) +
                               hiss(rng);
                        break;
                    case 4:
                        x[i] = (i / 37) % 2 ? top / 3 : -top / 5;
                        break;
                    case 5:
                        x[i] =
                            static_cast<std::int64_t>(i) * 7 - top / 2 + (i % 400 == 0 ? 9000 : 0);
                        break;
                    default:
                        x[i] = (i / 128) % 2 ? hiss(rng) : full(rng) / 4;
                        break;
                    }
                }
                const auto plain = as_u8(plain_subframe(x, bits));
                const std::vector<std::int32_t> x32(x.begin(), x.end());
                // Every vector width the processor has, and both sample forms.
                for (const int width : {16, 8, 4}) {
                    if (!flac_sub::use_lane_width(width)) continue;
                    bits::BitWriter w, w32;
                    flac_sub::subframe(w, x, bits);
                    flac_sub::subframe(w32, std::span<const std::int32_t>(x32), bits);
                    w.align();
                    w32.align();
                    ASSERT_EQ(as_u8(w.bytes()), plain)
                        << bits << " bits, " << n << " samples, signal " << kind << ", width "
                        << width;
                    ASSERT_EQ(as_u8(w32.bytes()), plain)
                        << bits << " bits, " << n << " samples, signal " << kind << ", width "
                        << width << ", 32-bit samples";
                }
                ASSERT_TRUE(flac_sub::use_lane_width(0));
            }
        }
    }
}

} // namespace
} // namespace flac_test
