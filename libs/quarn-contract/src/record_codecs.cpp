// The readers and writers of the records this library declares, compiled here once: their
// headers declare them extern, so the units that read or write a record do not compile them
// again.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_contract/assist_prompts.hpp"
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/contract.hpp"
#include "quarn_contract/cost_meter.hpp"
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_actions.hpp"
#include "quarn_contract/engine_doctor.hpp"
#include "quarn_contract/engine_info.hpp"
#include "quarn_contract/engine_v2/control.hpp"
#include "quarn_contract/envelope.hpp"
#include "quarn_contract/generation_cover.hpp"
#include "quarn_contract/generation_derive.hpp"
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_contract/generation_extend.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_contract/generation_repaint.hpp"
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
#include "quarn_contract/renderer_prefs.hpp"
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
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterImportDisclosure);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::ImportedAdapterRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterOffer);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterInstallProgress);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterProofAdapterRef);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterProofEngineRef);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterProofEngineSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterProofAudio);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterCompatibilityProof);
QUARN_JSON_RECORD_CODEC(quarn_contract::adapters::AdapterProofProgress);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::AgentPolicy);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::AgentConnections);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalConsume);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalTicket);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::ApprovalVerdict);
QUARN_JSON_RECORD_CODEC(quarn_contract::agent::PendingApproval);
QUARN_JSON_RECORD_CODEC(quarn_contract::assist_prompts::ChatMessage);
QUARN_JSON_RECORD_CODEC(quarn_contract::cloud_providers::ModelPriceV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::cloud_providers::ModelSummaryV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::cloud_providers::CloudProviderView);
QUARN_JSON_RECORD_CODEC(quarn_contract::cloud_providers::CloudProvidersSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::AppInfo);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::InstalledPlugin);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::InstalledSkin);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::UpdateSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::contract::InstallProgress);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::SaasRate);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::CostSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::CostSettingsView);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::TakeCost);
QUARN_JSON_RECORD_CODEC(quarn_contract::cost_meter::CostSummary);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::GenerateConfig);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::GenerateRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobError);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine::JobState);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_actions::EngineActionsProbeEvidence);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_doctor::GpuOwnerView);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_doctor::EngineDoctorEngine);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_doctor::EngineDoctorQueue);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_doctor::EngineDoctor);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::ProfileRange);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::DurationRange);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineProfile);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineCapabilities);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineRuntimeInfo);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::EngineInfo);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_info::InstalledEngineSummary);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_v2::control::EngineNumericControlV2);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_v2::control::EngineEnumControlV2);
QUARN_JSON_RECORD_CODEC(quarn_contract::engine_v2::control::EngineBooleanControlV2);
QUARN_JSON_RECORD_CODEC(quarn_contract::envelope::Event);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_cover::GenerationCoverRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_cover::GenerationCoverResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_derive::DeriveRefusal);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_derive::DerivePlan);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_derive::DeriveProgress);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_evidence::GenerationEngineIdentity);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_evidence::EngineGenerationEvidence);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_extend::GenerationExtendResult);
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
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_record::TrackDetail);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_repaint::GenerationRepaintResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::generation_source::SourceRegion);
QUARN_JSON_RECORD_CODEC(quarn_contract::join::JoinRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::join::JoinResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::key_tempo::KeyTempoRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::key_tempo::KeyTempoResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryLineageRegion);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryTrackLineage);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryTrack);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryFolder);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryPrompt);
QUARN_JSON_RECORD_CODEC(quarn_contract::library::LibraryOrganizerSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::master::MasterRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::master::MasterSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::master::MasterReport);
QUARN_JSON_RECORD_CODEC(quarn_contract::master::MasterResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::WavFacts);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::AudibleBounds);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::PeakEnvelope);
QUARN_JSON_RECORD_CODEC(quarn_contract::media::AudioAnalysis);
QUARN_JSON_RECORD_CODEC(quarn_contract::model_license::ModelLicenseNotice);
QUARN_JSON_RECORD_CODEC(quarn_contract::model_license::ModelLicenseAcknowledgement);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::ClaimRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::RefreshRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::ClaimAccepted);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::ClaimApproved);
QUARN_JSON_RECORD_CODEC(quarn_contract::pair::TokenPair);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona::PersonaLora);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona::PersonaV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::persona_request::PersonaCreateRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::plugin_install_queue::PluginInstallQueueEntry);
QUARN_JSON_RECORD_CODEC(quarn_contract::plugin_install_queue::PluginInstallHistoryEntry);
QUARN_JSON_RECORD_CODEC(quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::processor_evaluation::ProcessorEvaluationV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorJobView);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorAcknowledgement);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorProviderView);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::DetectedTrackFacts);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorBenchmarkProvider);
QUARN_JSON_RECORD_CODEC(quarn_contract::processors::ProcessorBenchmarkRun);
QUARN_JSON_RECORD_CODEC(quarn_contract::recipe::RecipeV1);
QUARN_JSON_RECORD_CODEC(quarn_contract::recommend::SetupChoice);
QUARN_JSON_RECORD_CODEC(quarn_contract::recommend::Recommendation);
QUARN_JSON_RECORD_CODEC(quarn_contract::renderer_prefs::RendererPrefsDocument);
QUARN_JSON_RECORD_CODEC(quarn_contract::sample_pack::SamplePackRequest);
QUARN_JSON_RECORD_CODEC(quarn_contract::sample_pack::SamplePackFailure);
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
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemFileView);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemSetView);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemProviderLicense);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemProviderView);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::StemsSnapshot);
QUARN_JSON_RECORD_CODEC(quarn_contract::stems::TrackStemsView);
QUARN_JSON_RECORD_CODEC(quarn_contract::styles::StyleIndexEntryView);
QUARN_JSON_RECORD_CODEC(quarn_contract::styles::StylesIndexView);
QUARN_JSON_RECORD_CODEC(quarn_contract::styles::StylesDownloadProgress);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::LocalModelView);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::AssistModelOption);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::AssistProviderOption);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::AssistOptions);
QUARN_JSON_RECORD_CODEC(quarn_contract::text_assist::AssistDone);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingAdvancedSettings);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingResolvedProfile);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingStartInput);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingStageRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingArtifact);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingConsentRecord);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingFolderSummary);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingJobView);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingSkippedFile);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::PreflightRow);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingPreflightReport);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingScanResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingReserveResult);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingPackState);
QUARN_JSON_RECORD_CODEC(quarn_contract::training::TrainingProgressEvent);
