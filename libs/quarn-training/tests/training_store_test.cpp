// The jobs document on a real disk: what is read, what is set aside, what is kept untouched, and
// what a save writes.
#include "quarn_training/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/unprivileged.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace training_store_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_training::store;
using namespace quarn_contract::training;
using quarn_json::Object;
using quarn_json::Value;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::write_file;

constexpr std::int64_t kNow = 1700000000000;
const std::string kToken = "ct_5a4b3c2d1e0f99887766554433221100aabbccddeeff1234";

std::vector<std::string> keys_of(const Object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o)
        out.emplace_back(kv.key());
    return out;
}

TrainingJobRecord job(std::string id, TrainingJobStatus status = TrainingJobStatus::Saved) {
    TrainingJobRecord r;
    auto& v = r.view;
    v.id = std::move(id);
    v.name = "warm-tape";
    v.training_id = "local-0123456789abcdef";
    v.version = 1;
    v.categories = {TrainingCategory::Texture, TrainingCategory::Groove};
    v.visibility = TrainingVisibility::Private;
    v.folder = {9, quarn_json::Finite::or_zero(1800.0)};
    v.consent = {std::nullopt, kNow};
    v.stages = {{TrainingStageName::Scan, TrainingStageStatus::Done,
                 quarn_json::Finite::or_zero(100), kNow, std::nullopt, kNow + 1, std::nullopt},
                {TrainingStageName::TrainTexture, TrainingStageStatus::Queued,
                 quarn_json::Finite::or_zero(0), std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt}};
    v.status = status;
    v.created_at = kNow;
    v.updated_at = kNow + 5;
    r.folder_path = "/home/u/Music/warm";
    r.scratch_dir = "/home/u/.local/share/quarn/training/" + v.id;
    return r;
}

struct Store {
    quarn_test::TempDir dir;
    fs::path path = dir / "training" / "jobs.json";
    FileTrainingStore store{path, [] { return kNow; }};

    LoadedTrainingDocument load() { return run_awaitable(store.load()); }
    TrainingResult<void> replace(TrainingDocument doc) {
        return run_awaitable(store.replace(std::move(doc)));
    }
    std::vector<std::string> files() const { return quarn_test::entries(path.parent_path()); }
    Object written_job(std::size_t i) const {
        auto v = quarn_json::parse(read_file(path));
        return v->at("jobs").get_array().at(i).get_object();
    }
};

// A valid document's text with one job, as another program version may have written it.
std::string one_job_text(const std::function<void(Object&)>& edit = {}) {
    TrainingDocument doc;
    doc.jobs.push_back(job("tj-1"));
    auto entry = doc.jobs[0].written();
    if (edit) edit(*entry);
    Object d;
    d["version"] = 1;
    d["jobs"] = quarn_json::Array{Value(*entry)};
    return quarn_json::to_string(Value(d));
}

TEST(TrainingStore, AMissingFileReadsEmptyAndIsNotCreated) {
    Store s;
    const auto loaded = s.load();
    EXPECT_EQ(loaded.document.version, 1);
    EXPECT_TRUE(loaded.document.jobs.empty());
    EXPECT_FALSE(loaded.quarantined);
    EXPECT_FALSE(loaded.read_only);
    EXPECT_FALSE(fs::exists(s.path.parent_path()));
}

TEST(TrainingStore, SavesPrivatelyInTheFixedFormAndReadsBack) {
    Store s;
    TrainingDocument doc;
    doc.jobs.push_back(job("tj-2"));
    doc.jobs.push_back(job("tj-1", TrainingJobStatus::Failed));
    doc.jobs[0].vram_total_mb = quarn_training::store_keys::RecordedVram::reported(std::nullopt);
    doc.jobs[1].view.error = "boom";
    ASSERT_OK(s.replace(doc));
    EXPECT_EQ(quarn_test::file_mode(s.path), 0600u);
    EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"}); // no temporary left

    const std::string text = read_file(s.path);
    EXPECT_TRUE(text.starts_with("{\n \"version\": 1,\n \"jobs\": [\n  {\n   \"id\": \"tj-2\""))
        << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"vramTotalMb\": null"), std::string::npos);
    EXPECT_EQ(keys_of(s.written_job(1)),
              (std::vector<std::string>{"id", "name", "trainingId", "version", "claimToken",
                                        "categories", "visibility", "folder", "consent", "stages",
                                        "artifacts", "status", "createdAt", "updatedAt",
                                        "folderPath", "scratchDir", "error"}));

    auto loaded = s.load();
    EXPECT_FALSE(loaded.quarantined);
    ASSERT_EQ(loaded.document.jobs.size(), 2u);
    EXPECT_EQ(loaded.document.jobs[0], doc.jobs[0]);
    EXPECT_EQ(loaded.document.jobs[1], doc.jobs[1]);
    EXPECT_EQ(keys_of(loaded.document.jobs[1].keys), keys_of(s.written_job(1)));
}

TEST(TrainingStore, AnotherVersionsKeysKeepTheirPlacesAndDroppedOptionsGo) {
    Store s;
    write_file(s.path, one_job_text([](Object& e) {
                   Object reordered;
                   reordered["futureFlag"] = Object{{"x", 1}};
                   for (const auto& kv : e)
                       reordered[kv.key()] = kv.value();
                   reordered["error"] = "old failure";
                   e = reordered;
               }));
    // the document's own foreign key is not kept
    {
        auto v = *quarn_json::parse(read_file(s.path));
        v.get_object()["writer"] = "other";
        write_file(s.path, quarn_json::to_string(v));
    }
    auto loaded = s.load();
    ASSERT_EQ(loaded.document.jobs.size(), 1u);
    auto& j = loaded.document.jobs[0];
    EXPECT_EQ(j.view.error, "old failure");
    j.view.error.reset();
    j.view.server_status = "pending";
    ASSERT_OK(loaded.document.sync_keys());
    ASSERT_OK(s.replace(loaded.document));
    const auto entry = s.written_job(0);
    const auto keys = keys_of(entry);
    EXPECT_EQ(keys.front(), "futureFlag");
    EXPECT_EQ(entry.at("futureFlag"), (Object{{"x", 1}}));
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "error"), 0);
    EXPECT_EQ(keys.back(), "serverStatus");
    const auto doc = quarn_json::parse(read_file(s.path))->get_object();
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"version", "jobs"}));
}

TEST(TrainingStore, UnusableFilesAreSetAsideAndTheStoreStartsEmpty) {
    const std::string valid = one_job_text();
    auto edited = [](std::function<void(Object&)> edit) { return one_job_text(std::move(edit)); };
    auto consent = [](Object& e) -> Object& { return e["consent"].get_object(); };
    struct Case {
        const char* what;
        std::string text;
        bool usable;
    } cases[] = {
        {"valid", valid, true},
        {"version 1.0", R"({"version":1.0,"jobs":[]})", true},
        {"exactly the cap",
         [] {
             std::string t = R"({"version":1,"jobs":[]})";
             t.resize(kSizeCap, ' ');
             return t;
         }(),
         true},
        {"version as text", R"({"version":"1","jobs":[]})", false},
        {"version 0", R"({"version":0,"jobs":[]})", false},
        {"jobs not an array", R"({"version":1,"jobs":{}})", false},
        {"not JSON", "{\"version\":1,", false},
        {"not UTF-8", "{\"version\":1,\"jobs\":[],\"x\":\"\xff\"}", false},
        {"job version 1.5", edited([](Object& e) { e["version"] = 1.5; }), false},
        {"job version 2^53",
         edited([](Object& e) { e["version"] = std::uint64_t{9007199254740992}; }), false},
        {"no acknowledgement key",
         edited([&](Object& e) { consent(e).erase("publicUploadAcknowledgedAt"); }), false},
        {"community with a null acknowledgement",
         edited([](Object& e) { e["visibility"] = "community"; }), false},
        {"no visibility with a null acknowledgement",
         edited([](Object& e) { e.erase("visibility"); }), false},
        {"no visibility with an acknowledgement", edited([&](Object& e) {
             e.erase("visibility");
             consent(e)["publicUploadAcknowledgedAt"] = kNow;
         }),
         true},
        {"empty categories", edited([](Object& e) { e["categories"] = quarn_json::Array{}; }),
         true},
        {"category rhythm",
         edited([](Object& e) { e["categories"] = quarn_json::Array{"rhythm"}; }), false},
        {"unknown stage name",
         edited([](Object& e) { e["stages"].get_array()[0].get_object()["name"] = "mix"; }), false},
    };
    for (const auto& c : cases) {
        Store s;
        write_file(s.path, c.text);
        const auto loaded = s.load();
        EXPECT_FALSE(loaded.read_only) << c.what;
        EXPECT_EQ(loaded.quarantined, !c.usable) << c.what;
        if (c.usable) {
            EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"}) << c.what;
            continue;
        }
        EXPECT_TRUE(loaded.document.jobs.empty()) << c.what;
        const std::string aside = "jobs.json." + std::to_string(kNow) + ".corrupt";
        ASSERT_EQ(s.files(), std::vector<std::string>{aside}) << c.what;
        EXPECT_EQ(read_file(s.path.parent_path() / aside), c.text) << c.what;
        // the service's save that follows writes a fresh document beside the copy
        ASSERT_OK(s.replace(loaded.document));
        EXPECT_EQ(read_file(s.path), "{\n \"version\": 1,\n \"jobs\": []\n}") << c.what;
    }
}

// A file over the cap is not read, and may be a real document: it is left where it is and no save
// replaces it ("training store exceeds the size cap").
TEST(TrainingStore, AFileOverTheCapIsLeftUnreadAndNeverReplaced) {
    Store s;
    std::string text = R"({"version":1,"jobs":[]})";
    text.resize(kSizeCap + 1, ' ');
    write_file(s.path, text);
    const auto loaded = s.load();
    EXPECT_FALSE(loaded.quarantined);
    ASSERT_TRUE(loaded.read_only);
    EXPECT_EQ(*loaded.read_only, kSizeCapText);
    const auto saved = s.replace(loaded.document);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), kSizeCapText);
    EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"});
    EXPECT_EQ(fs::file_size(s.path), kSizeCap + 1);
}

TEST(TrainingStore, AnEarlierSetAsideCopyIsNeverReplaced) {
    Store s;
    write_file(s.path, "first damage");
    EXPECT_TRUE(s.load().quarantined);
    write_file(s.path, "second damage");
    EXPECT_TRUE(s.load().quarantined);
    const auto files = s.files();
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& f : files)
        bodies.push_back(read_file(s.path.parent_path() / f));
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first damage", "second damage"}));
}

TEST(TrainingStore, FilesThatMustNotBeLostAreKeptReadOnly) {
    // A newer version's document, a file this user cannot read, and a damaged file that cannot
    // be moved aside: each stays byte for byte, and no save replaces it.
    struct Case {
        const char* what;
        std::string text;
        fs::perms file_perms;
        bool folder_writable;
        std::string_view reason_starts;
    } cases[] = {
        {"newer version", R"({"version":2,"jobs":[{"id":"later"}]})", fs::perms::owner_all, true,
         kNewerText},
        {"unreadable", one_job_text(), fs::perms::none, true,
         "the training store could not be read: "},
        {"damaged, folder read-only", "damaged", fs::perms::owner_all, false,
         "the training store could not be used or set aside, so it is left unchanged: "},
    };
    for (const auto& c : cases) {
        Store s;
        write_file(s.path, c.text);
        quarn_test::Unprivileged user(s.dir.path());
        ASSERT_EQ(user.error(), "");
        fs::permissions(s.path, c.file_perms);
        if (!c.folder_writable)
            fs::permissions(s.path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        const auto loaded = s.load();
        EXPECT_FALSE(loaded.quarantined) << c.what;
        EXPECT_TRUE(loaded.document.jobs.empty()) << c.what;
        ASSERT_TRUE(loaded.read_only) << c.what;
        EXPECT_TRUE(loaded.read_only->starts_with(c.reason_starts)) << *loaded.read_only;
        fs::permissions(s.path.parent_path(), fs::perms::owner_all);
        TrainingDocument doc;
        doc.jobs.push_back(job("tj-new"));
        const auto saved = s.replace(doc);
        ASSERT_FALSE(saved) << c.what;
        EXPECT_EQ(saved.error().display(), *loaded.read_only);
        user.restore();
        EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"}) << c.what;
        EXPECT_EQ(read_file(s.path), c.text) << c.what;
    }
}

TEST(TrainingStore, RefusedWritesLeaveThePreviousFile) {
    struct Case {
        const char* what;
        std::function<void(TrainingDocument&)> edit;
        std::string_view error;
    } cases[] = {
        {"over the size cap",
         [](TrainingDocument& d) { d.jobs[0].view.name = std::string(kSizeCap, 'a'); },
         kSizeCapText},
        {"an integer beyond 2^53 - 1",
         [](TrainingDocument& d) { d.jobs[0].view.version = 9007199254740992ULL; },
         kBeyondSafeIntegerText},
        {"an extreme time",
         [](TrainingDocument& d) {
             d.jobs[0].view.created_at = std::numeric_limits<std::int64_t>::min();
         },
         kBeyondSafeIntegerText},
    };
    for (const auto& c : cases) {
        Store s;
        TrainingDocument doc;
        doc.jobs.push_back(job("tj-1"));
        ASSERT_OK(s.replace(doc));
        const std::string before = read_file(s.path);
        c.edit(doc);
        const auto saved = s.replace(doc);
        ASSERT_FALSE(saved) << c.what;
        EXPECT_EQ(saved.error().display(), c.error) << c.what;
        EXPECT_EQ(read_file(s.path), before) << c.what;
        EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"}) << c.what;
    }
    // a write the system refuses reports its error and leaves the old file and no temporary
    Store s;
    TrainingDocument doc;
    doc.jobs.push_back(job("tj-1"));
    ASSERT_OK(s.replace(doc));
    const std::string before = read_file(s.path);
    quarn_test::Unprivileged user(s.dir.path());
    ASSERT_EQ(user.error(), "");
    fs::permissions(s.path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    doc.jobs[0].view.name = "changed";
    const auto saved = s.replace(doc);
    fs::permissions(s.path.parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(saved);
    ASSERT_TRUE(saved.error().is<TrainingError::Io>());
    EXPECT_EQ(saved.error().display(),
              std::make_error_code(std::errc::permission_denied).message());
    user.restore();
    EXPECT_EQ(read_file(s.path), before);
    EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"});
}

TEST(TrainingStore, LoadSweepsTemporariesOfEarlierWrites) {
    Store s;
    write_file(s.path, one_job_text());
    write_file(s.store.sibling(".tmp"), "stale");
    write_file(s.store.sibling(".3f2b8c1e-0d4a-4b5c-9e6f-7a8b9c0d1e2f.tmp"), "stale");
    EXPECT_EQ(s.load().document.jobs.size(), 1u);
    EXPECT_EQ(s.files(), std::vector<std::string>{"jobs.json"});
}

TEST(TrainingStore, AClaimTokenInAnOlderFileIsReadButNeverWrittenBack) {
    Store s;
    write_file(s.path, one_job_text([](Object& e) { e["claimToken"] = kToken; }));
    auto loaded = s.load();
    ASSERT_EQ(loaded.document.jobs.size(), 1u);
    EXPECT_TRUE(loaded.document.jobs[0].claim_token.found.matches(kToken));
    ASSERT_OK(loaded.document.sync_keys());
    ASSERT_OK(s.replace(loaded.document));
    const std::string text = read_file(s.path);
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(s.written_job(0).at("claimToken"), "");
    // and the file still reads
    EXPECT_EQ(s.load().document.jobs.size(), 1u);
}

TEST(TrainingStore, StartUpRepairInterruptsRunningJobsOnly) {
    TrainingDocument doc;
    doc.jobs.push_back(job("tj-running", TrainingJobStatus::Running));
    doc.jobs.push_back(job("tj-failed", TrainingJobStatus::Failed));
    auto& stages = doc.jobs[0].view.stages;
    stages[1].status = TrainingStageStatus::Active;
    stages[1].percent = quarn_json::Finite::or_zero(42);
    stages[1].started_at = kNow;
    stages[1].detail = "epoch 3";
    doc.jobs[0].view.error = "earlier";
    doc.jobs[1].view.stages[1].status = TrainingStageStatus::Active;
    const TrainingJobRecord failed_before = doc.jobs[1];

    EXPECT_TRUE(recover_training_jobs(doc));
    const auto& j = doc.jobs[0].view;
    EXPECT_EQ(j.status, TrainingJobStatus::Interrupted);
    EXPECT_EQ(j.error, kInterruptedError);
    EXPECT_EQ(j.stages[0].status, TrainingStageStatus::Done);
    EXPECT_EQ(j.stages[1].status, TrainingStageStatus::Queued);
    EXPECT_EQ(j.stages[1].percent.value(), 0.0);
    EXPECT_EQ(j.stages[1].detail, "Interrupted \u2014 will re-run from this stage.");
    EXPECT_EQ(j.stages[1].started_at, kNow);
    EXPECT_EQ(doc.jobs[1], failed_before);
    EXPECT_FALSE(recover_training_jobs(doc));
}

} // namespace

} // namespace training_store_test
