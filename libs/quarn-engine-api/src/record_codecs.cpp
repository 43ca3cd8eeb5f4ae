// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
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
