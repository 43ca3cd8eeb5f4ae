// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_core/pair_lan/setting.hpp"

QUARN_JSON_RECORD_CODEC(quarn_core::pair_lan::setting::LanSetting);
