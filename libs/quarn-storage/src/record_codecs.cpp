// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_storage/diag.hpp"
#include "quarn_storage/diag/bundle.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/storage/settings.hpp"

QUARN_JSON_RECORD_CODEC(quarn_storage::diag::SendResult);
QUARN_JSON_RECORD_CODEC(quarn_storage::diag::bundle::DiagBundle);
QUARN_JSON_RECORD_CODEC(quarn_storage::storage::StorageLocation);
QUARN_JSON_RECORD_CODEC(quarn_storage::storage::SettingsRecovery);
