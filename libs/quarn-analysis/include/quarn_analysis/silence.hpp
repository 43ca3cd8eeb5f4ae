#pragma once
// Stretches of at least 0.4 s whose level stays more than 45 dB below the loudest frame.
#include "quarn_analysis/schema_records.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <span>
#include <vector>

namespace quarn_analysis::silence {

struct SilenceRun {
    quarn_json::Finite start;
    quarn_json::Finite end;

    bool operator==(const SilenceRun&) const = default;
    static constexpr std::string_view json_name = "SilenceRun";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field<schema::NumberCodec>("start", &SilenceRun::start),
                                  field<schema::NumberCodec>("end", &SilenceRun::end)};
    }
};

std::vector<SilenceRun> find_silence(std::span<const double> rms, double frame_rate,
                                     double duration);

} // namespace quarn_analysis::silence
