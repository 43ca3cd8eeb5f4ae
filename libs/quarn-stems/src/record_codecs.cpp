// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_stems/promote.hpp"
#include "quarn_stems/store.hpp"

QUARN_JSON_RECORD_CODEC(quarn_stems::promote::StemFileRecord);
QUARN_JSON_RECORD_CODEC(quarn_stems::promote::StemSetRecordV1);
QUARN_JSON_RECORD_CODEC(quarn_stems::store::StemJob);
