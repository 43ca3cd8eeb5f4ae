// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/overrides.hpp"
#include "quarn_adopt/probes.hpp"
#include "quarn_adopt/restore.hpp"

QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::FileRecord);
QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::Roots);
QUARN_JSON_RECORD_CODEC(quarn_adopt::manifest::Manifest);
QUARN_JSON_RECORD_CODEC(quarn_adopt::overrides::OverrideRoots);
QUARN_JSON_RECORD_CODEC(quarn_adopt::probes::FileId);
QUARN_JSON_RECORD_CODEC(quarn_adopt::restore::RestoreList);
