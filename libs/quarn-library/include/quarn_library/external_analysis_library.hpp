#pragma once
// The library's side of the external analysis store: every operation first checks that the
// track is still in the library (a trashed track counts), then uses the store attached to it.
#include "quarn_library/external_analysis.hpp"
#include "quarn_library/service.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quarn_library::external_analysis_library {

using external_analysis::ExternalAnalysisStore;
using external_analysis::Task;
using external_analysis_types::AnalysisResult;
using external_analysis_types::AppliedBpmKey;
using external_analysis_types::ExternalAnalysisError;
using external_analysis_types::ExternalAnalysisRecord;
using external_analysis_types::Outcome;
using external_analysis_types::StoredAnalysis;

// Attaches the store (replacing any store or cleanup attached before); a deletion then removes
// the track's folder of the store.
void with_external_analysis(service::Library& library,
                            std::shared_ptr<const ExternalAnalysisStore> store);

// The attached store, or Storage ("external analysis store is not attached").
Outcome<std::shared_ptr<const ExternalAnalysisStore>>
external_store(const service::Library& library);

// Gone "Quarn no longer has this track" when the library holds no record with the id; Storage
// with the library error's text when the library cannot be read.
Task<void> require_track(service::Library& library, std::string track_id);

Task<std::vector<ExternalAnalysisRecord>> list_external_analyses(service::Library& library,
                                                                 std::string track_id);
Task<StoredAnalysis> get_external_analysis(service::Library& library, std::string track_id,
                                           std::string record_id);
Task<AppliedBpmKey> apply_external_bpm_key(service::Library& library, std::string track_id,
                                           std::string record_id);
Task<ExternalAnalysisRecord> store_external_analysis(service::Library& library,
                                                     std::string track_id, AnalysisResult result);

} // namespace quarn_library::external_analysis_library
