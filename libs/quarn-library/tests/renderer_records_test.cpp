// The renderer declares the records it reads from the Core by hand (src/lib/core/types.ts, and
// beside the features that read them). This test keeps renderer/src/lib/core/records.json equal
// to the shapes of the Core's records; the renderer's unit tests hold those declarations against
// that file. Together they catch drift on either side.
#include "quarn_contract/adapters.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/contract.hpp"
#include "quarn_contract/cost_meter.hpp"
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_doctor.hpp"
#include "quarn_contract/engine_info.hpp"
#include "quarn_contract/generation_derive.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_contract/join.hpp"
#include "quarn_contract/key_tempo.hpp"
#include "quarn_contract/library.hpp"
#include "quarn_contract/master.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/model_license.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_contract/recipe.hpp"
#include "quarn_contract/recommend.hpp"
#include "quarn_contract/sections.hpp"
#include "quarn_contract/stem_mix.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_contract/text_assist.hpp"
#include "quarn_contract/training.hpp"
#include "quarn_hardware/perf.hpp"
#include "quarn_json/shape.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/curation.hpp"
#include "quarn_library/curation_api.hpp"
#include "quarn_library/external_analysis_types.hpp"
#include "quarn_library/playlists/m3u.hpp"
#include "quarn_library/playlists/model.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/track_attachments.hpp"
#include "quarn_library/trash.hpp"
#include "quarn_library/workspaces/model.hpp"
#include "quarn_plugins/shelf.hpp"
#include "quarn_sdk/catalog.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_storage/diag.hpp"
#include "quarn_storage/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

// The queue entry's "job" and "error" are read leniently but written by the records' own codecs;
// seen through, the page's inline job type is held against JobState.
template <class T> struct quarn_json::WritesLike<quarn_contract::generation_queue::Tolerant<T>> {
    using type = T;
};
// Seeds are read by the renderer's unsigned rule and written as plain integers.
template <> struct quarn_json::WritesLike<quarn_contract::engine::JsU32> {
    using type = std::uint32_t;
};

// Doubles and milliseconds written by codecs of their own, seen through as the numbers they are;
// the engine doctor's plain double is null when not finite.
template <> struct quarn_json::WritesLike<quarn_library::track_attachments::FloatMillis> {
    using type = quarn_json::Finite;
};
template <> struct quarn_json::WritesLike<quarn_library::external_analysis_types::FloatNumber> {
    using type = double;
};
template <> struct quarn_json::WritesLike<quarn_contract::engine_doctor::PlainDouble> {
    using type = std::optional<double>;
};

namespace renderer_records_test {

namespace {

constexpr std::string_view kRecordsPath = QUARN_RENDERER_RECORDS;

// The records the renderer mirrors (in types.ts, or under a name of its own), and every record
// they contain.
quarn_json::Result<quarn_json::Object> renderer_records() {
    using namespace quarn_contract;
    return quarn_json::record_shapes<
        contract::AppInfo, engine_info::EngineInfo, engine_info::InstalledEngineSummary,
        training::TrainingPackState, media::WavFacts, processors::DetectedTrackFacts,
        library::LibraryTrack, library::LibraryFolder, library::LibraryOrganizerSnapshot,
        generation_queue::QueueEntry, generation_queue::QueueSnapshot, media::PeakEnvelope,
        media::AudioAnalysis, model_license::ModelLicenseAcknowledgement,
        engine_doctor::EngineDoctor, quarn_library::track_attachments::TrackAttachment,
        quarn_library::external_analysis_types::AppliedBpmKey,
        quarn_library::external_analysis_types::ExternalAnalysisRecord,
        generation_derive::DerivePlan, generation_derive::DeriveRefusal, agent::AgentPolicy,
        agent::AgentConnections, contract::UpdateSettings, library::LibraryPrompt,
        quarn_library::curation_api::TagCount, quarn_library::curation::TakeFilter,
        quarn_library::playlists::m3u::PlaylistExport,
        quarn_library::playlists::model::PlaylistRecord, quarn_library::prompts::PromptRecord,
        quarn_library::trash::EmptyTrashConfirm, quarn_library::trash::EmptyTrashOutcome,
        quarn_library::workspaces::model::WorkspaceSpec,
        quarn_library::workspaces::model::WorkspaceRecord, quarn_storage::storage::StorageLocation,
        adapters::AdapterCompatibilityProof, adapters::ImportedAdapterRecord,
        // Plug-ins, the catalog, set-up and the machine.
        quarn_sdk::catalog::Catalog, quarn_sdk::manifest::PluginManifest, contract::InstallProgress,
        contract::InstalledSkin, contract::InstalledPlugin, adapters::AdapterInstallProgress,
        quarn_plugins::shelf::ShelfEntry, recommend::Recommendation, recommend::SetupChoice,
        quarn_hardware::perf::PerfInfo, quarn_storage::diag::SendResult,
        // Stems and processors.
        stems::StemsSnapshot, stems::TrackStemsView, stems::StemSetView, stems::StemFileView,
        stems::StemJobView, stems::StemProviderView, stems::StemMeasuredFacts,
        stem_mix::StemMixResult, processors::ProcessorSettings, processors::ProcessorProviderView,
        processors::ProcessorJobView, processors::ProcessorAcknowledgement,
        // Training.
        training::PreflightRow, training::TrainingAdvancedSettings, training::TrainingJobView,
        training::TrainingProgressEvent, training::TrainingScanResult, training::TrainingStartInput,
        // Song tools, text assist, cloud providers, requests and the track detail.
        cost_meter::CostSettings, cost_meter::CostSettingsView, cost_meter::CostSummary,
        master::MasterRequest, master::MasterResult, master::MasterReport, join::JoinRequest,
        join::JoinResult, key_tempo::KeyTempoRequest, key_tempo::KeyTempoResult,
        text_assist::AssistOptions, text_assist::LocalModelView, cloud_providers::CloudProviderView,
        engine::GenerateRequest, recipe::RecipeV1, sections::SectionsView,
        generation_record::TrackDetail>();
}

std::optional<std::string> read_file(std::string_view path) {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "line N" and the two lines there, for the first line where the texts differ.
std::string first_difference(std::string_view have, std::string_view want) {
    std::istringstream a{std::string(have)};
    std::istringstream b{std::string(want)};
    std::string la;
    std::string lb;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_b = static_cast<bool>(std::getline(b, lb));
        if (!more_a && !more_b) return "no difference";
        if (!more_a) la = "<end of file>";
        if (!more_b) lb = "<end of file>";
        if (la != lb || !more_a || !more_b)
            return "line " + std::to_string(line) + ": the file has\n  " + la +
                   "\nthe Core's records give\n  " + lb;
    }
}

TEST(RendererRecords, TheRendererRecordFileMatchesTheCoreRecords) {
    auto records = renderer_records();
    ASSERT_TRUE(records.has_value()) << records.error().message;
    const std::string want = quarn_json::to_string_pretty(quarn_json::Value(*records)) + "\n";

    if (const char* update = std::getenv("QUARN_UPDATE_RECORDS"); update && *update) {
        std::ofstream out{std::string(kRecordsPath), std::ios::binary | std::ios::trunc};
        out << want;
        out.close();
        ASSERT_TRUE(out.good()) << "could not write " << kRecordsPath;
        return;
    }

    const std::string regenerate =
        "\nIf the Core's records changed on purpose, regenerate the file with\n"
        "  QUARN_UPDATE_RECORDS=1 build/libs/quarn-library/quarn_library_tests "
        "--gtest_filter='RendererRecords.*'\n"
        "then run the renderer's unit tests (npm run test:unit), which hold types.ts against it.";
    const auto have = read_file(kRecordsPath);
    ASSERT_TRUE(have.has_value()) << "cannot read " << kRecordsPath << regenerate;
    if (*have != want) {
        ADD_FAILURE() << kRecordsPath << " differs from the Core's records at "
                      << first_difference(*have, want) << regenerate;
    }
}

// Without the declarations above the queue entry's job would be "unknown", which the renderer's
// check accepts whatever the page declares; make sure they take effect.
TEST(RendererRecords, TheQueueEntrysJobIsDescribedAsItsRecord) {
    auto records = renderer_records();
    ASSERT_TRUE(records.has_value()) << records.error().message;
    const auto& fields = records->at("QueueEntry").at("fields").as_array();
    const auto job = std::ranges::find_if(
        fields, [](const quarn_json::Value& f) { return f.at("key").as_string() == "job"; });
    ASSERT_NE(job, fields.end());
    EXPECT_EQ(job->at("kind").as_string(), "object");
    EXPECT_EQ(job->at("name").as_string(), "JobState");
    EXPECT_TRUE(records->contains("JobState"));
    EXPECT_TRUE(records->contains("JobError"));
}

} // namespace

} // namespace renderer_records_test
