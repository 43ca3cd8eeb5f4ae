#include "quarn_processors/results.hpp"

#include "quarn_processors/selection.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_processors::results {

using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorResultValue;

errors::Result<std::vector<ProcessorResultRecord>>
result_records(const store::ProcessorJob& job, const std::vector<ProcessorResultValue>& values,
               const ResultProvenance& provenance) {
    std::vector<ProcessorResultRecord> out;
    for (const auto capability : job.view.capabilities) {
        auto last = std::find_if(values.rbegin(), values.rend(),
                                 [&](const auto& v) { return v.capability() == capability; });
        if (last == values.rend())
            return std::unexpected(errors::ProcessorError::failure(
                "incomplete_result", "processor omitted a requested result", false));
        ProcessorResultRecord r;
        r.track_id = job.view.track_id;
        r.plugin_id = provenance.plugin_id;
        r.plugin_version = provenance.plugin_version;
        r.result_schema = 1;
        r.source_sha256 = provenance.source_sha256;
        r.config_hash = provenance.config_hash;
        r.computed_at = provenance.computed_at;
        r.compute_ms = quarn_json::Finite::or_zero(std::max(0.0, provenance.compute_ms));
        r.result = *last;
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace quarn_processors::results

namespace quarn_processors::benchmark {

bool is_wav(const std::optional<ProcessorInput>& input) {
    if (!input) return false;
    const auto& f = input->format;
    if (f.size() != 3) return false;
    std::string lower;
    for (char c : f)
        lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == "wav";
}

} // namespace quarn_processors::benchmark
