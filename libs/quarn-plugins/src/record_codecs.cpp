// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_plugins/shelf.hpp"
#include "quarn_plugins/shelf_remove.hpp"
#include "quarn_plugins/stdio/proto.hpp"

QUARN_JSON_RECORD_CODEC(quarn_plugins::shelf::ShelfLicense);
QUARN_JSON_RECORD_CODEC(quarn_plugins::shelf::ShelfEntry);
QUARN_JSON_RECORD_CODEC(quarn_plugins::shelf_remove::ShelfRemoved);
QUARN_JSON_RECORD_CODEC(quarn_plugins::stdio::proto::Hello);
QUARN_JSON_RECORD_CODEC(quarn_plugins::stdio::proto::WireError);
QUARN_JSON_RECORD_CODEC(quarn_plugins::stdio::proto::Response);
QUARN_JSON_RECORD_CODEC(quarn_plugins::stdio::proto::AnalyzeSummary);
QUARN_JSON_RECORD_CODEC(quarn_plugins::stdio::proto::AnalyzeResult);
