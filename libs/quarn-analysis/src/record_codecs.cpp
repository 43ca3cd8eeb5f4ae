// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/onsets.hpp"
#include "quarn_analysis/schema.hpp"
#include "quarn_analysis/schema_records.hpp"
#include "quarn_analysis/silence.hpp"
#include "quarn_analysis/transitions.hpp"

QUARN_JSON_RECORD_CODEC(quarn_analysis::describe::SegmentTempo);
QUARN_JSON_RECORD_CODEC(quarn_analysis::describe::SegmentRecord);
QUARN_JSON_RECORD_CODEC(quarn_analysis::onsets::Onset);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::AnalysisV1);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::KeyEstimate);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::Tempo);
QUARN_JSON_RECORD_CODEC(quarn_analysis::silence::SilenceRun);
QUARN_JSON_RECORD_CODEC(quarn_analysis::transitions::Transition);
