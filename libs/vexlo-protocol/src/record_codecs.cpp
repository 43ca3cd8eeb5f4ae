// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "vexlo_protocol/manifest.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_protocol/run.hpp"

QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloIcon);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloLaunch);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloIpc);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VerbOffer);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VerbAccept);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloVerbs);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloSignature);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::VexloPlugin);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::pair::pair_row::PairRow);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::pair::pair_row::PairsDoc);
QUARN_JSON_RECORD_CODEC(vexlo_protocol::manifest::run::VexloRun);
