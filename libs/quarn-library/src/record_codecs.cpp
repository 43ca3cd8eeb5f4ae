// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
#include "quarn_library/analysis/sidecar.hpp"
#include "quarn_library/curation.hpp"
#include "quarn_library/external_analysis_types.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/playlists/model.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/track_attachments.hpp"
#include "quarn_library/track_record.hpp"
#include "quarn_library/workspaces/model.hpp"

QUARN_JSON_RECORD_CODEC(quarn_library::analysis::sidecar::AnalysisSourceIdentity);
QUARN_JSON_RECORD_CODEC(quarn_library::curation::TakeFilter);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::ToolRef);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AnalysisSummary);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AnalysisReport);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::ExternalAnalysisRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AppliedBpmKey);
QUARN_JSON_RECORD_CODEC(quarn_library::lineage::LineageRegion);
QUARN_JSON_RECORD_CODEC(quarn_library::lineage::TrackLineage);
QUARN_JSON_RECORD_CODEC(quarn_library::playlists::model::PlaylistRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::prompts::PromptRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::track_attachments::AttachmentError);
QUARN_JSON_RECORD_CODEC(quarn_library::track_attachments::TrackAttachment);
QUARN_JSON_RECORD_CODEC(quarn_library::store::TrackRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::workspaces::model::WorkspaceRecord);
