#pragma once
// Note onsets picked from an onset-strength envelope, moved back to the preceding local minimum,
// with a strength relative to the envelope's 99th percentile.
#include "quarn_analysis/schema_records.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quarn_analysis::onsets {

struct PeakPickParams {
    std::size_t pre_max = 1;
    std::size_t post_max = 1;
    std::size_t pre_avg = 4;
    std::size_t post_avg = 5;
    std::size_t wait = 1;
    double delta = 0.07;
};

struct Onset {
    quarn_json::Finite t;
    quarn_json::Finite strength;

    bool operator==(const Onset&) const = default;
    static constexpr std::string_view json_name = "Onset";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field<schema::NumberCodec>("t", &Onset::t),
                                  field<schema::NumberCodec>("strength", &Onset::strength)};
    }
};

std::vector<std::size_t> peak_pick(std::span<const double> x, const PeakPickParams& params);
std::vector<std::size_t> backtrack(std::span<const std::size_t> peaks,
                                   std::span<const double> energy);
std::vector<std::size_t> onset_detect(std::span<const double> env, std::size_t hop, double sr);
std::vector<Onset> onsets_block(std::span<const double> env, std::size_t hop, double sr);

} // namespace quarn_analysis::onsets
