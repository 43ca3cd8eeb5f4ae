#include "quarn_processors/builtin/dsp.hpp"

#include "framer.hpp"

#include "quarn_analysis/spectrum.hpp"
#include "quarn_analysis/stft.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_processors::builtin::dsp {

namespace {

double lag_sum(std::span<const double> x, std::size_t lag) {
    double acc = 0.0;
    const std::size_t n = x.size();
    for (std::size_t j = 0; j + lag < n; ++j)
        acc += x[j] * x[j + lag];
    return acc;
}

} // namespace

std::vector<double> lag_products(std::span<const double> x, std::size_t lo, std::size_t hi) {
    std::vector<double> out;
    if (lo > hi) return out;
    const std::size_t n = x.size();
    out.reserve(hi - lo < out.max_size() ? hi - lo + 1 : out.max_size());
    std::size_t lag = lo;
    // Four lags share one pass over j: each keeps its own accumulator and adds in increasing j,
    // so every sum is the plain left-to-right sum, while x[j] is loaded once for four products.
    while (lag <= hi && hi - lag >= 3 && lag < n && n - lag > 3) {
        const std::size_t common = n - (lag + 3); // j below this is valid for all four lags
        const double* a = x.data();
        const double* b0 = a + lag;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < common; ++j) {
            const double v = a[j];
            s0 += v * b0[j];
            s1 += v * b0[j + 1];
            s2 += v * b0[j + 2];
            s3 += v * b0[j + 3];
        }
        // the shorter lags have up to three more products at the end
        for (std::size_t j = common; j < common + 3; ++j)
            s0 += a[j] * b0[j];
        for (std::size_t j = common; j < common + 2; ++j)
            s1 += a[j] * b0[j + 1];
        s2 += a[common] * b0[common + 2];
        out.insert(out.end(), {s0, s1, s2, s3});
        lag += 4;
    }
    // lag may already be hi + 1; the break keeps the last lag from wrapping around
    for (; lag <= hi; ++lag) {
        out.push_back(lag < n ? lag_sum(x, lag) : 0.0);
        if (lag == hi) break;
    }
    return out;
}

} // namespace quarn_processors::builtin::dsp

namespace quarn_processors::builtin::dsp {

namespace {

constexpr std::size_t kFrame = 1024;
constexpr std::size_t kHop = 512;
constexpr std::size_t kBins = 512;
constexpr std::size_t kRadius = 16;

std::size_t to_unsigned(double v) {
    return v > 0 ? static_cast<std::size_t>(v) : 0;
}

} // namespace

// Frames first … end − 1 of a signal of `samples` samples: the one before `first` is worked out
// too, for its magnitudes alone.
struct FluxFrames::State {
    State(std::size_t samples, std::size_t first, std::size_t end)
        : first(first), end(std::max(first, std::min(end, frames(samples)))),
          before(first > 0 && this->end > first ? 1 : 0), lead(before > 0),
          framer(kFrame, kHop, this->end - first + before),
          window(quarn_analysis::stft::periodic_hann(kFrame)), previous(kBins), current(kBins),
          spectrum(kFrame) {
        flux.reserve(this->end - first);
    }

    void frame(const float* samples) {
        spectrum.load(std::span(samples, kFrame), 0, window);
        spectrum.magnitudes(current);
        if (lead) {
            lead = false;
            has_previous = true;
            std::swap(previous, current);
            return;
        }
        double sum = 0;
        if (has_previous) {
            // Adding +0 for a bin that fell leaves the sum as it is, without a branch the
            // spectrum's ups and downs would mispredict.
            for (std::size_t b = 0; b < kBins; ++b) {
                const double diff = current[b] - previous[b];
                sum += diff > 0 ? diff : 0.0;
            }
        }
        flux.push_back(sum);
        has_previous = true;
        std::swap(previous, current);
    }

    std::size_t first;
    std::size_t end;
    std::size_t before; // 1 when the frame before the range is worked out
    bool lead;          // while that frame is still to come
    bool has_previous = false;
    framer::Framer framer;
    std::vector<double> window;
    std::vector<double> previous, current;
    quarn_analysis::spectrum::FrameMagnitudes spectrum;
    std::vector<double> flux;
};

FluxFrames::FluxFrames(std::size_t samples)
    : state_(std::make_unique<State>(samples, 0, frames(samples))) {}
FluxFrames::FluxFrames(std::size_t samples, std::size_t first, std::size_t end)
    : state_(std::make_unique<State>(samples, first, end)) {}
FluxFrames::~FluxFrames() = default;
FluxFrames::FluxFrames(FluxFrames&&) noexcept = default;
FluxFrames& FluxFrames::operator=(FluxFrames&&) noexcept = default;

std::size_t FluxFrames::frames(std::size_t samples) {
    return samples >= kFrame ? (samples - kFrame) / kHop : 0;
}

std::size_t FluxFrames::first_sample() const {
    return (state_->first - state_->before) * kHop;
}

std::size_t FluxFrames::end_sample() const {
    return state_->end > state_->first ? (state_->end - 1) * kHop + kFrame : first_sample();
}

void FluxFrames::add(std::span<const float> piece) {
    state_->framer.add(piece, [this](const float* frame) { state_->frame(frame); });
}

std::vector<double> FluxFrames::finish() && {
    return std::move(state_->flux);
}

errors::Result<quarn_contract::sdk_types::BpmDetectionValueV1> detect_bpm(std::span<const float> x,
                                                                          double rate) {
    FluxFrames flux(x.size());
    flux.add(x);
    return tempo_of_flux(std::move(flux).finish(), rate);
}

errors::Result<quarn_contract::sdk_types::BpmDetectionValueV1>
tempo_of_flux(std::span<const double> flux, double rate) {
    using errors::ProcessorError;
    const std::size_t frames = flux.size();
    std::vector<double> onset(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t lo = i >= kRadius ? i - kRadius : 0;
        const std::size_t hi = std::min(i + kRadius, frames - 1);
        double sum = 0;
        for (std::size_t j = lo; j <= hi; ++j)
            sum += flux[j];
        const double mean = sum / static_cast<double>(hi - lo + 1);
        onset[i] = std::max(flux[i] - mean, 0.0);
    }

    const double fpm = rate * 0.001953125 * 60.0;
    const std::size_t lag_min = to_unsigned(std::floor(fpm / 210.0));
    const std::size_t p = to_unsigned(std::ceil(fpm / 50.0));
    if (frames < 3 * p + 2)
        return std::unexpected(ProcessorError::message("audio is too short for tempo analysis"));
    const auto ac = lag_products(onset, 0, 3 * p + 1);
    if (ac[0] <= 0)
        return std::unexpected(ProcessorError::message("audio has no measurable onsets"));

    std::vector<double> score(p + 1, 0.0);
    for (std::size_t l = lag_min; l <= p; ++l)
        score[l] = ((0.5 * ac[2 * l] + ac[l]) + 0.25 * ac[3 * l]) / (1.75 * ac[0]);

    std::vector<std::pair<std::size_t, double>> candidates;
    for (std::size_t l = lag_min + 1; l + 1 <= p; ++l)
        if (score[l] > score[l - 1] && score[l] >= score[l + 1])
            candidates.emplace_back(l, score[l]);
    if (candidates.empty())
        return std::unexpected(ProcessorError::message("audio has no stable tempo"));
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });

    const auto [best, best_score] = candidates[0];
    const double a = score[best - 1], b = score[best], c = score[best + 1];
    const double d = a - 2 * b + c;
    const double delta = d == 0 ? 0.0 : std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
    const double tempo = fpm / (static_cast<double>(best) + delta);

    quarn_contract::sdk_types::BpmDetectionValueV1 value;
    value.schema_version = 1;
    value.bpm = quarn_json::Finite::or_zero(tempo);
    value.confidence = quarn_json::Finite::clamp(best_score, 0.0, 1.0);
    for (std::size_t r = 1; r < candidates.size() && r <= 3; ++r) {
        const double alt = fpm / static_cast<double>(candidates[r].first);
        if (!(std::abs(alt - tempo) > 1.0)) continue;
        value.alternatives.push_back({quarn_json::Finite::or_zero(alt),
                                      quarn_json::Finite::clamp(candidates[r].second, 0.0, 1.0)});
    }
    return value;
}

} // namespace quarn_processors::builtin::dsp
