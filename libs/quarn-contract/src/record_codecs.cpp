// The readers and writers of this library's records that several units read or write (its own
// among them), compiled here once: their headers declare them extern, so those units do not
// compile them again. A record that only one unit besides the library's own uses (its tests) is
// left to that unit, where it costs less, unoptimised, than here.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/contract.hpp"
#include "quarn_contract/cost_meter.hpp"
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_actions.hpp"
#include "quarn_contract/engine_doctor.hpp"
#include "quarn_contract/engine_info.hpp"
#include "quarn_contract/generation_cover.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_contract/generation_source.hpp"
#include "quarn_contract/join.hpp"
#include "quarn_contract/key_tempo.hpp"
#include "quarn_contract/library.hpp"
#include "quarn_contract/master.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/model_license.hpp"
#include "quarn_contract/pair.hpp"
#include "quarn_contract/persona.hpp"
#include "quarn_contract/persona_request.hpp"
#include "quarn_contract/plugin_install_queue.hpp"
#include "quarn_contract/processor_evaluation.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_contract/recipe.hpp"
#include "quarn_contract/recommend.hpp"
#include "quarn_contract/sample_pack.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/sections.hpp"
#include "quarn_contract/stem_mix.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_contract/styles.hpp"
#include "quarn_contract/text_assist.hpp"
#include "quarn_contract/training.hpp"

QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::ImportedAdapterFile);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterImportDetails);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::ImportedAdapterRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterCompatibilityProof);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::AgentPolicy);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::AgentConnections);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalConsume);
QUARN_JSON_RECORD_CODEC(quarn_contract::cloud_providers::CloudProvidersSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::InstalledPlugin);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::UpdateSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::SaasRate);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::CostSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::GenerateConfig);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::GenerateRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobError);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobState);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_actions::EngineActionsProbeEvidence);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_doctor::EngineDoctor);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineProfile);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineCapabilities);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineRuntimeInfo);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineInfo);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_cover::GenerationCoverRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_queue::QueueComparison);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_queue::QueueTarget);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_queue::QueueEntry);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_queue::QueueDocument);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_queue::QueueSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationEngineRef);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationPhaseTiming);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationTraceEvent);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationResultRef);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationAnalysisSummary);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationOutput);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::GenerationRecordV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_source::SourceRegion);
QUARN_JSON_RECORD_CODEC(quarn_contract::join::JoinRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::key_tempo::KeyTempoRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::key_tempo::KeyTempoResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryTrackLineage);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryTrack);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryFolder);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryPrompt);
QUARN_JSON_RECORD_CODEC(quarn_contract::master::MasterRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::WavFacts);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::AudibleBounds);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::AudioAnalysis);
QUARN_JSON_RECORD_CODEC(quarn_contract::model_license::ModelLicenseNotice);
QUARN_JSON_RECORD_CODEC(quarn_contract::model_license::ModelLicenseAcknowledgement);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::ClaimRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::RefreshRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona::PersonaLora);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona::PersonaV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona_request::PersonaCreateRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::processor_evaluation::ProcessorEvaluationV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorAcknowledgement);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorBenchmarkProvider);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorBenchmarkRun);
QUARN_JSON_RECORD_CODEC(quarn_contract::recipe::RecipeV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::recommend::SetupChoice);
QUARN_JSON_RECORD_CODEC(quarn_contract::recommend::Recommendation);
QUARN_JSON_RECORD_CODEC(quarn_contract::sample_pack::SamplePackRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::sample_pack::SamplePackResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::sdk_types::BpmAlternativeV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::sdk_types::BpmDetectionValueV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::sdk_types::KeyAlternativeV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::sdk_types::KeyDetectionValueV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::sdk_types::ProcessorErrorV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::sections::SectionSegment);
QUARN_JSON_RECORD_CODEC(quarn_contract::sections::SectionTransition);
QUARN_JSON_RECORD_CODEC(quarn_contract::sections::SectionKey);
QUARN_JSON_RECORD_CODEC(quarn_contract::sections::SectionsView);
QUARN_JSON_RECORD_CODEC(quarn_contract::stem_mix::StemMixChannel);
QUARN_JSON_RECORD_CODEC(quarn_contract::stem_mix::StemMixRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::stem_mix::StemMixResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemJobView);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemPeaks);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemMeasuredBpm);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemMeasuredKey);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemMeasuredFacts);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::TrackStemsView);
QUARN_JSON_RECORD_CODEC(quarn_contract::styles::StylesIndexView);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::LocalModelView);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::AssistOptions);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingAdvancedSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingResolvedProfile);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingStartInput);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingStageRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingArtifact);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingConsentRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingFolderSummary);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingJobView);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingPreflightReport);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingScanResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingPackState);
