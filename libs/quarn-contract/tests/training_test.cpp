#include "quarn_contract/training.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace training_test {

namespace {

using namespace quarn_contract::training;
using quarn_json::from_text;
using quarn_json::from_value;
using quarn_json::parse;
using quarn_json::to_text;
using quarn_json::to_value;
using quarn_json::Value;

std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.get_object())
        out.emplace_back(kv.key());
    return out;
}

Value json(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

TrainingJobView private_job() {
    TrainingJobView v;
    v.id = "tj-lq1x2y3z-a1b2c3";
    v.name = "warm-tape";
    v.training_id = "local-0123456789abcdef";
    v.version = 1;
    v.categories = {TrainingCategory::Texture, TrainingCategory::Groove};
    v.visibility = TrainingVisibility::Private;
    v.folder = {12, 1800.25};
    v.consent = {std::nullopt, 1700000000000};
    v.stages = {{TrainingStageName::Scan, TrainingStageStatus::Done, 100.0, 1700000000001,
                 std::nullopt, 1700000000002, std::nullopt},
                {TrainingStageName::Stems, TrainingStageStatus::Active, 37.5, 1700000000003,
                 std::nullopt, std::nullopt, std::nullopt}};
    v.status = TrainingJobStatus::Running;
    v.created_at = 1700000000000;
    v.updated_at = 1700000000003;
    return v;
}

TEST(TrainingJobView, WrittenWithTheAlwaysKeysAndVisibility) {
    const auto v = to_value(private_job());
    EXPECT_EQ(keys_of(v),
              (std::vector<std::string>{"id", "name", "trainingId", "version", "categories",
                                        "visibility", "folder", "consent", "stages", "artifacts",
                                        "status", "createdAt", "updatedAt"}));
    const std::string text = to_text(private_job());
    // the private consent keeps its null key
    EXPECT_NE(
        text.find(
            R"("consent":{"publicUploadAcknowledgedAt":null,"rightsAttestedAt":1700000000000})"),
        std::string::npos);
    EXPECT_NE(text.find(R"("folder":{"trackCount":12,"totalDurationSec":1800.25})"),
              std::string::npos);
    EXPECT_NE(
        text.find(
            R"({"name":"scan","status":"done","percent":100,"startedAt":1700000000001,"finishedAt":1700000000002})"),
        std::string::npos);
    EXPECT_NE(text.find(R"("percent":37.5)"), std::string::npos);
    EXPECT_NE(text.find(R"("categories":["texture","groove"])"), std::string::npos);
}

TEST(TrainingJobView, EveryKeyInOrderAndProfilesTextureFirst) {
    TrainingJobView v = private_job();
    v.visibility = TrainingVisibility::Community;
    v.consent.public_upload_acknowledged_at = 1700000000000;
    v.server_status = "pending";
    v.error = "Upload failed: timeout";
    v.advanced = TrainingAdvancedSettings{};
    v.advanced->rank = 16.0;
    v.profiles.emplace();
    (*v.profiles)[TrainingCategory::Groove] = {"low-vram", 8.0, "adamw", "bf16"};
    (*v.profiles)[TrainingCategory::Texture] = {"standard", 16.0, "adafactor", "fp16"};
    v.artifacts = {{TrainingCategory::Groove, "groove.safetensors", 1234, std::string(64, 'e')}};
    v.status = TrainingJobStatus::AwaitingUpload;
    const auto val = to_value(v);
    EXPECT_EQ(keys_of(val),
              (std::vector<std::string>{"id", "name", "trainingId", "version", "categories",
                                        "visibility", "folder", "consent", "stages", "artifacts",
                                        "status", "serverStatus", "error", "advanced", "profiles",
                                        "createdAt", "updatedAt"}));
    EXPECT_EQ(keys_of(val.at("profiles")), (std::vector<std::string>{"texture", "groove"}));
    EXPECT_EQ(to_text(val.at("profiles").at("groove")),
              R"({"tier":"low-vram","rank":8,"optimizer":"adamw","precision":"bf16"})");
    EXPECT_EQ(val.at("status"), "awaiting-upload");
    EXPECT_EQ(to_text(val.at("artifacts")),
              R"([{"category":"groove","fileName":"groove.safetensors","bytes":1234,"sha256":")" +
                  std::string(64, 'e') + R"("}])");

    auto back = from_value<TrainingJobView>(val);
    ASSERT_OK(back);
    EXPECT_EQ(*back, v);
    auto from_txt = from_text<TrainingJobView>(to_text(v));
    ASSERT_TRUE(from_txt);
    EXPECT_EQ(*from_txt, v);
}

TEST(TrainingJobView, ReaderRequiredKeysAndOptionalNulls) {
    const std::string base = to_text(private_job());
    for (const char* key : {"id", "name", "trainingId", "version", "categories", "folder",
                            "consent", "stages", "artifacts", "status", "createdAt", "updatedAt"}) {
        auto v = json(base);
        v.get_object().erase(key);
        auto r = from_value<TrainingJobView>(v);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().message, std::string("missing field `") + key + "`");
    }
    // optional keys read null as absent; a stored entry without "visibility" still reads
    auto v = json(base);
    v.get_object().erase("visibility");
    for (const char* key : {"serverStatus", "error", "advanced", "profiles"})
        v.get_object()[key] = nullptr;
    v.get_object()["claimToken"] = "ignored by the view";
    auto r = from_value<TrainingJobView>(v);
    ASSERT_OK(r);
    EXPECT_FALSE(r->visibility);
    EXPECT_FALSE(r->profiles);
    EXPECT_FALSE(to_value(*r).get_object().contains("visibility"));
}

TEST(TrainingJobView, ReaderTypeRules) {
    const std::string base = to_text(private_job());
    struct Case {
        const char* pointer; // member to replace, as "key" or "key/index/key"
        const char* json;
        const char* message; // nullptr: accepted
    } cases[] = {
        {"version", "2.5", "invalid type: floating point `2.5`, expected u64"},
        {"version", "-1", "invalid value: integer `-1`, expected u64"},
        {"createdAt", "1.0", "invalid type: floating point `1.0`, expected i64"},
        {"createdAt", "17e11", "invalid type: floating point `1700000000000.0`, expected i64"},
        {"createdAt", "-5", nullptr},
        {"updatedAt", R"("1")", "invalid type: string \"1\", expected i64"},
        {"status", R"("Running")",
         "unknown variant `Running`, expected one of `running`, `interrupted`, `awaiting-upload`, "
         "`uploading`, `live`, `saved`, `failed`, `cancelled`"},
        {"categories", R"(["texture","rhythm"])",
         "unknown variant `rhythm`, expected `texture` or `groove`"},
        {"visibility", R"("public")",
         "unknown variant `public`, expected `private` or `community`"},
        {"folder/trackCount", "3.0", "invalid type: floating point `3.0`, expected u64"},
        {"folder/totalDurationSec", "null", "invalid type: unit value, expected f64"},
        {"folder/totalDurationSec", "1800", nullptr},
        {"stages/0/percent", "null", "invalid type: unit value, expected f64"},
        {"stages/0/percent", "100", nullptr},
        {"stages/0/name", R"("train")",
         "unknown variant `train`, expected one of `scan`, `stems`, `tag`, `dataset`, "
         "`train-texture`, `train-groove`, `export`, `upload`, `pulldown`, `register`"},
        {"stages/0/status", R"("paused")",
         "unknown variant `paused`, expected one of `queued`, `active`, `done`, `failed`, "
         "`skipped`"},
        {"stages/0/startedAt", "null", nullptr},
        {"consent/rightsAttestedAt", "null", "invalid type: unit value, expected i64"},
        {"consent/publicUploadAcknowledgedAt", "12.5",
         "invalid type: floating point `12.5`, expected i64"},
        {"profiles", R"({"texture":{"tier":"t","rank":8,"optimizer":"o"}})",
         "missing field `precision`"},
        {"profiles", R"({"melody":{"tier":"t","rank":8,"optimizer":"o","precision":"p"}})",
         "unknown variant `melody`, expected `texture` or `groove`"},
        {"profiles", R"({"groove":{"tier":"t","rank":null,"optimizer":"o","precision":"p"}})",
         "invalid type: unit value, expected f64"},
        {"artifacts", R"([{"category":"texture","fileName":"f","bytes":1}])",
         "missing field `sha256`"},
    };
    for (const auto& c : cases) {
        auto v = json(base);
        Value* target = &v;
        std::string path = c.pointer;
        std::size_t start = 0;
        while (true) {
            const auto slash = path.find('/', start);
            const std::string part = path.substr(start, slash - start);
            if (slash == std::string::npos) {
                target->get_object()[part] = json(c.json);
                break;
            }
            if (target->is_array())
                target = &target->get_array().at(std::stoul(part));
            else
                target = &target->get_object()[part];
            start = slash + 1;
        }
        auto r = from_value<TrainingJobView>(v);
        if (c.message == nullptr) {
            EXPECT_OK(r) << c.pointer << " " << c.json;
        } else {
            ASSERT_FALSE(r) << c.pointer << " " << c.json;
            EXPECT_EQ(r.error().message, c.message) << c.pointer;
        }
    }
}

TEST(TrainingAdvancedSettings, WrittenWithOnlyTheKeysThatHoldAValue) {
    TrainingAdvancedSettings s;
    s.rank = 16.0;
    s.optimizer = TrainingOptimizer::Adafactor;
    EXPECT_EQ(to_text(s), R"({"rank":16,"optimizer":"adafactor"})");
    EXPECT_EQ(to_text(TrainingAdvancedSettings{}), "{}");

    auto read = from_text<TrainingAdvancedSettings>(
        R"({"rank":16.0,"learningRate":0.0001,"precision":"bf16","seed":7})");
    ASSERT_OK(read);
    EXPECT_EQ(read->rank, 16.0);
    EXPECT_EQ(read->learning_rate, 0.0001);
    EXPECT_EQ(read->precision, TrainingPrecision::Bf16);
    EXPECT_EQ(to_text(*read), R"({"rank":16,"learningRate":0.0001,"precision":"bf16"})");

    auto nothing = from_text<TrainingAdvancedSettings>(R"({"rank":null})");
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, TrainingAdvancedSettings{});
    EXPECT_EQ(to_text(*nothing), "{}");

    auto every = from_text<TrainingAdvancedSettings>(
        R"({"rank":-4,"epochs":1e2,"batchSize":2,"gradientAccumulation":4,"learningRate":2.5e-4,)"
        R"("optimizer":"adamw","precision":"fp32","gradientCheckpointing":true,"offloadEncoder":false})");
    ASSERT_OK(every);
    EXPECT_EQ(
        to_text(*every),
        R"({"rank":-4,"epochs":100,"batchSize":2,"gradientAccumulation":4,"learningRate":0.00025,)"
        R"("optimizer":"adamw","precision":"fp32","gradientCheckpointing":true,"offloadEncoder":false})");

    struct Case {
        const char* text;
        const char* message;
    } bad[] = {
        {R"({"optimizer":"AdamW"})", "unknown variant `AdamW`, expected `adamw` or `adafactor`"},
        {R"({"precision":"int8"})",
         "unknown variant `int8`, expected one of `auto`, `bf16`, `fp16`, `fp32`"},
        {R"({"rank":"16"})", "invalid type: string \"16\", expected f64"},
        {R"({"offloadEncoder":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"rank":1,"rank":2})", "duplicate field `rank`"},
        {R"("fast")", "invalid type: string \"fast\", expected struct TrainingAdvancedSettings"},
    };
    for (const auto& b : bad) {
        auto r = from_text<TrainingAdvancedSettings>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.message);
    }
}

TEST(TrainingResolvedProfile, RankIsANumberAndEveryKeyIsRequired) {
    EXPECT_EQ(to_text(TrainingResolvedProfile{"standard", 8.0, "adamw", "bf16"}),
              R"({"tier":"standard","rank":8,"optimizer":"adamw","precision":"bf16"})");
    // a rank that was not finite is written as a number, so the job document still reads
    EXPECT_EQ(to_text(TrainingResolvedProfile{
                  "t", Finite::or_zero(std::numeric_limits<double>::infinity()), "", ""}),
              R"({"tier":"t","rank":0,"optimizer":"","precision":""})");
    auto missing = from_text<TrainingResolvedProfile>(R"({"tier":"t","rank":8,"optimizer":"o"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `precision`");
    auto not_object = from_text<TrainingResolvedProfile>("7");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message,
              "invalid type: integer `7`, expected struct TrainingResolvedProfile");
}

TEST(TrainingStartInput, Reading) {
    auto full = from_text<TrainingStartInput>(
        R"({"folderToken":"f","name":"warm-tape","trainingId":"local-0123456789abcdef","version":1,)"
        R"("categories":["groove","texture"],"publicUploadAcknowledged":false,"rightsAttested":true,)"
        R"("advanced":{"rank":16},"extra":true})");
    ASSERT_OK(full);
    EXPECT_EQ(full->categories,
              (std::vector<TrainingCategory>{TrainingCategory::Groove, TrainingCategory::Texture}));
    ASSERT_TRUE(full->advanced);
    EXPECT_EQ(full->advanced->rank, 16.0);

    const char* minimal =
        R"({"folderToken":"f","name":"","trainingId":"t","version":0,"categories":[],)"
        R"("publicUploadAcknowledged":true,"rightsAttested":false%s})";
    for (const char* advanced : {"", R"(,"advanced":null)"}) {
        char text[512];
        std::snprintf(text, sizeof text, minimal, advanced);
        auto r = from_text<TrainingStartInput>(text);
        ASSERT_OK(r) << text;
        EXPECT_FALSE(r->advanced);
        EXPECT_TRUE(r->categories.empty());
        EXPECT_TRUE(r->name.empty()); // the name rule is the start channel's
    }

    struct Case {
        const char* text;
        const char* message;
    } bad[] = {
        {R"({"folderToken":"f","name":"n","trainingId":"t","version":2.0,"categories":[],"publicUploadAcknowledged":true,"rightsAttested":true})",
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"folderToken":"f","name":"n","trainingId":"t","version":-1,"categories":[],"publicUploadAcknowledged":true,"rightsAttested":true})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"folderToken":"f","trainingId":"t","version":1,"categories":[],"publicUploadAcknowledged":true})",
         "missing field `name`"},
        {R"({"folderToken":"f","name":"n","trainingId":"t","version":1,"categories":[],"publicUploadAcknowledged":"yes","rightsAttested":true})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"folderToken":"f","name":"n","trainingId":"t","version":1,"categories":["Texture"],"publicUploadAcknowledged":true,"rightsAttested":true})",
         "unknown variant `Texture`, expected `texture` or `groove`"},
        {R"({"folderToken":"f","folderToken":"g"})", "duplicate field `folderToken`"},
        {"[]", "invalid length 0, expected struct TrainingStartInput with 8 elements"},
        {"null", "invalid type: unit value, expected struct TrainingStartInput"},
    };
    for (const auto& b : bad) {
        auto r = from_text<TrainingStartInput>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.message);
    }
}

TEST(TrainingName, Rule) {
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"abc", true},
        {"9lives-", true},
        {"a--", true},
        {"123", true},
        {std::string(40, 'z'), true},
        {"ab", false},
        {std::string(41, 'z'), false},
        {"-abc", false},
        {"abC", false},
        {"ab_c", false},
        {"ab c", false},
        {"caf\xC3\xA9", false},
        {"", false},
        {std::string("ab\0c", 4), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_training_name(c.name), c.valid) << c.name;
    EXPECT_EQ(kTrainingNameRule, "Names use 3-40 characters: lowercase letters, digits, and "
                                 "hyphens, starting with a letter or digit.");
}

TEST(TrainingScanResult, AlwaysSevenKeysWithNullMemory) {
    TrainingScanResult s;
    s.folder_token = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.folder_name = "songs";
    s.track_count = 12;
    s.total_duration_sec = 1800.0;
    s.preflight = TrainingPreflightReport::from_rows(
        {PreflightRow::make(PreflightRowId::Queue, PreflightStatus::Pass, "idle")}, 5);
    EXPECT_EQ(
        to_text(s),
        R"({"folderToken":"0f8fad5b-d9cb-469f-a165-70867728950e","folderName":"songs","trackCount":12,)"
        R"("totalDurationSec":1800,"skipped":[],"preflight":{"rows":[{"id":"queue","label":"Generation queue",)"
        R"("status":"pass","detail":"idle"}],"ok":true,"generatedAt":5},"vramTotalMb":null})");
    s.vram_total_mb = 24564.0;
    EXPECT_NE(to_text(s).find(R"("vramTotalMb":24564})"), std::string::npos);
}

TEST(TrainingScanResult, ReadsTheScanOutputAsTheRendererWould) {
    struct Case {
        const char* output;
        std::uint64_t tracks;
        double seconds;
    } cases[] = {
        {R"({"trackCount":12,"totalDurationSec":1799.5})", 12, 1800},
        {R"({"trackCount":"7","totalDurationSec":"12.4"})", 7, 12},
        {R"({"trackCount":3.9,"totalDurationSec":-2.5})", 3, -2},
        {R"({"trackCount":-4,"totalDurationSec":null})", 0, 0},
        {R"({"trackCount":null,"totalDurationSec":"soon"})", 0, 0},
        {R"({"trackCount":"many","totalDurationSec":[]})", 0, 0},
        {R"({"trackCount":1e30,"totalDurationSec":{}})", std::numeric_limits<std::uint64_t>::max(),
         0},
        {R"({"trackCount":"Infinity","totalDurationSec":"-Infinity"})", 0, 0},
        {R"({})", 0, 0},
        {R"([1,2])", 0, 0},
        {R"("x")", 0, 0},
    };
    for (const auto& c : cases) {
        const auto counts = read_scan_output(json(c.output));
        EXPECT_EQ(counts.track_count, c.tracks) << c.output;
        EXPECT_EQ(counts.total_duration_sec.value(), c.seconds) << c.output;
        EXPECT_TRUE(counts.skipped.empty());
    }

    const auto counts = read_scan_output(json(
        R"({"skipped":[{"name":"a.txt","reason":"not audio"},{"name":null},{"reason":5},"odd",{"name":[1,2],"reason":{}}]})"));
    const std::vector<TrainingSkippedFile> expected{{"a.txt", "not audio"},
                                                    {"unknown", "unsupported"},
                                                    {"unknown", "5"},
                                                    {"unknown", "unsupported"},
                                                    {"1,2", "[object Object]"}};
    EXPECT_EQ(counts.skipped, expected);
    EXPECT_TRUE(read_scan_output(json(R"({"skipped":{"name":"a"}})")).skipped.empty());
}

TEST(TrainingScanResult, FolderNameIsTheLastPathPiece) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"/home/u/Music/songs", "songs"},
                 {"C:\\Users\\u\\Music\\beats", "beats"},
                 {"C:\\mixed/dir\\last", "last"},
                 {"plain", "plain"},
                 {"/trailing/", ""},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(folder_name(c.path), c.name) << c.path;
}

TEST(TrainingPreflightReport, OkUnlessARowFails) {
    auto row = [](PreflightRowId id, PreflightStatus s) { return PreflightRow::make(id, s, "d"); };
    auto report =
        TrainingPreflightReport::from_rows({row(PreflightRowId::Gpu, PreflightStatus::Warn),
                                            row(PreflightRowId::Disk, PreflightStatus::Pass),
                                            row(PreflightRowId::Queue, PreflightStatus::Pass),
                                            row(PreflightRowId::Pack, PreflightStatus::Pass)},
                                           1);
    EXPECT_TRUE(report.ok);
    report.add_row(row(PreflightRowId::Dataset, PreflightStatus::Warn));
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.rows.size(), 5u);
    report.add_row(row(PreflightRowId::Pack, PreflightStatus::Fail));
    EXPECT_FALSE(report.ok);
    EXPECT_FALSE(
        TrainingPreflightReport::from_rows({row(PreflightRowId::Gpu, PreflightStatus::Fail)}, 1)
            .ok);

    struct Label {
        PreflightRowId id;
        const char* tag;
        const char* label;
    } labels[] = {{PreflightRowId::Gpu, "gpu", "GPU memory"},
                  {PreflightRowId::Disk, "disk", "Scratch disk space"},
                  {PreflightRowId::Queue, "queue", "Generation queue"},
                  {PreflightRowId::Pack, "pack", "Training pack"},
                  {PreflightRowId::Dataset, "dataset", "Dataset size"}};
    for (const auto& l : labels) {
        const auto v = to_value(row(l.id, PreflightStatus::Warn));
        EXPECT_EQ(v.at("id"), l.tag);
        EXPECT_EQ(v.at("label"), l.label);
        EXPECT_EQ(v.at("status"), "warn");
    }
}

TEST(TrainingReserveResult, OutcomesHaveTheirKeys) {
    EXPECT_EQ(
        to_text(TrainingReserveResult::reserved(TrainingVisibility::Private,
                                                "local-0123456789abcdef", 1)),
        R"({"available":true,"visibility":"private","trainingId":"local-0123456789abcdef","version":1})");
    EXPECT_EQ(
        to_text(
            TrainingReserveResult::refused(TrainingVisibility::Private, std::string(kNameInUse))),
        R"({"available":false,"visibility":"private","message":"One of your trainings or styles already uses this name."})");
    EXPECT_EQ(
        to_text(TrainingReserveResult::refused(TrainingVisibility::Community,
                                               reservation_failed_message(409))),
        R"x({"available":false,"visibility":"community","message":"reservation failed (HTTP 409)"})x");
}

TEST(TrainingPackState, VersionIsNullWhenNothingIsInstalled) {
    EXPECT_EQ(to_text(TrainingPackState{false, std::nullopt, true}),
              R"({"installed":false,"version":null,"platformSupported":true})");
    EXPECT_EQ(to_text(TrainingPackState{true, "1.2.0", false}),
              R"({"installed":true,"version":"1.2.0","platformSupported":false})");
}

TEST(TrainingProgressEvent, PercentIsClampedAndDetailDefaults) {
    const Value forty_two(42.0);
    const Value text("Separating stems");
    EXPECT_EQ(to_text(TrainingProgressEvent::from_sidecar("tj-1", TrainingStageName::Stems,
                                                          &forty_two, &text)),
              R"({"jobId":"tj-1","stage":"stems","percent":42,"detail":"Separating stems"})");

    struct Case {
        const char* percent; // nullptr: absent
        const char* detail;
        double expected_percent;
        const char* expected_detail;
    } cases[] = {
        {"150", R"("")", 100, "Working\xE2\x80\xA6"}, {"-3", "null", 0, "Working\xE2\x80\xA6"},
        {R"("50")", "7", 0, "Working\xE2\x80\xA6"},   {"null", R"("x")", 0, "x"},
        {nullptr, nullptr, 0, "Working\xE2\x80\xA6"}, {"12.5", R"("y")", 12.5, "y"},
    };
    for (const auto& c : cases) {
        const Value p = c.percent ? json(c.percent) : Value();
        const Value d = c.detail ? json(c.detail) : Value();
        const auto e = TrainingProgressEvent::from_sidecar(
            "j", TrainingStageName::TrainGroove, c.percent ? &p : nullptr, c.detail ? &d : nullptr);
        EXPECT_EQ(e.percent.value(), c.expected_percent) << (c.percent ? c.percent : "absent");
        EXPECT_EQ(e.detail, c.expected_detail);
        EXPECT_EQ(to_value(e).at("stage"), "train-groove");
    }
    // a percent built directly is still written as a number
    TrainingProgressEvent direct;
    direct.percent = Finite::or_zero(std::numeric_limits<double>::quiet_NaN());
    EXPECT_NE(to_text(direct).find(R"("percent":0)"), std::string::npos);
}

} // namespace

} // namespace training_test
