#include "quarn_processors/builtin/aubio_beat.hpp"
#include "quarn_json/saturate.hpp"

#include <cmath>
#include <limits>

namespace quarn_processors::builtin::aubio_beat {

namespace {

// How far the context period may stray from the Rayleigh period before the tracker doubts it,
// and how closely three successive periods must agree to start the context-dependent state.
constexpr double kSigma = 3.901;
constexpr double kDoubt = 2 * kSigma;

// Truncates toward zero, saturating; NaN and negatives give 0.
std::size_t to_index(double v) {
    return quarn_json::saturating_cast<std::size_t>(v);
}

// The peak at m refined by the parabola through its neighbours.
double interpolated(std::span<const double> v, std::size_t m) {
    const double a = v[m - 1], b = v[m], c = v[m + 1];
    return static_cast<double>(m) + 0.5 * (a - c) / (a - 2 * b + c);
}

} // namespace

namespace state {

int time_signature(std::span<const double> acf, std::size_t g) {
    if (g < 2) return 4;
    // Periods too long for the frame cannot be weighed; the common metre is the safe answer.
    if (acf.size() < 2 || g > (acf.size() - 2) / 4) return 4;
    const double three = acf[3 * g - 2] + acf[3 * g - 1] + acf[3 * g] + acf[3 * g + 1];
    const double four = acf[4 * g - 2] + acf[4 * g - 1] + acf[4 * g] + acf[4 * g + 1];
    return three > four ? 3 : 4;
}

} // namespace state

std::size_t max_index(std::span<const double> v) {
    std::size_t m = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] >= v[m]) m = i;
    return m;
}

BeatTracking::BeatTracking(std::size_t window, double rho)
    : window_(window), lags_(window / 4), rho_(rho), rayleigh_(lags_), gaussian_(lags_, 0.0),
      acf_(window, 0.0) {
    const double rho2 = rho * rho;
    for (std::size_t i = 0; i < lags_; ++i) {
        const double k = static_cast<double>(i + 1);
        rayleigh_[i] = (k / rho2) * std::exp(-(k * k) / (2 * rho2));
    }
}

std::vector<double> BeatTracking::filterbank(std::size_t combs, bool weighted) const {
    std::vector<double> out(lags_, 0.0);
    for (std::size_t i = 1; i + 1 < lags_; ++i) {
        double sum = 0;
        for (std::size_t a = 1; a <= combs; ++a) {
            const double scale = 1.0 / static_cast<double>(2 * a - 1);
            for (std::size_t b = 1; b <= 2 * a - 1; ++b) {
                const double term = acf_[i * a + b - 1];
                sum += weighted ? term * scale : term;
            }
        }
        out[i] = sum;
    }
    return out;
}

void BeatTracking::step(std::span<const double> frame) {
    for (std::size_t i = 0; i < window_; ++i) {
        double sum = 0;
        for (std::size_t j = i; j < window_; ++j)
            sum += frame[j - i] * frame[j];
        acf_[i] = sum / static_cast<double>(window_ - i);
    }
    const std::size_t combs = signature_ == 0 ? 4 : static_cast<std::size_t>(signature_);

    auto general = filterbank(combs, true);
    for (std::size_t i = 0; i < lags_; ++i)
        general[i] *= rayleigh_[i];
    const std::size_t gm = max_index(general);
    const double rayleigh_period = gm > 0 && gm + 1 < lags_ ? interpolated(general, gm) : rho_;

    double context = 0;
    if (context_ != 0) {
        auto weighted = filterbank(combs, false);
        for (std::size_t i = 0; i < lags_; ++i)
            weighted[i] *= gaussian_[i];
        const std::size_t cm = max_index(weighted);
        if (cm > 0 && cm + 1 < lags_)
            context = interpolated(weighted, cm);
        else if (cm + 1 == lags_)
            context = static_cast<double>(cm);
    }

    bool starts = false;
    if (counter_ == 0) {
        flagged_ = std::abs(context - rayleigh_period) > kDoubt;
        counter_ = flagged_ ? 2 : 0;
    } else if (counter_ == 1 && flagged_) {
        if (std::abs(2 * rayleigh_period - last_ - before_last_) < kSigma) {
            starts = true;
            counter_ = 0;
        } else {
            counter_ = 2;
        }
    } else {
        counter_ -= 1;
    }
    before_last_ = last_;
    last_ = rayleigh_period;

    double period = rayleigh_period;
    if (starts) {
        context = rayleigh_period;
        signature_ = state::time_signature(acf_, to_index(rayleigh_period));
        const double variance = kSigma * kSigma;
        for (std::size_t j = 0; j < lags_; ++j) {
            const double d = static_cast<double>(j + 1) - rayleigh_period;
            gaussian_[j] = std::exp(-0.5 * (d * d) / variance);
        }
    } else if (signature_ != 0) {
        period = context;
    }
    while (period > 0 && period < 25)
        period *= 2;
    context_ = context;
    period_ = period;
}

} // namespace quarn_processors::builtin::aubio_beat
