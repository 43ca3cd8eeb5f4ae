#include "pieces.hpp"

#include "quarn_stretch/flat.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>

namespace quarn_stretch::pieces {

namespace {

constexpr double kShortestPieceSeconds = 10;
// The crossfade starts within this much either way of the cut, at least this far into the later
// piece (its stretcher's first seconds still differ from one that started earlier) and before the
// earlier piece's last moments (its flush). Every second of overlap is audio rendered twice; a
// warm-up of one second left joins that stood out from one stretcher's rendering, two did not.
constexpr double kSearchSeconds = 0.4;
constexpr double kWarmUpSeconds = 2;
constexpr double kTailSeconds = 0.25;
constexpr double kFadeSeconds = 0.04;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t samples(double seconds, std::uint32_t rate) {
    return static_cast<std::uint64_t>(std::ceil(seconds * rate));
}

struct Destroy {
    void operator()(quarn_stretcher* h) const { quarn_stretch_destroy(h); }
};

// One stretcher over one piece, the flat calls in their order.
int stretch_one(std::span<const std::span<const float>> in, std::span<const std::span<float>> out,
                const Settings& settings) {
    const auto channels = static_cast<std::int32_t>(in.size());
    std::unique_ptr<quarn_stretcher, Destroy> kit(
        quarn_stretch_create(channels, settings.seed, settings.rate));
    if (!kit) return -1;
    quarn_stretch_set_transpose_semitones(kit.get(), settings.semitones);
    quarn_stretch_set_keep_formant(kit.get(), settings.keep_formant ? 1 : 0);
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    for (const auto& c : in)
        inputs.push_back(c.data());
    for (const auto& c : out)
        outputs.push_back(c.data());
    return quarn_stretch_exact(kit.get(), inputs.data(), static_cast<std::int32_t>(in[0].size()),
                               outputs.data(), static_cast<std::int32_t>(out[0].size()));
}

} // namespace

std::uint64_t out_at(std::uint64_t x, std::uint64_t n, std::uint64_t n_out) {
    if (n == 0) return 0;
    return static_cast<std::uint64_t>((static_cast<Wide>(x) * n_out + n / 2) / n);
}

Plan plan(std::uint64_t n, std::uint64_t n_out, std::uint32_t rate, unsigned cores) {
    Plan out;
    const std::uint64_t shortest = samples(kShortestPieceSeconds, rate);
    const std::uint64_t fade = samples(kFadeSeconds, rate);
    const std::uint64_t search = samples(kSearchSeconds, rate);
    const std::uint64_t warm_up = samples(kWarmUpSeconds, rate);
    const std::uint64_t tail = samples(kTailSeconds, rate);
    // Output samples before and after a cut, in input samples: more where the output is shorter.
    auto in_samples = [&](std::uint64_t outs) {
        return static_cast<std::uint64_t>((static_cast<Wide>(outs) * n + n_out - 1) / n_out) + 1;
    };
    const std::uint64_t lead = n_out == 0 ? 0 : in_samples(search + warm_up);
    const std::uint64_t trail = n_out == 0 ? 0 : in_samples(search + tail + fade);
    // One piece per core, each at least `shortest` long, and the cuts far enough apart that no
    // two seams meet: cut k + 1 lies (n - lead - trail) / count after cut k.
    std::uint64_t count = std::min<std::uint64_t>(std::max(cores, 1u), n / shortest);
    while (count >= 2 && n <= (count + 1) * (lead + trail))
        --count;
    if (count < 2 || n_out == 0) {
        out.pieces.push_back({0, n, 0, n_out});
        return out;
    }
    out.fade = fade;
    // Every piece as long as every other, overlaps included (the first has no lead and the last
    // no trail), so that the pieces, one per core, end together.
    auto cut = [&](std::uint64_t k) {
        return static_cast<std::uint64_t>((static_cast<Wide>(k) * n +
                                           static_cast<Wide>(count - k) * lead -
                                           static_cast<Wide>(k) * trail) /
                                          count);
    };
    for (std::uint64_t k = 0; k < count; ++k) {
        Piece piece;
        piece.in_begin = k == 0 ? 0 : cut(k) - lead;
        piece.in_end = k + 1 == count ? n : cut(k + 1) + trail;
        piece.out_begin = out_at(piece.in_begin, n, n_out);
        piece.out_end = out_at(piece.in_end, n, n_out);
        out.pieces.push_back(piece);
    }
    for (std::uint64_t k = 1; k < count; ++k) {
        Seam seam{out.pieces[k].out_begin, out.pieces[k - 1].out_end, 0, 0};
        const std::uint64_t at = out_at(cut(k), n, n_out);
        seam.first = std::max(seam.begin + warm_up, at - search);
        seam.last = std::min(seam.end - tail - out.fade, at + search);
        out.seams.push_back(seam);
    }
    return out;
}

std::uint64_t best_join(std::span<const std::span<const float>> from,
                        std::span<const std::span<const float>> to, std::uint64_t fade,
                        std::uint64_t first, std::uint64_t last) {
    // Running sums of the squared difference, all channels together, from `first` on: every
    // window's sum at the cost of one subtraction.
    std::vector<double> sums(last - first + fade + 1, 0.0);
    for (std::uint64_t i = first; i < last + fade; ++i) {
        double d2 = 0;
        for (std::size_t c = 0; c < from.size(); ++c) {
            const double d = static_cast<double>(from[c][i]) - static_cast<double>(to[c][i]);
            d2 += d * d;
        }
        sums[i - first + 1] = sums[i - first] + d2;
    }
    std::uint64_t best = 0;
    double least = sums[fade] - sums[0];
    for (std::uint64_t t = 1; t + first <= last; ++t) {
        const double apart = sums[t + fade] - sums[t];
        if (apart < least) {
            least = apart;
            best = t;
        }
    }
    return first + best;
}

void crossfade(std::span<const std::span<float>> into, std::span<const std::span<const float>> to,
               std::uint64_t at, std::uint64_t fade) {
    double both = 0, first = 0, second = 0;
    for (std::size_t c = 0; c < into.size(); ++c)
        for (std::uint64_t i = at; i < at + fade; ++i) {
            const double a = into[c][i], b = to[c][i];
            both += a * b;
            first += a * a;
            second += b * b;
        }
    // Gains g and h with g^2 + h^2 + 2 r g h = 1 keep the level of two signals correlated by r.
    const double r =
        first > 0 && second > 0 ? std::clamp(both / std::sqrt(first * second), 0.0, 1.0) : 1.0;
    for (std::uint64_t i = 0; i < fade; ++i) {
        const double u = (static_cast<double>(i) + 0.5) / static_cast<double>(fade);
        const double in = 0.5 - 0.5 * std::cos(std::numbers::pi * u);
        const double out = 1 - in;
        const double norm = std::sqrt(in * in + out * out + 2 * r * in * out);
        for (std::size_t c = 0; c < into.size(); ++c)
            into[c][at + i] = static_cast<float>((out * static_cast<double>(into[c][at + i]) +
                                                  in * static_cast<double>(to[c][at + i])) /
                                                 norm);
    }
    for (std::size_t c = 0; c < into.size(); ++c)
        std::copy(to[c].begin() + static_cast<std::ptrdiff_t>(at + fade), to[c].end(),
                  into[c].begin() + static_cast<std::ptrdiff_t>(at + fade));
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned workers(std::size_t pieces) {
    return static_cast<unsigned>(
        std::clamp<std::size_t>(usable_cores(), 1, std::max<std::size_t>(pieces, 1)));
}

Rendered render(const Plan& plan, std::span<const std::span<const float>> in,
                std::span<const std::span<float>> out, const Settings& settings) {
    if (plan.pieces.size() == 1) return {stretch_one(in, out, settings), {}};
    const std::size_t channels = in.size();
    // Seam s holds piece s + 1's rendering of what it shares with piece s; everything else each
    // piece writes straight into `out`, into output no other piece writes.
    std::vector<std::vector<std::vector<float>>> shared(plan.seams.size());
    try {
        for (std::size_t s = 0; s < plan.seams.size(); ++s)
            shared[s].assign(channels, std::vector<float>(plan.seams[s].end - plan.seams[s].begin));
    } catch (const std::bad_alloc&) {
        return {};
    }

    std::atomic<std::size_t> next{0};
    std::atomic<int> worst{1};
    auto work = [&] {
        std::vector<std::vector<float>> scratch(channels);
        std::vector<std::span<const float>> piece_in(channels);
        std::vector<std::span<float>> piece_out(channels);
        for (std::size_t k; worst.load() == 1 && (k = next.fetch_add(1)) < plan.pieces.size();) {
            const Piece& piece = plan.pieces[k];
            int done = -1;
            try {
                for (std::size_t c = 0; c < channels; ++c) {
                    scratch[c].resize(piece.out_end - piece.out_begin);
                    piece_in[c] = in[c].subspan(piece.in_begin, piece.in_end - piece.in_begin);
                    piece_out[c] = scratch[c];
                }
                done = stretch_one(piece_in, piece_out, settings);
            } catch (...) {
                done = -1;
            }
            if (done != 1) {
                int seen = worst.load();
                while (done < seen && !worst.compare_exchange_weak(seen, done)) {
                }
                return;
            }
            const std::uint64_t own = k == 0 ? piece.out_begin : plan.pieces[k - 1].out_end;
            for (std::size_t c = 0; c < channels; ++c) {
                const auto from = scratch[c].begin();
                if (k > 0)
                    std::copy(from, from + static_cast<std::ptrdiff_t>(own - piece.out_begin),
                              shared[k - 1][c].begin());
                std::copy(from + static_cast<std::ptrdiff_t>(own - piece.out_begin),
                          scratch[c].end(), out[c].begin() + static_cast<std::ptrdiff_t>(own));
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 1, most = workers(plan.pieces.size()); t < most; ++t)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the ones started and this one take every piece between them.
    }
    work();
    for (auto& t : threads)
        t.join();
    Rendered done{worst.load(), {}};
    if (done.result != 1) return done;

    std::vector<std::span<float>> into(channels);
    std::vector<std::span<const float>> seen(channels), to(channels);
    for (std::size_t s = 0; s < plan.seams.size(); ++s) {
        const Seam& seam = plan.seams[s];
        for (std::size_t c = 0; c < channels; ++c) {
            into[c] = out[c].subspan(seam.begin, seam.end - seam.begin);
            seen[c] = into[c];
            to[c] = shared[s][c];
        }
        const std::uint64_t at =
            best_join(seen, to, plan.fade, seam.first - seam.begin, seam.last - seam.begin);
        crossfade(into, to, at, plan.fade);
        done.joins.push_back(seam.begin + at);
    }
    return done;
}

} // namespace quarn_stretch::pieces
