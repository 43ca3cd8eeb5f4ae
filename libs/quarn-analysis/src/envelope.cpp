#include "quarn_analysis/envelope.hpp"

#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/encode.hpp"
#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/round.hpp"
#include "quarn_analysis/stereo.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace quarn_analysis::envelope {

using round::to_count;

namespace {

void fit(std::vector<double>& v, std::size_t n) {
    if (v.size() > n) v.resize(n);
    const double last = v.empty() ? 0.0 : v.back();
    v.resize(n, last);
}

quarn_json::Value number(double x) {
    return std::isfinite(x) ? quarn_json::Value(x) : quarn_json::Value(nullptr);
}

} // namespace

double frame_rate_for(double duration) {
    return duration <= 600.0 ? 25.0 : 12.5;
}

std::pair<std::size_t, std::size_t> frame_grid(double sr, std::size_t samples) {
    const double duration = static_cast<double>(samples) / sr;
    const double rate = frame_rate_for(duration);
    const std::size_t hop = std::max<std::size_t>(1, to_count(round::round_half_even(sr / rate)));
    const std::size_t N = std::max<std::size_t>(1, to_count(std::trunc(duration * rate)));
    return {hop, N};
}

stereo::StereoSeries stereo_series(std::span<const float> left, std::span<const float> right,
                                   double sr, std::size_t samples) {
    const auto [hop, N] = frame_grid(sr, samples);
    return stereo::stereo_pass(left, right, hop, N);
}

Features features(std::span<const float> left, std::span<const float> right,
                  std::span<const float> mid, double sr, double sr2, std::span<const float> mid2) {
    return features_from_mid(stereo_series(left, right, sr, mid.size()), mid, sr, sr2, mid2);
}

Features features_from_mid(stereo::StereoSeries st, std::span<const float> mid, double sr,
                           double sr2, std::span<const float> mid2) {
    const double rate = frame_rate_for(static_cast<double>(mid.size()) / sr);
    return features_from_parts(std::move(st), bands::spectral_pass(mid, sr, rate), mid.size(), sr,
                               sr2, mid2);
}

Features features_from_parts(stereo::StereoSeries st, bands::Spectral sp, std::size_t samples,
                             double sr, double sr2, std::span<const float> mid2) {
    const double duration = static_cast<double>(samples) / sr;
    const double rate = frame_rate_for(duration);
    const std::size_t N = frame_grid(sr, samples).second;
    Features f;
    const std::size_t hop2 = std::max<std::size_t>(1, to_count(round::round_half_even(sr2 / rate)));
    const auto hp = hpss::hpss_envelopes(mid2, hop2);
    const std::size_t m = std::min(hp.harmonic.size(), hp.percussive.size());
    f.harmonic.reserve(m);
    f.percussive.reserve(m);
    for (std::size_t k = 0; k < hp.harmonic.size(); ++k)
        f.harmonic.push_back(static_cast<double>(hp.harmonic[k]));
    for (std::size_t k = 0; k < m; ++k) {
        const float h = hp.harmonic[k], p = hp.percussive[k];
        f.percussive.push_back(static_cast<double>(p / std::max(h + p, 1e-9f)));
    }
    f.bands = std::move(sp.bands);
    f.rms = std::move(sp.rms);
    f.centroid = std::move(sp.centroid);
    f.flatness = std::move(sp.flatness);
    f.width = std::move(st.width);
    f.balance = std::move(st.balance);
    fit(f.harmonic, N);
    fit(f.percussive, N);
    fit(f.width, N);
    fit(f.balance, N);
    for (auto& b : f.bands)
        fit(b, N);
    fit(f.rms, N);
    fit(f.centroid, N);
    fit(f.flatness, N);
    return f;
}

Envelopes encode_envelopes(const Features& f, double rate, double sr) {
    Envelopes e;
    auto r6 = [](double x) { return round::round_dp(6, x); };
    auto [rt, ra] = encode::norm_encode(f.rms);
    e.rms = std::move(rt);
    e.norm.rms = r6(ra);
    std::string* texts[7] = {&e.sub, &e.bass, &e.low_mid, &e.mid, &e.high_mid, &e.treble, &e.air};
    double* norms[7] = {&e.norm.sub,      &e.norm.bass,   &e.norm.low_mid, &e.norm.mid,
                        &e.norm.high_mid, &e.norm.treble, &e.norm.air};
    for (std::size_t b = 0; b < 7; ++b) {
        auto [t, a] = encode::norm_encode(f.bands.at(b));
        *texts[b] = std::move(t);
        *norms[b] = r6(a);
    }
    auto [ht, ha] = encode::norm_encode(f.harmonic);
    e.harmonic = std::move(ht);
    e.norm.harmonic = r6(ha);
    const double nyquist = sr * 0.5;
    std::vector<double> c(f.centroid.size());
    for (std::size_t k = 0; k < c.size(); ++k)
        c[k] = f.centroid[k] / nyquist;
    e.centroid = encode::unit_encode(c);
    e.norm.centroid_hz = r6(nyquist);
    e.flatness = encode::unit_encode(f.flatness);
    e.percussive = encode::unit_encode(f.percussive);
    e.width = encode::unit_encode(f.width);
    e.balance = encode::unit_encode(f.balance);
    e.rate = rate;
    return e;
}

quarn_json::Object Envelopes::to_json() const {
    quarn_json::Object o;
    o.emplace("rate", number(rate));
    o.emplace("encoding", "base64-uint8");
    o.emplace("rms", rms);
    o.emplace("sub", sub);
    o.emplace("bass", bass);
    o.emplace("lowMid", low_mid);
    o.emplace("mid", mid);
    o.emplace("highMid", high_mid);
    o.emplace("treble", treble);
    o.emplace("air", air);
    o.emplace("harmonic", harmonic);
    o.emplace("centroid", centroid);
    o.emplace("flatness", flatness);
    o.emplace("percussive", percussive);
    o.emplace("width", width);
    o.emplace("balance", balance);
    quarn_json::Object n;
    n.emplace("rms", number(norm.rms));
    n.emplace("sub", number(norm.sub));
    n.emplace("bass", number(norm.bass));
    n.emplace("lowMid", number(norm.low_mid));
    n.emplace("mid", number(norm.mid));
    n.emplace("highMid", number(norm.high_mid));
    n.emplace("treble", number(norm.treble));
    n.emplace("air", number(norm.air));
    n.emplace("harmonic", number(norm.harmonic));
    n.emplace("centroidHz", number(norm.centroid_hz));
    o.emplace("norm", std::move(n));
    return o;
}

} // namespace quarn_analysis::envelope
