// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_desktop_lib/drop_import.hpp"
#include "quarn_desktop_lib/updater_feed.hpp"

QUARN_JSON_RECORD_CODEC(quarn_desktop_lib::drop_import::Signal);
QUARN_JSON_RECORD_CODEC(quarn_desktop_lib::updater_feed::Platform);
QUARN_JSON_RECORD_CODEC(quarn_desktop_lib::updater_feed::Manifest);
