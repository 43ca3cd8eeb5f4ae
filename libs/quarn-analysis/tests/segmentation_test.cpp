#include "quarn_analysis/kmeans.hpp"
#include "quarn_analysis/laplacian.hpp"
#include "quarn_analysis/path_enhance.hpp"
#include "quarn_analysis/recurrence.hpp"
#include "quarn_analysis/segment.hpp"
#include "quarn_analysis/sync.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <random>

namespace segmentation_test {

namespace {

using namespace quarn_analysis;
using Matrix = std::vector<std::vector<double>>;

TEST(ChaCha, BlockFunctionMatchesThePublishedVector) {
    // The 20-round block test vector of RFC 8439 (section 2.3.2).
    const std::array<std::uint32_t, 16> state{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                              0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                              0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                              0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const auto out = kmeans::ChaCha8::block(state, 10);
    EXPECT_EQ(out[0], 0xe4e7f110u);
    EXPECT_EQ(out[1], 0x15593bd1u);
    EXPECT_EQ(out[2], 0x1fdd0f50u);
    EXPECT_EQ(out[3], 0xc47120a3u);
    kmeans::ChaCha8 a(0), b(0);
    for (int i = 0; i < 100; ++i) {
        const double u = a.uniform();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        EXPECT_EQ(u, b.uniform());
    }
}

TEST(KMeans, EdgeCasesAndDeterminism) {
    EXPECT_TRUE(kmeans::kmeans({}, 3, 10).empty());
    EXPECT_TRUE(kmeans::kmeans(Matrix{{1.0}}, 0, 10).empty());
    const Matrix same(5, std::vector<double>{1.0, 2.0});
    EXPECT_EQ(kmeans::kmeans(same, 3, 10), std::vector<std::uint32_t>(5, 0));
    EXPECT_EQ(kmeans::kmeans(Matrix{{0.0}, {5.0}}, 7, 0).size(), 2u);
    // Two well separated groups.
    Matrix rows;
    for (int i = 0; i < 20; ++i)
        rows.push_back({i < 10 ? 0.0 + 0.01 * i : 5.0 + 0.01 * i, 1.0});
    const auto labels = kmeans::kmeans(rows, 2, 10);
    ASSERT_EQ(labels.size(), 20u);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(labels[i], labels[0]);
    for (int i = 11; i < 20; ++i)
        EXPECT_EQ(labels[i], labels[10]);
    EXPECT_NE(labels[0], labels[10]);
    EXPECT_EQ(kmeans::kmeans(rows, 2, 10), labels);
    EXPECT_EQ(kmeans::kmeans(rows, 1, 3), std::vector<std::uint32_t>(20, 0));
}

// Path enhancement written out as the plain reflected convolution.
Matrix reference_enhance(const Matrix& R, std::size_t m) {
    const std::size_t n = R.size();
    auto r = [n](std::int64_t x) {
        const auto N = static_cast<std::int64_t>(n);
        std::int64_t v = ((x % (2 * N)) + 2 * N) % (2 * N);
        return static_cast<std::size_t>(v < N ? v : 2 * N - 1 - v);
    };
    Matrix S(n, std::vector<double>(n, -std::numeric_limits<double>::infinity()));
    for (int l = 0; l < 7; ++l) {
        const auto K = path_enhance::diagonal_filter(m, std::pow(2.0, l / 3.0 - 1.0));
        const auto p = static_cast<std::int64_t>(K.size());
        const std::int64_t o = p / 2;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double f = 0.0;
                for (std::int64_t a = 0; a < p; ++a)
                    for (std::int64_t b = 0; b < p; ++b)
                        f += K[a][b] * R[r(static_cast<std::int64_t>(i) + o - a)]
                                        [r(static_cast<std::int64_t>(j) + o - b)];
                if (std::isnan(S[i][j]) || f > S[i][j]) S[i][j] = f;
            }
    }
    for (auto& row : S)
        for (double& v : row)
            if (!(v > 0.0)) v = 0.0;
    return S;
}

TEST(PathEnhance, KernelsAndTheReflectedConvolution) {
    const std::size_t sizes[7] = {19, 18, 17, 15, 17, 18, 19};
    for (int l = 0; l < 7; ++l) {
        const auto K = path_enhance::diagonal_filter(15, std::pow(2.0, l / 3.0 - 1.0));
        EXPECT_EQ(K.size(), sizes[l]) << l;
        double sum = 0.0;
        for (const auto& row : K)
            for (double v : row) {
                EXPECT_GE(v, 0.0);
                sum += v;
            }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    const auto diag = path_enhance::diagonal_filter(15, 1.0);
    EXPECT_EQ(diag[1][0], 0.0);
    EXPECT_GT(diag[7][7], diag[3][3]);

    EXPECT_EQ(path_enhance::path_enhance(Matrix(12, std::vector<double>(12, 0.0)), 15),
              Matrix(12, std::vector<double>(12, 0.0)));
    // A sparse affinity with stripes, one touching the border.
    const std::size_t n = 40;
    Matrix R(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i + 10 < n; ++i)
        R[i][i + 10] = R[i + 10][i] = 0.5 + 0.01 * i;
    R[0][3] = R[3][0] = 1.0;
    R[39][39] = 0.7;
    const auto got = path_enhance::path_enhance(R, 15);
    const auto want = reference_enhance(R, 15);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_NEAR(got[i][j], want[i][j], 1e-12) << i << "," << j;

    // The responses are found a band of rows at a time: matrices of several bands, stripes at
    // both edges and in the corners, scattered cells, and sizes below one kernel's width.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const std::size_t size :
         {std::size_t{3}, std::size_t{20}, std::size_t{97}, std::size_t{150}}) {
        Matrix X(size, std::vector<double>(size, 0.0));
        for (std::size_t i = 0; i < size; ++i)
            for (std::size_t j = 0; j < size; ++j)
                if (u(rng) < 0.05 || (i + 7 == j || j + 7 == i) || i + j + 1 == size)
                    X[i][j] = u(rng);
        X[0][size - 1] = X[size - 1][0] = 0.9;
        for (const std::size_t m : {std::size_t{15}, std::size_t{9}}) {
            const auto g = path_enhance::path_enhance(X, m);
            const auto w = reference_enhance(X, m);
            for (std::size_t i = 0; i < size; ++i)
                for (std::size_t j = 0; j < size; ++j)
                    ASSERT_NEAR(g[i][j], w[i][j], 1e-12)
                        << size << " " << m << ": " << i << "," << j;
        }
    }
}

TEST(BeatSync, FramesBordersAndMedians) {
    EXPECT_EQ(sync::fix_frames({5, 3, 5, 900}, 100), (std::vector<std::size_t>{0, 3, 5, 100}));
    EXPECT_EQ(sync::fix_frames({}, 0), std::vector<std::size_t>{0});
    const MelSettings s{512, 2048, 128, 80.0, 1};
    const onset::LogMel two{std::vector<float>(4, 0.0f), std::vector<float>(4, 3.0f)};
    EXPECT_EQ(sync::median_onset(two, 2, s), (std::vector<double>{0.0, 0.0}));
    const std::vector<std::array<double, 12>> rows{{1.0}, {3.0}, {10.0}};
    const std::vector<std::size_t> bounds{0, 2, 3, 7, 9};
    const auto agg = sync::aggregate<12>(rows, bounds);
    ASSERT_EQ(agg.size(), 4u);
    EXPECT_EQ(agg[0][0], 2.0); // mean of two
    EXPECT_EQ(agg[1][0], 10.0);
    EXPECT_EQ(agg[2][0], 0.0); // beyond the rows
    EXPECT_EQ(agg[3][0], 0.0);
    // Silence: no beats; too few frames for the fallback gives the empty record.
    EXPECT_TRUE(sync::beat_sync(std::vector<float>(512 * 10, 0.0f), 22050.0).empty());
    const auto fallback = sync::beat_sync(std::vector<float>(512 * 40, 0.0f), 22050.0);
    EXPECT_EQ(fallback.chroma.size(), 41u);
    EXPECT_EQ(fallback.bounds.size(), 42u);
}

// Without beats a long track is cut on a regular grid of at most kFrameFallbackLimit intervals
// (every frame on its own would make the recurrence minutes long: gigabytes of matrices and a
// cubic eigen solve); up to the limit each frame stays an interval.
TEST(BeatSync, ATrackWithoutBeatsIsCutOnABoundedGrid) {
    for (const std::size_t g : {std::size_t{512}, std::size_t{513}, std::size_t{10'336}}) {
        // Frames whose values rise with their index, so an interval's median is its middle.
        std::vector<chroma::Frame> chroma(g);
        for (std::size_t t = 0; t < g; ++t)
            chroma[t].fill(static_cast<double>(t));
        const onset::LogMel log_mel(g, std::vector<float>(128, -80.0f)); // no rises: no beats
        const auto bs = sync::beat_sync({}, 22050.0, &chroma, &log_mel);
        const std::size_t intervals = bs.bounds.size() - 1;
        ASSERT_EQ(bs.chroma.size(), intervals) << g;
        ASSERT_EQ(bs.mfcc.size(), intervals) << g;
        EXPECT_EQ(bs.bounds.front(), 0u) << g;
        EXPECT_EQ(bs.bounds.back(), g) << g;
        EXPECT_LE(intervals, sync::kFrameFallbackLimit) << g;
        if (g <= sync::kFrameFallbackLimit) {
            EXPECT_EQ(intervals, g);
            continue;
        }
        EXPECT_GT(intervals, sync::kFrameFallbackLimit / 2) << g;
        const std::size_t stride = bs.bounds[1];
        for (std::size_t i = 0; i < intervals; ++i) {
            const std::size_t lo = bs.bounds[i], hi = bs.bounds[i + 1];
            if (i + 1 < intervals) {
                EXPECT_EQ(hi - lo, stride) << g << " interval " << i;
            }
            EXPECT_EQ(bs.chroma[i][0], static_cast<double>(lo + hi - 1) / 2.0) << g << " " << i;
        }
    }
}

// However long the track, every beat is a boundary and every beat interval a row, each row the
// per-dimension median of its interval's frames (sixteen minutes of frames with a rise every 22
// frames, some 117 bpm: some 1,880 rows).
TEST(BeatSync, ALongTrackHasARowPerBeat) {
    const std::size_t g = 41'344;
    std::vector<chroma::Frame> chroma(g);
    onset::LogMel log_mel(g, std::vector<float>(128, -60.0f));
    for (std::size_t t = 0; t < g; ++t) {
        for (std::size_t d = 0; d < 12; ++d)
            chroma[t][d] = static_cast<double>((t * (d + 1) + d) % 11);
        if (t % 22 == 0) std::fill(log_mel[t].begin(), log_mel[t].end(), -20.0f);
        log_mel[t][t % 128] += 3.0f; // the MFCC rows differ from frame to frame
    }
    const auto bs = sync::beat_sync({}, 22050.0, &chroma, &log_mel);
    const std::size_t rows = bs.chroma.size();
    EXPECT_GT(rows, 1800u);
    ASSERT_EQ(bs.mfcc.size(), rows);
    ASSERT_EQ(bs.bounds.size(), rows + 1);
    EXPECT_EQ(bs.bounds.front(), 0u);
    EXPECT_EQ(bs.bounds.back(), g);
    // One beat a row: the inner intervals are one beat long.
    for (std::size_t i = 2; i + 1 < bs.bounds.size(); ++i) {
        EXPECT_GE(bs.bounds[i] - bs.bounds[i - 1], 22u - 2) << i;
        EXPECT_LE(bs.bounds[i] - bs.bounds[i - 1], 22u + 2) << i;
    }
    const auto mfcc = mfcc::mfcc_from_log_mel(log_mel);
    // The median of one dimension over [lo, hi), the mean of the two middle values for an even
    // count.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
    };
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t lo = bs.bounds[i], hi = bs.bounds[i + 1];
        ASSERT_LT(lo, hi) << i;
        for (std::size_t d = 0; d < 12; ++d) {
            std::vector<double> v;
            for (std::size_t t = lo; t < hi; ++t)
                v.push_back(chroma[t][d]);
            ASSERT_EQ(bs.chroma[i][d], median(v)) << "chroma row " << i << " dimension " << d;
        }
        for (std::size_t d = 0; d < 13; ++d) {
            std::vector<double> v;
            for (std::size_t t = lo; t < hi && t < mfcc.size(); ++t)
                v.push_back(mfcc[t][d]);
            ASSERT_EQ(bs.mfcc[i][d], median(v)) << "mfcc row " << i << " dimension " << d;
        }
    }
}

// Sixteen minutes of four distinct parts played twice over (A B C D A B C D, two minutes each,
// over one steady beat), some 1,900 beats, each a row of the segmentation: it must find every
// part's border and never put two different parts in one cluster.
TEST(Segments, ALongSongOfRepeatedDistinctPartsAtSixteenMinutes) {
    const double sr = 22050.0, part_seconds = 120.0;
    std::vector<float> y;
    for (int p = 0; p < 8; ++p) {
        std::vector<float> part = test::click_track(120.0, part_seconds, sr);
        switch (p % 4) {
        case 0:
            test::add(part, test::chord({60, 64, 67}, part_seconds, sr));
            break;
        case 1:
            test::add(part, test::white_noise(part_seconds, sr, 0.3f, 11 + p));
            break;
        case 2:
            test::add(part, test::chord({69, 73, 76}, part_seconds, sr));
            break;
        default:
            test::add(part, test::chord({43, 50}, part_seconds, sr));
            test::add(part, test::white_noise(part_seconds, sr, 0.05f, 17 + p));
            break;
        }
        y.insert(y.end(), part.begin(), part.end());
    }
    const double duration = static_cast<double>(y.size()) / sr;
    std::vector<double> downbeats;
    for (double t = 0.0; t < duration; t += 2.0)
        downbeats.push_back(t);
    const auto spans = segment::segment_track(y, sr, downbeats, duration);
    ASSERT_GE(spans.size(), 8u);
    EXPECT_EQ(spans.front().start, 0.0);
    EXPECT_EQ(spans.back().end, duration);
    // Every border within two bars (4 s, eight beats) of a section start, and no section across a
    // border.
    for (int p = 1; p < 8; ++p) {
        const double border = p * part_seconds;
        bool found = false;
        for (const auto& s : spans) {
            found = found || std::abs(s.start - border) <= 4.0;
            EXPECT_FALSE(s.start < border - 4.0 && s.end > border + 4.0)
                << "a section over the border at " << border << ": " << s.start << " to " << s.end;
        }
        EXPECT_TRUE(found) << "no section starts at " << border;
    }
    // A cluster is one part's: sections of different parts never share one.
    std::map<std::uint32_t, int> kind_of_cluster;
    for (const auto& s : spans) {
        const int kind = static_cast<int>((s.start + s.end) / 2.0 / part_seconds) % 4;
        const auto [it, added] = kind_of_cluster.emplace(s.cluster, kind);
        EXPECT_EQ(it->second, kind) << "cluster " << s.cluster << " at " << s.start;
    }
}

TEST(Segments, LabelsSpansAndMerging) {
    using segment::SegmentSpan;
    const std::vector<std::uint32_t> labels{0, 0, 1, 1, 1, 0};
    const std::vector<double> times{0, 2, 4, 6, 8, 10, 12};
    const auto spans = segment::label_segments(labels, times, 12.0);
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0].end, 4.0);
    EXPECT_EQ(spans[1].cluster, 1u);
    EXPECT_EQ(spans[2].start, 10.0);
    const std::vector<double> flat{0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(segment::label_segments(labels, flat, 12.0).empty());

    std::vector<SegmentSpan> three{{{}, {}, 0, 10, 0}, {{}, {}, 10, 13, 1}, {{}, {}, 13, 25, 0}};
    const auto merged = segment::merge_short(three, 8.0, 25.0);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].end, 10.0);
    EXPECT_EQ(merged[1].start, 10.0);
    EXPECT_EQ(merged[1].cluster, 0u);
    std::vector<SegmentSpan> two{{{}, {}, 1, 5, 0}, {{}, {}, 5, 25, 1}};
    const auto kept = segment::merge_short(two, 8.0, 30.0);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].start, 0.0);
    EXPECT_EQ(kept[1].end, 30.0);
    EXPECT_EQ(recurrence::nanmedian({std::nan(""), 1.0, 3.0}), 2.0);
    EXPECT_TRUE(std::isnan(recurrence::nanmedian({std::nan("")})));
}

// Sections of different timbre come out as segments whose clusters tell them apart.
TEST(Segments, SectionsOfDifferentTimbre) {
    const double sr = 22050.0;
    std::vector<float> y;
    auto section = [&](int kind, double seconds) {
        std::vector<float> part = test::click_track(120.0, seconds, sr);
        if (kind == 0)
            test::add(part, test::chord({60, 64, 67}, seconds, sr));
        else
            test::add(part, test::white_noise(seconds, sr, 0.3f, 11));
        y.insert(y.end(), part.begin(), part.end());
    };
    section(0, 24.0);
    section(1, 24.0);
    section(0, 24.0);
    const double duration = static_cast<double>(y.size()) / sr;
    const auto spans = segment::segment_track(y, sr, {}, duration);
    ASSERT_GE(spans.size(), 3u);
    EXPECT_EQ(spans.front().start, 0.0);
    EXPECT_EQ(spans.back().end, duration);
    // A boundary near each change, and the first and last sections share their cluster.
    auto boundary_near = [&](double t) {
        for (std::size_t i = 1; i < spans.size(); ++i)
            if (std::abs(spans[i].start - t) < 2.0) return true;
        return false;
    };
    EXPECT_TRUE(boundary_near(24.0));
    EXPECT_TRUE(boundary_near(48.0));
    auto cluster_at = [&](double t) {
        for (const auto& s : spans)
            if (s.start <= t && t < s.end) return s.cluster;
        return 999u;
    };
    EXPECT_EQ(cluster_at(10.0), cluster_at(60.0));
    EXPECT_NE(cluster_at(10.0), cluster_at(36.0));
}

} // namespace

} // namespace segmentation_test
