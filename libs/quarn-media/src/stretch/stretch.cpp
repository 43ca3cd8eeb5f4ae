#include "quarn_stretch/stretch.hpp"

#include "quarn_stretch/flat.h"

#include <fmt/format.h>

#include <limits>
#include <memory>

namespace quarn_stretch {

namespace {

constexpr std::uint64_t kSeed = 6933;
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int32_t>::max();

__extension__ typedef unsigned __int128 Wide; // n x 100 cannot overflow

struct Destroy {
    void operator()(quarn_stretcher* h) const { quarn_stretch_destroy(h); }
};

} // namespace

std::string StretchError::display() const {
    struct Visitor {
        std::string operator()(const Semitones& e) const {
            return fmt::format("semitones {} outside -6..=6", e.value);
        }
        std::string operator()(const Tempo& e) const {
            return fmt::format("tempo {} % outside 70..=130", e.value);
        }
        std::string operator()(const SampleRate& e) const {
            return fmt::format("sample rate {} unsupported", e.rate);
        }
        std::string operator()(const LengthMismatch& e) const {
            return fmt::format("left and right lengths differ ({} vs {})", e.left, e.right);
        }
        std::string operator()(const TooShort& e) const {
            return fmt::format("input too short to stretch ({} samples)", e.length);
        }
        std::string operator()(const TooLong& e) const {
            return fmt::format("input too long ({} samples)", e.length);
        }
        std::string operator()(const Engine&) const { return "stretch engine failed"; }
    };
    return std::visit(Visitor{}, value_);
}

std::expected<void, StretchError> StretchParams::validate() const {
    if (semitones < -6 || semitones > 6)
        return std::unexpected(StretchError(StretchError::Semitones{semitones}));
    if (tempo_pct < 70 || tempo_pct > 130)
        return std::unexpected(StretchError(StretchError::Tempo{tempo_pct}));
    return {};
}

std::expected<Stereo, StretchError> stretch_offline(std::span<const float> left,
                                                    std::span<const float> right,
                                                    std::uint32_t rate,
                                                    const StretchParams& params) {
    if (auto valid = params.validate(); !valid) return std::unexpected(valid.error());
    if (rate < 8000 || rate > 192000)
        return std::unexpected(StretchError(StretchError::SampleRate{rate}));
    const std::uint64_t n = left.size();
    if (left.size() != right.size())
        return std::unexpected(StretchError(StretchError::LengthMismatch{n, right.size()}));
    const auto scaled = static_cast<Wide>(n) * 100 + params.tempo_pct / 2;
    const auto n_out = scaled / params.tempo_pct;
    if (n > kMaxLength || n_out > kMaxLength)
        return std::unexpected(StretchError(StretchError::TooLong{n}));
    // An empty input has no playback rate; it never reaches the kit.
    if (n == 0) return std::unexpected(StretchError(StretchError::TooShort{0}));

    std::unique_ptr<quarn_stretcher, Destroy> kit(
        quarn_stretch_create(2, kSeed, static_cast<float>(rate)));
    if (!kit) return std::unexpected(StretchError(StretchError::Engine{}));
    Stereo out;
    out.left.assign(static_cast<std::size_t>(n_out), 0.0f);
    out.right.assign(static_cast<std::size_t>(n_out), 0.0f);
    quarn_stretch_set_transpose_semitones(kit.get(), static_cast<float>(params.semitones));
    quarn_stretch_set_keep_formant(kit.get(), params.keep_formant ? 1 : 0);
    const float* inputs[2] = {left.data(), right.data()};
    float* outputs[2] = {out.left.data(), out.right.data()};
    const int32_t done = quarn_stretch_exact(kit.get(), inputs, static_cast<int32_t>(n), outputs,
                                             static_cast<int32_t>(n_out));
    if (done == 1) return out;
    if (done == 0) return std::unexpected(StretchError(StretchError::TooShort{n}));
    return std::unexpected(StretchError(StretchError::Engine{}));
}

} // namespace quarn_stretch
