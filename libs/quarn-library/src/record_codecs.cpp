// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_library/analysis/sidecar.hpp"
#include "quarn_library/curation.hpp"
#include "quarn_library/curation_api.hpp"
#include "quarn_library/external_analysis_types.hpp"
#include "quarn_library/folders.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/playlists/m3u.hpp"
#include "quarn_library/playlists/model.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/sections/sidecar.hpp"
#include "quarn_library/store.hpp"
#include "quarn_library/take_request.hpp"
#include "quarn_library/track_attachments.hpp"
#include "quarn_library/track_record.hpp"
#include "quarn_library/trash.hpp"
#include "quarn_library/workspaces/model.hpp"

QUARN_JSON_RECORD_CODEC(quarn_library::analysis::sidecar::AnalysisSourceIdentity);
QUARN_JSON_RECORD_CODEC(quarn_library::curation::TakeFilter);
QUARN_JSON_RECORD_CODEC(quarn_library::curation_api::TagCount);
QUARN_JSON_RECORD_CODEC(quarn_library::curation_api::TrackLineageView);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::ToolRef);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AnalysisSummary);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AnalysisReport);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::VersionProbe);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::ExternalAnalysisRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::external_analysis_types::AppliedBpmKey);
QUARN_JSON_RECORD_CODEC(quarn_library::folders::FolderRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::lineage::LineageRegion);
QUARN_JSON_RECORD_CODEC(quarn_library::lineage::TrackLineage);
QUARN_JSON_RECORD_CODEC(quarn_library::playlists::m3u::PlaylistExport);
QUARN_JSON_RECORD_CODEC(quarn_library::playlists::model::PlaylistRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::playlists::model::PlaylistsDoc);
QUARN_JSON_RECORD_CODEC(quarn_library::prompts::PromptRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::sections::sidecar::Persisted);
QUARN_JSON_RECORD_CODEC(quarn_library::store::LibraryData);
QUARN_JSON_RECORD_CODEC(quarn_library::take_request::TakeRequest);
QUARN_JSON_RECORD_CODEC(quarn_library::track_attachments::AttachmentError);
QUARN_JSON_RECORD_CODEC(quarn_library::track_attachments::TrackAttachment);
QUARN_JSON_RECORD_CODEC(quarn_library::store::TrackRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::trash::EmptyTrashConfirm);
QUARN_JSON_RECORD_CODEC(quarn_library::trash::EmptyTrashOutcome);
QUARN_JSON_RECORD_CODEC(quarn_library::workspaces::model::WorkspaceSpec);
QUARN_JSON_RECORD_CODEC(quarn_library::workspaces::model::WorkspaceRecord);
QUARN_JSON_RECORD_CODEC(quarn_library::workspaces::model::WorkspacesDoc);
