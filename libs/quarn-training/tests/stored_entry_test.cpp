#include "quarn_training/store_keys.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

namespace stored_entry_test {

namespace {

using namespace quarn_training::store_keys;
using namespace quarn_contract::training;
using quarn_json::Object;
using quarn_json::Value;

const std::string kToken = "ct_9f8e7d6c5b4a39281706f5e4d3c2b1a0ffeeddccbbaa9988";

std::vector<std::string> keys_of(const Object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o)
        out.emplace_back(kv.key());
    return out;
}

TrainingJobRecord community_job() {
    TrainingJobRecord r;
    auto& v = r.view;
    v.id = "tj-lq1x2y3z-a1b2c3";
    v.name = "warm-tape";
    v.training_id = "tr-0123456789abcdef";
    v.version = 2;
    v.categories = {TrainingCategory::Texture};
    v.visibility = TrainingVisibility::Community;
    v.folder = {9, 1800.0};
    v.consent = {1700000000000, 1700000000000};
    v.stages = {{TrainingStageName::Scan, TrainingStageStatus::Queued, 0.0, {}, {}, {}, {}},
                {TrainingStageName::Upload, TrainingStageStatus::Queued, 0.0, {}, {}, {}, {}}};
    v.status = TrainingJobStatus::Running;
    v.created_at = 1700000000000;
    v.updated_at = 1700000000000;
    r.folder_path = "/home/u/Music/warm";
    r.scratch_dir = "/home/u/.local/share/quarn/training/tj-lq1x2y3z-a1b2c3";
    return r;
}

Object first_entry(const TrainingJobRecord& r) {
    Object entry;
    overlay(entry, r);
    return entry;
}

TEST(StoredTrainingEntry, NewEntryKeyOrder) {
    TrainingJobRecord r = community_job();
    EXPECT_EQ(
        keys_of(first_entry(r)),
        (std::vector<std::string>{"id", "name", "trainingId", "version", "claimToken", "categories",
                                  "visibility", "folder", "consent", "stages", "artifacts",
                                  "status", "createdAt", "updatedAt", "folderPath", "scratchDir"}));
    r.view.advanced = TrainingAdvancedSettings{};
    r.view.profiles = TrainingProfiles{{TrainingCategory::Texture, {"t", 8.0, "o", "p"}}};
    r.view.error = "Upload failed: timeout";
    r.view.server_status = "pending";
    r.vram_total_mb = RecordedVram::reported(24564.0);
    r.uploaded_parts = Object{{"part-1", true}};
    EXPECT_EQ(
        keys_of(first_entry(r)),
        (std::vector<std::string>{
            "id",         "name",      "trainingId",    "version",     "claimToken", "categories",
            "visibility", "folder",    "consent",       "stages",      "artifacts",  "status",
            "advanced",   "createdAt", "updatedAt",     "folderPath",  "scratchDir", "vramTotalMb",
            "profiles",   "error",     "uploadedParts", "serverStatus"}));
    // the same job's view has "serverStatus" before "error"
    const auto view = quarn_json::to_value(r.view);
    const auto view_keys = keys_of(view.get_object());
    EXPECT_EQ(std::find(view_keys.begin(), view_keys.end(), "serverStatus") + 1,
              std::find(view_keys.begin(), view_keys.end(), "error"));
}

TEST(StoredTrainingEntry, TheViewIsTheEntrysViewKeysOnly) {
    TrainingJobRecord r = community_job();
    r.vram_total_mb = RecordedVram::reported(std::nullopt);
    r.uploaded_parts = Object{{"done", quarn_json::Array{1, 2}}};
    Object entry = first_entry(r);
    entry["laterKey"] = "kept by the store";
    // as an older file holds it: the token is read, and the view never carries it
    entry["claimToken"] = kToken;
    r.claim_token.found = ClaimToken(kToken);
    const Value entry_value(entry);
    ASSERT_TRUE(entry_passes_check(entry_value));

    auto record = quarn_json::from_value<TrainingJobRecord>(entry_value);
    ASSERT_OK(record);
    EXPECT_EQ(*record, r);

    auto view = quarn_json::from_value<TrainingJobView>(entry_value);
    ASSERT_OK(view);
    EXPECT_EQ(*view, r.view);
    const std::string sent = quarn_json::to_string(quarn_json::to_value(*view));
    for (const char* hidden :
         {"claimToken", "folderPath", "scratchDir", "vramTotalMb", "uploadedParts", "laterKey"})
        EXPECT_EQ(sent.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(sent.find(kToken), std::string::npos);
}

TEST(StoredTrainingEntry, NoClaimTokenReachesTheEntry) {
    // A token the record holds (read from an older file) and one the entry held as read: the
    // written entry keeps the key, as "", and neither token anywhere.
    TrainingJobRecord r = community_job();
    r.claim_token.found = ClaimToken(kToken);
    Object entry = first_entry(r);
    EXPECT_EQ(entry.at("claimToken"), "");
    Object held = entry;
    held["claimToken"] = kToken;
    auto read = quarn_json::from_value<TrainingJobRecord>(Value(held));
    ASSERT_OK(read);
    EXPECT_TRUE(read->claim_token.found.matches(kToken));
    read->keys = held;
    for (const Object& written : {*read->written(), [&] {
                                      Object o = held;
                                      overlay(o, *read);
                                      return o;
                                  }()}) {
        EXPECT_EQ(written.at("claimToken"), "");
        EXPECT_EQ(quarn_json::to_string(Value(written)).find(kToken), std::string::npos);
        EXPECT_TRUE(entry_passes_check(Value(written)));
    }
    ASSERT_OK(read->sync_keys());
    EXPECT_EQ(read->keys.at("claimToken"), "");
}

TEST(StoredTrainingEntry, StoreKeysAreRequiredOrTyped) {
    const Object base = first_entry(community_job());
    for (const char* key : {"claimToken", "folderPath", "scratchDir", "id", "createdAt"}) {
        Object e = base;
        e.erase(key);
        auto r = quarn_json::from_value<TrainingJobRecord>(Value(e));
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
    }
    struct Case {
        const char* key;
        Value value;
        const char* message;
    } cases[] = {
        {"uploadedParts", Value(1), "invalid type: integer `1`, expected a map"},
        {"uploadedParts", Value(quarn_json::Array{}), "invalid type: sequence, expected a map"},
        {"vramTotalMb", Value("8 GB"), "invalid type: string \"8 GB\", expected f64"},
        {"claimToken", Value(12), "invalid type: integer `12`, expected a string"},
    };
    for (const auto& c : cases) {
        Object e = base;
        e[c.key] = c.value;
        auto r = quarn_json::from_value<TrainingJobRecord>(Value(e));
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().message, c.message);
    }
    Object nulls = base;
    nulls["uploadedParts"] = nullptr;
    auto r = quarn_json::from_value<TrainingJobRecord>(Value(nulls));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->uploaded_parts);
}

TEST(StoredTrainingEntry, VramKeepsItsThreeStates) {
    struct Case {
        const char* member; // nullptr: left out
        RecordedVram::State state;
        const char* written;
    } cases[] = {
        {nullptr, RecordedVram::State::NotRecorded, nullptr},
        {"null", RecordedVram::State::None, "null"},
        {"8192.0", RecordedVram::State::Reading, "8192"},
        {"7.5", RecordedVram::State::Reading, "7.5"},
    };
    for (const auto& c : cases) {
        Object e = first_entry(community_job());
        if (c.member) e["vramTotalMb"] = *quarn_json::parse(c.member);
        auto r = quarn_json::from_value<TrainingJobRecord>(Value(e));
        ASSERT_TRUE(r) << (c.member ? c.member : "absent");
        EXPECT_EQ(r->vram_total_mb.state, c.state);
        Object rewritten = e;
        overlay(rewritten, *r);
        if (c.written) {
            ASSERT_TRUE(rewritten.contains("vramTotalMb"));
            EXPECT_EQ(quarn_json::to_string(rewritten.at("vramTotalMb"),
                                            {0, quarn_json::NumberStyle::Js}),
                      c.written);
        } else {
            EXPECT_FALSE(rewritten.contains("vramTotalMb"));
        }
    }
    EXPECT_EQ(RecordedVram::reported(std::numeric_limits<double>::quiet_NaN()).state,
              RecordedVram::State::None);
    EXPECT_EQ(RecordedVram::reported(std::numeric_limits<double>::infinity()).state,
              RecordedVram::State::None);
}

TEST(StoredTrainingEntry, RewritingKeepsTheEntrysOrderAndUnknownKeys) {
    // an entry as an older or newer program wrote it: its own order and a key unknown here
    const Value stored = *quarn_json::parse(
        R"({"id":"tj-1","claimToken":")" + kToken +
        R"(","name":"warm","trainingId":"tr-1","version":1,"categories":["groove"],)"
        R"("visibility":"community","folder":{"trackCount":3,"totalDurationSec":90},)"
        R"("consent":{"publicUploadAcknowledgedAt":1,"rightsAttestedAt":1},"stages":[],)"
        R"("artifacts":[],"status":"failed","error":"boom","futureFlag":{"x":1},"createdAt":1,)"
        R"("updatedAt":2,"folderPath":"/f","scratchDir":"/s"})");
    ASSERT_TRUE(entry_passes_check(stored));
    quarn_storage::ordered::Ordered<TrainingJobRecord> job;
    auto loaded = quarn_storage::ordered::Ordered<TrainingJobRecord>::load(stored.get_object());
    ASSERT_OK(loaded);
    job = std::move(*loaded);

    job.value.view.status = TrainingJobStatus::Uploading;
    job.value.view.error.reset();
    job.value.view.server_status = "pending";
    job.value.view.updated_at = 3;
    Object entry = stored.get_object();
    overlay(entry, job.value);
    EXPECT_EQ(keys_of(entry),
              (std::vector<std::string>{"id", "claimToken", "name", "trainingId", "version",
                                        "categories", "visibility", "folder", "consent", "stages",
                                        "artifacts", "status", "futureFlag", "createdAt",
                                        "updatedAt", "folderPath", "scratchDir", "serverStatus"}));
    EXPECT_EQ(entry.at("status"), "uploading");
    EXPECT_EQ(entry.at("futureFlag"), stored.at("futureFlag"));
    // the token the entry held is read, but the rewrite holds none
    EXPECT_TRUE(job.value.claim_token.found.matches(kToken));
    EXPECT_EQ(entry.at("claimToken"), "");
    // the same through Ordered, the store's handle on an entry
    auto merged = job.to_map();
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, entry);
    EXPECT_TRUE(entry_passes_check(Value(entry)));
}

TEST(StoredTrainingEntry, AJobBuiltWithNonFiniteNumbersStillReadsBack) {
    TrainingJobRecord r = community_job();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    r.view.folder.total_duration_sec =
        quarn_json::Finite::or_zero(std::numeric_limits<double>::infinity());
    r.view.stages[0].percent = quarn_json::Finite::or_zero(nan);
    r.view.profiles = TrainingProfiles{
        {TrainingCategory::Groove, {"t", quarn_json::Finite::or_zero(nan), "o", "p"}}};
    r.vram_total_mb = RecordedVram::reported(nan);
    const Value entry(first_entry(r));
    EXPECT_TRUE(entry_passes_check(entry));
    auto back = quarn_json::from_value<TrainingJobRecord>(entry);
    ASSERT_OK(back);
    EXPECT_EQ(back->view.folder.total_duration_sec.value(), 0.0);
    EXPECT_EQ(back->view.stages[0].percent.value(), 0.0);
    EXPECT_EQ(back->vram_total_mb.state, RecordedVram::State::None);
    // the text form, as the store writes it, reads back too
    auto from_text =
        quarn_json::from_text<TrainingJobRecord>(quarn_storage::ordered::stringify(entry, 2));
    ASSERT_OK(from_text);
    EXPECT_EQ(*from_text, *back);
}

TEST(StoredTrainingEntry, ExtremeIntegersSurviveAnExactWriter) {
    TrainingJobRecord r = community_job();
    r.view.created_at = std::numeric_limits<std::int64_t>::min();
    r.view.folder.track_count = std::numeric_limits<std::uint64_t>::max();
    r.view.artifacts = {{TrainingCategory::Texture, "t", 9007199254740993, "s"}};
    const Value entry(first_entry(r));
    ASSERT_TRUE(entry_passes_check(entry));
    auto back = quarn_json::from_text<TrainingJobRecord>(
        quarn_json::to_string(entry, quarn_json::WriteOptions{2}));
    ASSERT_OK(back);
    EXPECT_EQ(*back, r);
}

TEST(StoredTrainingEntry, ShapeCheck) {
    using Edit = std::function<void(Object&)>;
    auto consent = [](Object& e) -> Object& { return e["consent"].get_object(); };
    struct Case {
        const char* what;
        Edit edit;
        bool passes;
    } cases[] = {
        {"as written", [](Object&) {}, true},
        {"version 2.5", [](Object& e) { e["version"] = 2.5; }, false},
        {"version 2.0", [](Object& e) { e["version"] = 2.0; }, true},
        {"version -1 (the reader refuses it)", [](Object& e) { e["version"] = -1; }, true},
        {"version 2^53", [](Object& e) { e["version"] = std::uint64_t{9007199254740992}; }, false},
        {"status not a tag", [](Object& e) { e["status"] = "paused"; }, false},
        {"consent not an object", [](Object& e) { e["consent"] = 1; }, false},
        {"claim token missing", [](Object& e) { e.erase("claimToken"); }, false},
        {"scratch dir number", [](Object& e) { e["scratchDir"] = 1; }, false},
        {"unknown category", [](Object& e) { e["categories"] = quarn_json::Array{"melody"}; },
         false},
        {"stage name any text (the reader decides)",
         [](Object& e) { e["stages"].get_array()[0].get_object()["name"] = "bogus"; }, true},
        {"stage name number",
         [](Object& e) { e["stages"].get_array()[0].get_object()["name"] = 3; }, false},
        {"stage status not a tag",
         [](Object& e) { e["stages"].get_array()[0].get_object()["status"] = "running"; }, false},
        {"stage percent null",
         [](Object& e) { e["stages"].get_array()[0].get_object()["percent"] = nullptr; }, false},
        {"stage not an object", [](Object& e) { e["stages"].get_array()[0] = 1; }, false},
        {"artifacts object", [](Object& e) { e["artifacts"] = Object{}; }, false},
        {"community without upload time",
         [&](Object& e) { consent(e)["publicUploadAcknowledgedAt"] = nullptr; }, false},
        {"no visibility, upload time", [](Object& e) { e.erase("visibility"); }, true},
        {"no visibility, null upload time",
         [&](Object& e) {
             e.erase("visibility");
             consent(e)["publicUploadAcknowledgedAt"] = nullptr;
         },
         false},
        {"private, null upload time",
         [&](Object& e) {
             e["visibility"] = "private";
             consent(e)["publicUploadAcknowledgedAt"] = nullptr;
         },
         true},
        {"private, upload time", [](Object& e) { e["visibility"] = "private"; }, true},
        {"private, upload time missing",
         [&](Object& e) {
             e["visibility"] = "private";
             consent(e).erase("publicUploadAcknowledgedAt");
         },
         false},
        {"visibility null", [](Object& e) { e["visibility"] = nullptr; }, false},
        {"visibility other", [](Object& e) { e["visibility"] = "public"; }, false},
        {"rights time missing", [&](Object& e) { consent(e).erase("rightsAttestedAt"); }, false},
        {"created time text", [](Object& e) { e["createdAt"] = "1"; }, false},
        {"updated time float", [](Object& e) { e["updatedAt"] = 1.5; }, true},
    };
    for (const auto& c : cases) {
        Object e = first_entry(community_job());
        c.edit(e);
        EXPECT_EQ(entry_passes_check(Value(e)), c.passes) << c.what;
    }
    EXPECT_FALSE(entry_passes_check(Value(quarn_json::Array{})));
}

TEST(ClaimTokenSecret, ComparedWholeAndNeverPrinted) {
    const ClaimToken t(kToken);
    EXPECT_TRUE(t.matches(kToken));
    EXPECT_FALSE(t.matches(kToken.substr(0, kToken.size() - 1)));
    EXPECT_FALSE(t.matches(kToken + "0"));
    std::string flipped = kToken;
    flipped.back() ^= 1;
    EXPECT_FALSE(t.matches(flipped));
    EXPECT_FALSE(t.matches(""));
    EXPECT_TRUE(ClaimToken().matches(""));
    EXPECT_EQ(t, ClaimToken(kToken));

    std::ostringstream out;
    PrintTo(t, &out);
    EXPECT_EQ(out.str(), "ClaimToken(redacted)");
    // the printer gtest uses in failure messages finds it too
    EXPECT_EQ(testing::PrintToString(t), "ClaimToken(redacted)");
}

} // namespace

} // namespace stored_entry_test
