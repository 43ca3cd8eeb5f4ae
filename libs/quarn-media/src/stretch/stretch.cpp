#include "quarn_stretch/stretch.hpp"

#include "pieces.hpp"

#include <fmt/format.h>

#include <limits>

namespace quarn_stretch {

namespace {

constexpr std::uint64_t kSeed = 6933;
constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int32_t>::max();

__extension__ typedef unsigned __int128 Wide; // n x 100 cannot overflow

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

    Stereo out;
    out.left.assign(static_cast<std::size_t>(n_out), 0.0f);
    out.right.assign(static_cast<std::size_t>(n_out), 0.0f);
    const std::span<const float> inputs[2] = {left, right};
    const std::span<float> outputs[2] = {out.left, out.right};
    const pieces::Settings settings{kSeed, static_cast<float>(rate),
                                    static_cast<float>(params.semitones), params.keep_formant};
    const int done = pieces::render(pieces::plan(n, static_cast<std::uint64_t>(n_out), rate,
                                                 pieces::usable_cores()),
                                    inputs, outputs, settings)
                         .result;
    if (done == 1) return out;
    if (done == 0) return std::unexpected(StretchError(StretchError::TooShort{n}));
    return std::unexpected(StretchError(StretchError::Engine{}));
}

} // namespace quarn_stretch
