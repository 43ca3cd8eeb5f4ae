// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/overrides.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"

QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::FileRecord);
QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::Roots);
QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::Manifest);
QUARN_JSON_RECORD_CODEC(quarn_adopt::overrides::OverrideRoots);
QUARN_JSON_RECORD_CODEC(quarn_adopt::probes::FileId);
QUARN_JSON_RECORD_CODEC(quarn_adopt::restore::RestoreList);
QUARN_JSON_RECORD_CODEC(quarn_adopt::state::Marker);
