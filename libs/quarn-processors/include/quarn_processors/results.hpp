#pragma once
// The stored result records of a finished job, one per requested capability, each with its
// provenance: provider, version, audio digest, configuration and timing.
#include "quarn_contract/processors.hpp"
#include "quarn_processors/errors.hpp"
#include "quarn_processors/store_doc.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quarn_processors::results {

struct ResultProvenance {
    std::string plugin_id;
    std::string plugin_version;
    std::string source_sha256;
    std::string config_hash;
    std::int64_t computed_at = 0;
    double compute_ms = 0; // at least 0
};

// For each capability the job asked for, in its order, a record of the last value of that
// capability; values the job did not ask for are dropped. A missing capability fails the whole
// job with the non-retryable "incomplete_result".
errors::Result<std::vector<quarn_contract::processors::ProcessorResultRecord>>
result_records(const store::ProcessorJob& job,
               const std::vector<quarn_contract::processors::ProcessorResultValue>& values,
               const ResultProvenance& provenance);

} // namespace quarn_processors::results
