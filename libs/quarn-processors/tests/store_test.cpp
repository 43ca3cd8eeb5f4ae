// The processor store: its document's text (member order, unknown members, versions) and the
// service over a real file (loading, setting a broken file aside, saving, every change).
#include "quarn_processors/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_sidecar_test/support.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <fstream>

namespace store_test {

namespace {

using namespace quarn_processors;
using quarn_contract::processors::ProcessorAcknowledgement;
using quarn_contract::processors::ProcessorBenchmarkRun;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_sidecar::testing::TestRuntime;
using quarn_storage::document::State;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;
using store::ProcessorJob;
using store::ProcessorStore;
namespace fs = std::filesystem;

const std::string kSha(64, 'a');

ProcessorJob job(std::string id, std::string track = "t1") {
    ProcessorJob j;
    j.view.id = std::move(id);
    j.view.track_id = std::move(track);
    j.view.capabilities = {ProcessorAnalysisCapability::BpmDetect};
    j.view.plugin_id = "vx.test.p";
    j.view.plugin_version = "1.0.0";
    j.view.created_at = 10;
    j.view.updated_at = 11;
    j.source_sha256 = kSha;
    j.config_hash = config::processor_config_hash({});
    return j;
}

ProcessorResultRecord result(std::string track, double bpm, std::string config_hash = "h") {
    ProcessorResultRecord r;
    r.track_id = std::move(track);
    r.plugin_id = "vx.test.p";
    r.plugin_version = "1.0.0";
    r.result_schema = 1;
    r.source_sha256 = kSha;
    r.config_hash = std::move(config_hash);
    r.computed_at = 5;
    r.compute_ms = 2.5;
    BpmDetectionValueV1 v;
    v.schema_version = 1;
    v.bpm = *quarn_json::Finite::make(bpm);
    r.result = ProcessorResultValue{v};
    return r;
}

// ---- The document -----------------------------------------------------------------------------

TEST(StoreDocTest, FreshDocumentText) {
    auto d = store_doc::empty();
    EXPECT_EQ(d.write_text().value(), "{\n \"version\": 2,\n \"settings\": {\n  \"defaults\": {},\n"
                                      "  \"providers\": [],\n  \"acknowledgements\": {}\n },\n"
                                      " \"jobs\": [],\n \"results\": [],\n \"benchmarks\": []\n}");
}

TEST(StoreDocTest, VersionOneIsReadAndWrittenAsTwoWithNewMembersAppended) {
    auto d = store_doc::parse(R"({"jobs":[],"version":1,"results":[],"x":true})");
    ASSERT_TRUE(d);
    const auto text = d->write_text().value();
    const auto v = quarn_json::parse(text).value().get_object();
    std::vector<std::string> keys;
    for (const auto& m : v)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"jobs", "version", "results", "x", "settings",
                                              "benchmarks"}));
    EXPECT_EQ(v.at("version").as_uint64(), 2u);
}

TEST(StoreDocTest, UnusableDocuments) {
    const std::string ok_job =
        R"({"id":"j","trackId":"t","capabilities":["bpm-detect"],"pluginId":"p","pluginVersion":"1","status":"queued","attempts":0,"progress":0,"createdAt":1,"updatedAt":1,"sourceSha256":"s","config":{},"configHash":"h"})";
    EXPECT_TRUE(store_doc::parse(R"({"version":2,"jobs":[)" + ok_job + R"(],"results":[]})"));
    const std::vector<std::string> bad{
        "{",
        "[]",
        R"({"version":3,"jobs":[],"results":[]})",
        R"({"version":"2","jobs":[],"results":[]})",
        R"({"version":1.5,"jobs":[],"results":[]})",
        R"({"jobs":[],"results":[]})",
        R"({"version":2,"jobs":[],"results":null})",
        R"({"version":2,"jobs":[]})",
        R"({"version":2,"jobs":{},"results":[]})",
        R"({"version":2,"jobs":[3],"results":[]})",
        R"({"version":2,"jobs":[[]],"results":[]})",
        R"({"version":2,"jobs":[{"id":"j"}],"results":[]})",
        R"({"version":2,"jobs":[],"results":[{"trackId":"t"}]})",
        R"({"version":2,"jobs":[],"results":[],"settings":{"defaults":{"tempo":"p"}}})",
        R"({"version":2,"jobs":[],"results":[],"settings":{"defaults":{"bpm-detect":5}}})",
        R"({"version":2,"jobs":[],"results":[],"settings":{"acknowledgements":{"p":{"version":1}}}})",
        R"({"version":2,"jobs":[],"results":[],"settings":7})",
        R"({"version":2,"jobs":[],"results":[],"benchmarks":[{"id":"b"}]})",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(store_doc::parse(text)) << text;
    for (std::string_view missing :
         {"\"sourceSha256\":\"s\",", "\"config\":{},", ",\"configHash\":\"h\""}) {
        std::string j = ok_job;
        j.erase(j.find(missing), missing.size());
        EXPECT_FALSE(store_doc::parse(R"({"version":2,"jobs":[)" + j + R"(],"results":[]})"))
            << missing;
    }
    std::string other_config = ok_job;
    other_config.replace(other_config.find("\"config\":{}"), 11, R"("config":{"tempo":{}})");
    EXPECT_FALSE(
        store_doc::parse(R"({"version":2,"jobs":[)" + other_config + R"(],"results":[]})"));
}

TEST(StoreDocTest, UnknownMembersAndOrderSurvive) {
    const std::string text = R"({
 "extra": {"a": 1.0},
 "version": 2,
 "benchmarks": null,
 "settings": {"defaults": {"key-detect": "k", "bpm-detect": "b"}, "note": 1},
 "jobs": [{"id":"j","trackId":"t","capabilities":["bpm-detect"],"pluginId":"p","pluginVersion":"1","status":"error","attempts":1,"progress":0,"error":{"code":"c","message":"m","retryable":true},"createdAt":1,"updatedAt":1,"sourceSha256":"s","config":{"key-detect":{"z":1,"a":2},"bpm-detect":{}},"configHash":"h","mine":[1]}],
 "results": [{"trackId":"t","pluginId":"p","pluginVersion":"1","resultSchema":1,"sourceSha256":"s","configHash":"h","computedAt":3,"computeMs":1.5,"capability":"bpm-detect","value":{"schemaVersion":1,"bpm":120.0,"confidence":null,"alternatives":[]},"kept":"yes"}]
})";
    auto d = store_doc::parse(text);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->benchmarks.empty());
    d->jobs[0].value.view.error.reset();
    d->jobs[0].value.view.benchmark_id = "b1";
    const auto out = d->write_text().value();
    const auto v = quarn_json::parse(out).value().get_object();
    std::vector<std::string> keys;
    for (const auto& m : v)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"extra", "version", "benchmarks", "settings", "jobs",
                                              "results"}));
    EXPECT_TRUE(v.at("benchmarks").as_array().empty());
    EXPECT_EQ(
        quarn_json::to_string(v.at("settings")),
        R"({"defaults":{"key-detect":"k","bpm-detect":"b"},"providers":[],"acknowledgements":{}})");
    const auto& j = v.at("jobs").as_array()[0].as_object();
    EXPECT_FALSE(j.contains("error"));
    std::vector<std::string> job_keys;
    for (const auto& m : j)
        job_keys.emplace_back(m.key());
    EXPECT_EQ(job_keys.back(), "benchmarkId");
    EXPECT_EQ(job_keys[job_keys.size() - 2], "mine");
    EXPECT_NE(out.find(R"("config": {
    "bpm-detect": {},
    "key-detect": {
     "z": 1,
     "a": 2
    }
   })"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"kept\": \"yes\""), std::string::npos);
    EXPECT_NE(out.find("\"a\": 1\n"), std::string::npos) << "1.0 is written 1";
    EXPECT_NE(out.find("\"bpm\": 120,"), std::string::npos);
}

TEST(StoreDocTest, SettingsRecord) {
    auto d = store_doc::parse(
        R"({"version":2,"jobs":[],"results":[],"settings":{"defaults":{"key-detect":"k","bpm-detect":"b"},"acknowledgements":{"z":{"version":"1","upstreamRevision":"r","acknowledgedAt":4},"a":{"version":"2","upstreamRevision":"q","acknowledgedAt":5}}}})");
    ASSERT_TRUE(d);
    const auto s = d->settings();
    EXPECT_EQ(s.defaults.at(ProcessorAnalysisCapability::BpmDetect), "b");
    EXPECT_EQ(s.defaults.at(ProcessorAnalysisCapability::KeyDetect), "k");
    EXPECT_EQ(s.acknowledgements.begin()->first, "a");
    EXPECT_EQ(s.acknowledgements.size(), 2u);
    EXPECT_TRUE(s.providers.empty());
}

// ---- The service ------------------------------------------------------------------------------

class StoreTest : public ::testing::Test {
protected:
    ~StoreTest() override { rt.shutdown(); }

    fs::path file() const { return dir / "profile" / "processor-jobs.json"; }
    ProcessorStore loaded() {
        ProcessorStore s(file());
        rt.sync([&] { return s.load(); });
        return s;
    }
    store::Result<void> save(const ProcessorStore& s, ProcessorJob j) {
        return rt.sync([&] { return s.save_job(std::move(j)); });
    }
    // A change of the store (one of its awaitable calls), awaited.
    template <class F> store::Result<void> change(F call) { return rt.sync(std::move(call)); }
    quarn_json::Object on_disk() {
        return quarn_json::parse(read_file(file())).value().get_object();
    }
    std::vector<fs::path> corrupt_copies() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            if (e.path().filename().string().ends_with(".corrupt")) out.push_back(e.path());
        return out;
    }

    TempDir dir;
    TestRuntime rt;
};

TEST_F(StoreTest, NothingWorksBeforeLoading) {
    ProcessorStore s(file());
    EXPECT_EQ(s.jobs().error().display(), "processor store was not loaded");
    EXPECT_EQ(s.results("t").error().display(), "processor store was not loaded");
    EXPECT_EQ(s.benchmarks().error().display(), "processor store was not loaded");
    EXPECT_EQ(s.settings().error().display(), "processor store was not loaded");
    EXPECT_EQ(save(s, job("j")).error().display(), "processor store was not loaded");
    EXPECT_EQ(rt.sync([&] { return s.acknowledge("p", {}); }).error().display(),
              "processor store was not loaded");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, MissingFileStartsEmptyAndTheFirstSaveCreatesIt) {
    auto s = loaded();
    EXPECT_EQ(s.load_outcome(), State::Missing);
    EXPECT_TRUE(s.jobs().value().empty());
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(save(s, job("j1")));
    EXPECT_EQ(on_disk().at("jobs").as_array().size(), 1u);
    ProcessorStore again(file());
    rt.sync([&] { return again.load(); });
    EXPECT_EQ(again.load_outcome(), State::Read);
    EXPECT_EQ(again.jobs().value(), std::vector<ProcessorJob>{job("j1")});
}

TEST_F(StoreTest, BrokenFilesAreSetAsideUnderUniqueNames) {
    for (std::string_view text :
         {"{ not json", R"({"version":"2","jobs":[],"results":[]})", "\xff\xfe{}"}) {
        write_file(file(), text);
        auto s = loaded();
        EXPECT_EQ(s.load_outcome(), State::SetAside) << text;
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_TRUE(s.jobs().value().empty());
        ASSERT_TRUE(save(s, job("fresh")));
        EXPECT_EQ(on_disk().at("jobs").as_array().size(), 1u);
    }
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 3u);
    std::set<std::string> contents;
    for (const auto& c : copies)
        contents.insert(read_file(c));
    EXPECT_TRUE(contents.contains("{ not json"));
}

TEST_F(StoreTest, NewerVersionIsLeftUntouchedAndChangesAreRefused) {
    const std::string text = R"({"version":3,"jobs":[],"results":[],"future":{}})";
    write_file(file(), text);
    auto s = loaded();
    EXPECT_EQ(s.load_outcome(), State::Newer);
    EXPECT_TRUE(s.jobs().value().empty());
    const auto refused = save(s, job("j"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("newer version"), std::string::npos);
    EXPECT_FALSE(change([&] { return s.set_default("bpm-detect", "p"); }));
    EXPECT_EQ(read_file(file()), text);
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(StoreTest, AFileThatCannotBeReadIsNeverSavedOver) {
    fs::create_directories(file()); // a folder where the document should be
    auto s = loaded();
    EXPECT_EQ(s.load_outcome(), State::Unreadable);
    EXPECT_FALSE(save(s, job("j")));
    EXPECT_TRUE(fs::is_directory(file()));
}

// Larger than any store of ours (a sparse file: nothing of it is read) is refused as an unreadable
// file is: left where it is, and never saved over.
TEST_F(StoreTest, AFileOverTheCapIsNeverSavedOver) {
    fs::create_directories(file().parent_path());
    { std::ofstream(file()).put('{'); }
    fs::resize_file(file(), (std::uintmax_t{512} << 20) + 1);
    auto s = loaded();
    EXPECT_EQ(s.load_outcome(), State::TooLarge);
    EXPECT_FALSE(save(s, job("j")));
    EXPECT_EQ(fs::file_size(file()), (std::uintmax_t{512} << 20) + 1);
    EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(StoreTest, JobsReplaceInPlaceAndBenchmarksFollowTheirJobs) {
    auto s = loaded();
    ProcessorBenchmarkRun run{"b1", "t1", kSha, {}, 100, 100};
    ASSERT_TRUE(change([&] { return s.save_benchmark(run, {}); }));
    ASSERT_TRUE(save(s, job("j1")));
    ASSERT_TRUE(save(s, job("j2")));
    auto changed = job("j1");
    changed.view.status = ProcessorJobStatus::Done;
    changed.view.benchmark_id = "b1";
    changed.view.updated_at = 777;
    ASSERT_TRUE(save(s, changed));
    auto unknown_run = job("j2");
    unknown_run.view.benchmark_id = "nope";
    ASSERT_TRUE(save(s, unknown_run));
    const auto jobs = s.jobs().value();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], changed);
    EXPECT_EQ(s.benchmarks().value()[0].updated_at, 777);
    const auto disk = on_disk();
    EXPECT_EQ(disk.at("jobs").as_array()[0].at("status").as_string(), "done");
    EXPECT_EQ(disk.at("benchmarks").as_array()[0].at("updatedAt").as_uint64(), 777u);
}

TEST_F(StoreTest, DefaultsAcknowledgementsAndBenchmarkRuns) {
    write_file(
        file(),
        R"({"version":2,"jobs":[],"results":[],"benchmarks":[{"id":"b1","trackId":"t","sourceSha256":"s","providers":[],"createdAt":1,"updatedAt":1,"old":true}]})");
    auto s = loaded();
    for (const auto& [capability, id] : std::vector<std::pair<std::string, std::string>>{
             {"bpm-detect", "a"}, {"key-detect", "b"}, {"bpm-detect", ""}, {"bpm-detect", "c"}})
        ASSERT_TRUE(change([&] { return s.set_default(capability, id); }));
    ASSERT_TRUE(change([&] { return s.acknowledge("p", ProcessorAcknowledgement{"1", "r", 9}); }));
    ASSERT_TRUE(change([&] {
        return s.save_benchmark(ProcessorBenchmarkRun{"b1", "t2", "s", {}, 1, 2}, {});
    }));
    const auto disk = on_disk();
    EXPECT_EQ(
        quarn_json::to_string(disk.at("settings")),
        R"({"defaults":{"key-detect":"b","bpm-detect":"c"},"providers":[],"acknowledgements":{"p":{"version":"1","upstreamRevision":"r","acknowledgedAt":9}}})");
    const auto& run = disk.at("benchmarks").as_array()[0].as_object();
    EXPECT_FALSE(run.contains("old"));
    EXPECT_EQ(run.at("trackId").as_string(), "t2");
    EXPECT_EQ(s.settings().value().acknowledgements.at("p").acknowledged_at, 9);
}

TEST_F(StoreTest, RecordedResultsReplaceTheirEqualsOnly) {
    auto s = loaded();
    ASSERT_TRUE(change([&] {
        return s.record_results({result("t1", 100), result("t2", 90), result("t1", 110, "other")});
    }));
    ASSERT_TRUE(change([&] { return s.record_results({result("t1", 120)}); }));
    const auto all = s.all_results().value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].track_id, "t2");
    EXPECT_EQ(all[1].config_hash, "other");
    EXPECT_EQ(std::get<BpmDetectionValueV1>(all[2].result.value).bpm, 120.0);
    const auto t1 = s.results("t1").value();
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_TRUE(s.results("t").value().empty());
    ASSERT_TRUE(change([&] { return s.record_results({result("t3", 1), result("t3", 2)}); }));
    EXPECT_EQ(s.results("t3").value().size(), 1u);
    EXPECT_EQ(on_disk().at("results").as_array().size(), 4u);
}

// A change whose write is refused or fails answers its error and leaves the store as the disk
// has it, for every change the store makes; the file is left as it was.
TEST_F(StoreTest, AChangeThatIsNotWrittenLeavesTheStoreAsItWas) {
    const std::string newer = R"({"version":3,"jobs":[],"results":[],"future":{}})";
    struct Block {
        std::string_view name;
        std::function<void(const fs::path&)> block;
        bool at_load; // found by the load (the store then holds the empty document)
        bool io;      // the failing step's error rather than a refusal
    };
    const auto folder = [](const fs::path& f) {
        fs::remove(f);
        fs::create_directories(f / "inside");
    };
    const std::vector<Block> blocks{
        {"a newer version's document", [&](const fs::path& f) { write_file(f, newer); }, true,
         false},
        {"a folder in the document's place at the load", folder, true, false},
        {"a folder in the document's place", folder, false, true},
        {"a file where the folder should be",
         [](const fs::path& f) {
             fs::remove_all(f.parent_path());
             write_file(f.parent_path(), "a file where the folder should be");
         },
         false, true},
    };
    ProcessorBenchmarkRun run{"b1", "t1", kSha, {}, 100, 100};
    auto done = job("j1");
    done.view.status = ProcessorJobStatus::Done;
    using Change = std::function<boost::asio::awaitable<store::Result<void>>(ProcessorStore&)>;
    const std::vector<std::pair<std::string_view, Change>> changes{
        {"save_job", [&](ProcessorStore& s) { return s.save_job(done); }},
        {"finish_job", [&](ProcessorStore& s) { return s.finish_job(done, {result("t1", 120)}); }},
        {"set_default", [](ProcessorStore& s) { return s.set_default("bpm-detect", "vx.b"); }},
        {"acknowledge",
         [](ProcessorStore& s) {
             return s.acknowledge("vx.b", ProcessorAcknowledgement{"2", "r", 9});
         }},
        {"save_benchmark", [&](ProcessorStore& s) { return s.save_benchmark(run, {job("j2")}); }},
        {"record_results", [](ProcessorStore& s) { return s.record_results({result("t2", 90)}); }},
    };
    for (const auto& block : blocks) {
        for (const auto& [name, call] : changes) {
            SCOPED_TRACE(std::string(block.name) + ", " + std::string(name));
            fs::remove_all(file().parent_path());
            fs::create_directories(file().parent_path());
            if (block.at_load) block.block(file());
            std::optional<ProcessorStore> s;
            s.emplace(file());
            rt.sync([&] { return s->load(); });
            if (!block.at_load) {
                ASSERT_TRUE(save(*s, job("j1")));
                ASSERT_TRUE(change([&] { return s->set_default("bpm-detect", "vx.a"); }));
                ASSERT_TRUE(change([&] { return s->record_results({result("t1", 100)}); }));
                block.block(file());
            }
            const auto jobs = s->jobs().value();
            const auto results = s->all_results().value();
            const auto settings = s->settings().value();
            const auto runs = s->benchmarks().value();

            const auto failed = change([&] { return call(*s); });
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().kind() == errors::ProcessorError::Kind::Io, block.io)
                << failed.error().display();
            EXPECT_EQ(s->jobs().value(), jobs);
            EXPECT_EQ(s->all_results().value(), results);
            EXPECT_EQ(s->settings().value(), settings);
            EXPECT_EQ(s->benchmarks().value(), runs);
            if (block.name == "a newer version's document") {
                EXPECT_EQ(read_file(file()), newer);
            }
        }
    }
}

TEST_F(StoreTest, ConcurrentSavesAllReachTheDisk) {
    auto s = loaded();
    constexpr int kJobs = 24;
    std::vector<std::future<store::Result<void>>> saves;
    for (int i = 0; i < kJobs; ++i)
        saves.push_back(boost::asio::co_spawn(
            rt.executor(), s.save_job(job("j" + std::to_string(i))), boost::asio::use_future));
    for (auto& f : saves)
        EXPECT_TRUE(f.get());
    EXPECT_EQ(on_disk().at("jobs").as_array().size(), std::size_t{kJobs});
}

// A job saved survives a power cut once the save returned: the document was synced, renamed and
// its folder synced, for the first save and for one over an existing document.
TEST_F(StoreTest, EverySaveIsDurableBeforeItReturns) {
    auto s = loaded();
    for (const std::string id : {"j1", "j2"}) {
        quarn_test::SyncLog log({file()});
        ASSERT_TRUE(save(s, job(id)));
        EXPECT_TRUE(quarn_test::replaced_durably(log, file())) << id;
    }
}

// A save that died between staging and rename leaves "processor-jobs.json.tmp"; the next start
// removes it and keeps the document.
TEST_F(StoreTest, TheStartSweepsTheLeftoverTemporary) {
    {
        auto s = loaded();
        ASSERT_TRUE(save(s, job("j1")));
    }
    const fs::path stale = file().string() + ".tmp";
    write_file(stale, "{ half");
    auto s = loaded();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(s.load_outcome(), State::Read);
    EXPECT_EQ(s.jobs().value().size(), 1u);
}

} // namespace

} // namespace store_test
