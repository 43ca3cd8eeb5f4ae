// Stage parameters as the sidecar receives them and stage results as the job records them.
#include "quarn_training/stages.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

namespace training_stages_test {

namespace {

using namespace quarn_training::stages;
using namespace quarn_contract::training;
using quarn_json::Value;
using quarn_training::store_keys::RecordedVram;

TrainingJobRecord record() {
    TrainingJobRecord r;
    r.view.id = "tj-1";
    r.view.name = "caf\xc3\xa9-tape"; // é passes as UTF-8, not escaped
    r.view.training_id = "tr-00112233aabbccdd";
    r.view.categories = {TrainingCategory::Groove, TrainingCategory::Texture};
    r.view.consent = {std::nullopt, 1700000000000};
    r.folder_path = "/music/\"quoted\"";
    r.scratch_dir = "/data/training/tj-1";
    return r;
}

std::string wire(const quarn_json::Object& o) {
    return quarn_json::to_string(Value(o));
}

Value json(std::string_view text) {
    return *quarn_json::parse(text);
}

TEST(TrainingStageParams, EachStageInItsWireOrder) {
    TrainingJobRecord r = record();
    const std::string sha = consent_sha256(r);
    struct Case {
        TrainingStageName stage;
        std::string expected;
    } cases[] = {
        {TrainingStageName::Scan,
         R"({"scratch":"/data/training/tj-1","source":"/music/\"quoted\"","ingest":true})"},
        {TrainingStageName::Stems, R"({"scratch":"/data/training/tj-1"})"},
        {TrainingStageName::Tag, R"({"scratch":"/data/training/tj-1"})"},
        {TrainingStageName::Dataset,
         R"({"scratch":"/data/training/tj-1","categories":["groove","texture"]})"},
        {TrainingStageName::TrainTexture,
         R"({"scratch":"/data/training/tj-1","category":"texture","threads":6,"vramTotalMb":null})"},
        {TrainingStageName::TrainGroove,
         R"({"scratch":"/data/training/tj-1","category":"groove","threads":6,"vramTotalMb":null})"},
        {TrainingStageName::Export, R"({"scratch":"/data/training/tj-1","name":"café-tape",)"
                                    R"("categories":["groove","texture"],"consentSha256":")" +
                                        sha + "\"}"},
        {TrainingStageName::Register, R"({"scratch":"/data/training/tj-1"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wire(stage_params(r, c.stage, 6)), c.expected) << wire_name(c.stage);

    // a recorded reading and advanced settings, only the members the job has
    r.vram_total_mb = RecordedVram::reported(24564.0);
    r.view.advanced = TrainingAdvancedSettings{};
    r.view.advanced->epochs = 12;
    r.view.advanced->rank = 16;
    r.view.advanced->offload_encoder = true;
    EXPECT_EQ(wire(stage_params(r, TrainingStageName::TrainTexture, 2)),
              R"({"scratch":"/data/training/tj-1","category":"texture","threads":2,)"
              R"("vramTotalMb":24564,"settings":{"rank":16,"epochs":12,"offloadEncoder":true}})");
    // a host that reported no memory is null as well
    r.vram_total_mb = RecordedVram::reported(std::nullopt);
    r.view.advanced.reset();
    EXPECT_EQ(
        wire(stage_params(r, TrainingStageName::TrainGroove, 2)),
        R"({"scratch":"/data/training/tj-1","category":"groove","threads":2,"vramTotalMb":null})");

    EXPECT_EQ(wire(probe_scan_params("/music", "/scratch/probe")),
              R"({"scratch":"/scratch/probe","source":"/music","ingest":false,"maxTracks":200})");
}

TEST(TrainingStageParams, ConsentDigestCoversTheCompactConsentText) {
    TrainingJobRecord r = record();
    EXPECT_EQ(consent_sha256(r),
              quarn_storage::hash::sha256_hex(
                  "{\"name\":\"caf\xc3\xa9-tape\",\"trainingId\":\"tr-00112233aabbccdd\","
                  "\"publicUploadAcknowledgedAt\":null,\"rightsAttestedAt\":1700000000000}"));
    r.view.consent.public_upload_acknowledged_at = 1700000000001;
    EXPECT_EQ(consent_sha256(r),
              quarn_storage::hash::sha256_hex(
                  "{\"name\":\"caf\xc3\xa9-tape\",\"trainingId\":\"tr-00112233aabbccdd\","
                  "\"publicUploadAcknowledgedAt\":1700000000001,"
                  "\"rightsAttestedAt\":1700000000000}"));
    EXPECT_EQ(consent_sha256(r).size(), 64u);
}

TEST(TrainingStageResults, ScanCountsAndDuration) {
    struct Case {
        const char* result;
        std::uint64_t tracks;
        double seconds;
    } cases[] = {
        {R"({"trackCount":12,"totalDurationSec":59.5})", 12, 60},
        {R"({"trackCount":12.9,"totalDurationSec":59.49})", 12, 59},
        {R"({"trackCount":-3,"totalDurationSec":10})", 0, 10},
        {R"({"trackCount":1e30})", std::numeric_limits<std::uint64_t>::max(), 0},
        {R"({"trackCount":4,"totalDurationSec":null})", 4, 0},
        {R"({"trackCount":4,"totalDurationSec":"90"})", 4, 0},
        // not a number: the summary stays as it was
        {R"({"trackCount":"12","totalDurationSec":59})", 7, 33},
        {R"({"totalDurationSec":59})", 7, 33},
        {R"([1])", 7, 33},
    };
    for (const auto& c : cases) {
        TrainingJobRecord r = record();
        r.view.folder = {7, quarn_json::Finite::or_zero(33)};
        read_scan_result(r, json(c.result));
        EXPECT_EQ(r.view.folder.track_count, c.tracks) << c.result;
        EXPECT_EQ(r.view.folder.total_duration_sec.value(), c.seconds) << c.result;
    }
}

TEST(TrainingStageResults, ResolvedProfiles) {
    TrainingJobRecord r = record();
    read_profile(r, TrainingStageName::TrainTexture, json(R"({"tier":7,"rank":8})"));
    EXPECT_FALSE(r.view.profiles);
    read_profile(r, TrainingStageName::TrainTexture,
                 json(R"({"tier":"24gb","rank":"16","optimizer":"adamw","precision":null})"));
    read_profile(r, TrainingStageName::TrainGroove,
                 json(R"({"tier":"8gb","rank":null,"optimizer":3,"precision":true})"));
    ASSERT_TRUE(r.view.profiles);
    EXPECT_EQ(r.view.profiles->at(TrainingCategory::Texture),
              (TrainingResolvedProfile{"24gb", quarn_json::Finite::or_zero(16), "adamw", ""}));
    EXPECT_EQ(r.view.profiles->at(TrainingCategory::Groove),
              (TrainingResolvedProfile{"8gb", quarn_json::Finite::or_zero(0), "3", "true"}));
    // a later result of the same category replaces the earlier one; a rank that is no number
    // becomes 0
    read_profile(r, TrainingStageName::TrainTexture, json(R"({"tier":"cpu","rank":"many"})"));
    EXPECT_EQ(r.view.profiles->at(TrainingCategory::Texture),
              (TrainingResolvedProfile{"cpu", quarn_json::Finite::or_zero(0), "", ""}));
}

TEST(TrainingStageResults, ExportedArtifactsAreHashedWhereTheyLie) {
    quarn_test::TempDir dir;
    const quarn_storage::hash::Sha256FileHasher hasher;
    TrainingJobRecord r = record();
    r.scratch_dir = dir.path().string();
    const std::string texture = quarn_test::safetensors_bytes(64, 't');
    quarn_test::write_file(dir / "output" / "adapter_texture.safetensors", texture);
    quarn_test::write_file(dir / "output" / "notes.safetensors", "x");
    auto read = [&](std::string_view result) {
        return quarn_test::run_awaitable(read_artifacts(r, json(result), hasher));
    };

    ASSERT_OK(read(R"({"files":[{"name":"notes.safetensors"},{"name":null},)"
                   R"({"name":"adapter_texture.safetensors"},{},)"
                   R"({"name":"adapter_texture.safetensors"}]})"));
    const TrainingArtifact expected{TrainingCategory::Texture, "adapter_texture.safetensors",
                                    texture.size(), quarn_storage::hash::sha256_hex(texture)};
    EXPECT_EQ(r.view.artifacts, (std::vector<TrainingArtifact>{expected, expected}));

    struct Case {
        const char* result;
        std::string error;
    } failures[] = {
        {R"({"files":[{"name":"notes.safetensors"}]})", std::string(kNoArtifactsText)},
        {R"({"files":{}})", std::string(kNoArtifactsText)},
        {R"(null)", std::string(kNoArtifactsText)},
        {R"({"files":[{"name":"adapter_groove.safetensors"}]})",
         std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const auto& c : failures) {
        auto out = read(c.result);
        ASSERT_FALSE(out) << c.result;
        EXPECT_EQ(out.error().display(), c.error) << c.result;
    }
    EXPECT_EQ(adapter_category("adapter_groove.safetensors"), TrainingCategory::Groove);
    EXPECT_EQ(output_path(r, "x"), dir / "output" / "x");
}

} // namespace

} // namespace training_stages_test
