// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_adapters/offers.hpp"
#include "quarn_adapters/types.hpp"

QUARN_JSON_RECORD_CODEC(quarn_adapters::offers::DownloadableAdapterFile);
QUARN_JSON_RECORD_CODEC(quarn_adapters::offers::OfferDownload);
QUARN_JSON_RECORD_CODEC(quarn_adapters::offers::DownloadableOffer);
QUARN_JSON_RECORD_CODEC(quarn_adapters::types::AdapterLibraryDocument);
