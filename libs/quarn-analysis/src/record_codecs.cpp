// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/schema.hpp"
#include "quarn_analysis/schema_records.hpp"

QUARN_JSON_RECORD_CODEC(quarn_analysis::describe::SegmentTempo);
QUARN_JSON_RECORD_CODEC(quarn_analysis::describe::SegmentRecord);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::AnalysisV1);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::KeyEstimate);
QUARN_JSON_RECORD_CODEC(quarn_analysis::schema::Tempo);
