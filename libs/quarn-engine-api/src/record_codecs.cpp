// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_engine_api/v2.hpp"
#include "quarn_engine_api/v2_jobs.hpp"

QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineOperationInputV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineOperationOutputV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EnginePromptClaimV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineLyricsClaimV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineDurationClaimV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineAdapterClaimV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineOperationV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineModelV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineProfileV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2::EngineDescriptorV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineTimeRangeV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineRecipeInputV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineRecipeCommonV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineRecipeAdapterV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineRecipeV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineJobErrorV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineJobStateV2);
QUARN_JSON_RECORD_CODEC(quarn_engine_api::v2_jobs::EngineJobOutputV2);
