// The stem job store on real files: the document's exact text, loading with its forgiving rules,
// what becomes of unusable and newer files, saving with kept key order, the 200-job cap, settings
// patches and the channel argument readers.
#include "quarn_stems/ipc.hpp"
#include "quarn_stems/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/run.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>

namespace stem_store_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_stems;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::stems::StemJobStatus;
using quarn_storage::document::State;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::write_file;
using store::SettingsPatch;
using store::StemJob;
using store::StemStore;

StemJob make_job(std::string id, std::string track, std::int64_t at = 1000) {
    StemJob j;
    j.id = std::move(id);
    j.track_id = std::move(track);
    j.provider_id = "vx.demucs";
    j.provider_name = "Demucs";
    j.provider_version = "1.2.0";
    j.source_sha256 = std::string(64, 'a');
    j.stage = "queued";
    j.created_at = at;
    j.updated_at = at + 1;
    return j;
}

std::string job_json(std::string_view id, std::string_view track, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","trackId":")" + std::string(track) +
           R"(","providerId":"p","providerName":"P","providerVersion":"1","backend":"auto",)"
           R"("sourceSha256":"h","status":"done","progress":1,"createdAt":5,"updatedAt":6)" +
           std::string(extra) + "}";
}

std::string doc_json(const std::vector<std::string>& jobs, std::string_view settings = "{}") {
    std::string out = R"({"version":1,"settings":)" + std::string(settings) + R"(,"jobs":[)";
    for (std::size_t i = 0; i < jobs.size(); ++i)
        out += (i ? "," : "") + jobs[i];
    return out + "]}";
}

class StemStoreTest : public ::testing::Test {
protected:
    fs::path file() const { return dir / "profile" / "stem-jobs.json"; }
    std::unique_ptr<StemStore> loaded() {
        auto s = std::make_unique<StemStore>(file());
        run_awaitable(s->load());
        return s;
    }
    void save(StemStore& s, StemJob j) {
        auto r = run_awaitable(s.save_job(std::move(j)));
        ASSERT_TRUE(r) << r.error().display();
    }
    std::vector<std::string> ids(StemStore& s) {
        std::vector<std::string> out;
        for (const auto& j : s.jobs())
            out.push_back(j.id);
        return out;
    }
    // Files beside the store whose names begin with "stem-jobs.json." (set-aside copies).
    std::vector<std::string> set_aside() const {
        std::vector<std::string> out;
        for (const auto& name : quarn_test::entries(file().parent_path()))
            if (name.starts_with("stem-jobs.json.") && name.ends_with(".corrupt"))
                out.push_back(name);
        return out;
    }

    TempDir dir;
};

TEST_F(StemStoreTest, NewStoreWritesTheEmptyDocument) {
    auto s = loaded();
    EXPECT_EQ(s->load_outcome(), State::Missing);
    const std::string expected = "{\n  \"version\": 1,\n  \"settings\": {\n    \"backend\": "
                                 "\"auto\"\n  },\n  \"jobs\": []\n}";
    EXPECT_EQ(s->snapshot(), expected);
    ASSERT_TRUE(run_awaitable(s->set_settings(SettingsPatch{}))); // a change of nothing
    EXPECT_EQ(read_file(file()), expected); // the folder was created, no newline at the end
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(StemStoreTest, JobsAreWrittenInTheirKeyOrderWithoutAbsentTexts) {
    auto s = loaded();
    auto j = make_job("j1", "t1");
    j.progress = quarn_json::Finite::make(0.25).value();
    j.notice = "cpu only";
    save(*s, j);
    const std::string expected = R"({
  "version": 1,
  "settings": {
    "backend": "auto"
  },
  "jobs": [
    {
      "id": "j1",
      "trackId": "t1",
      "providerId": "vx.demucs",
      "providerName": "Demucs",
      "providerVersion": "1.2.0",
      "backend": "auto",
      "sourceSha256": ")" + std::string(64, 'a') +
                                 R"(",
      "status": "queued",
      "progress": 0.25,
      "stage": "queued",
      "createdAt": 1000,
      "updatedAt": 1001,
      "notice": "cpu only"
    }
  ]
})";
    EXPECT_EQ(read_file(file()), expected);
    // A second store reads it back as it was saved.
    StemStore again(file());
    run_awaitable(again.load());
    EXPECT_EQ(again.load_outcome(), State::Read);
    ASSERT_EQ(again.jobs().size(), 1u);
    EXPECT_EQ(again.jobs()[0], j);
    EXPECT_EQ(again.snapshot(), expected);
}

TEST_F(StemStoreTest, SavingAgainMovesTheJobLastAndKeepsItsStoredKeys) {
    write_file(file(), doc_json({job_json("a", "t1", R"(,"error":"boom","futureKey":{"x":[1]})"),
                                 job_json("b", "t2")}));
    auto s = loaded();
    ASSERT_EQ(ids(*s), (std::vector<std::string>{"a", "b"}));
    auto a = *s->job("t1");
    EXPECT_EQ(a.error, "boom");
    a.error.reset();
    a.status = StemJobStatus::Queued;
    save(*s, a);
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"b", "a"}));
    auto written = quarn_json::parse(read_file(file())).value();
    const auto& stored = written.at("jobs").as_array().at(1).as_object();
    std::vector<std::string> keys;
    for (const auto& m : stored)
        keys.emplace_back(m.key());
    // "error" is gone, the unknown key kept its place and value, "status" was replaced in place.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "trackId", "providerId", "providerName",
                                        "providerVersion", "backend", "sourceSha256", "status",
                                        "progress", "createdAt", "updatedAt", "futureKey"}));
    EXPECT_EQ(stored.at("status").as_string(), "queued");
    EXPECT_EQ(quarn_json::parse(R"({"x":[1]})").value(), stored.at("futureKey"));
    // Appended keys of the job go to the end.
    a.running_on = "GPU";
    save(*s, a);
    written = quarn_json::parse(read_file(file())).value();
    const auto& again = written.at("jobs").as_array().at(1).as_object();
    EXPECT_EQ(std::prev(again.end())->key(), "runningOn");
}

TEST_F(StemStoreTest, LoadedJobsAreWrittenBackUnchangedButForNumbers) {
    write_file(file(), R"({"version": 1.0, "other": true, "jobs": [)" +
                           job_json("a", "t1", R"(,"zeta":"kept","stage":null)") +
                           R"(], "settings": {"backend":"cpu","defaultProvider":"vx.x"}})");
    auto s = loaded();
    EXPECT_EQ(s->settings().backend, StemBackend::Cpu);
    EXPECT_EQ(s->settings().default_provider, "vx.x");
    ASSERT_TRUE(run_awaitable(s->set_settings(SettingsPatch{})));
    auto v = quarn_json::parse(read_file(file())).value().as_object();
    std::vector<std::string> roots;
    for (const auto& m : v)
        roots.emplace_back(m.key());
    EXPECT_EQ(roots, (std::vector<std::string>{"version", "settings", "jobs"}));
    // The stored settings write "backend" before "defaultProvider".
    EXPECT_NE(read_file(file()).find("\"backend\": \"cpu\",\n    \"defaultProvider\": \"vx.x\""),
              std::string::npos);
    const auto& job = v.at("jobs").as_array().at(0).as_object();
    EXPECT_EQ(job.at("zeta").as_string(), "kept");
    EXPECT_TRUE(job.at("stage").is_null()); // untouched until the job is saved again
    EXPECT_NE(read_file(file()).find("\"progress\": 1,"), std::string::npos);
}

TEST_F(StemStoreTest, JobObjectsThatFailTheirRulesAreSkippedAlone) {
    const std::vector<std::string> jobs{
        job_json("ok1", "t"),
        R"("not an object")",
        job_json("dup", "t", R"(,"id":"again")"), // a key given twice
        job_json("badstatus", "t", "").replace(job_json("badstatus", "t").find("done"), 4, "Done"),
        job_json("float", "t")
            .replace(job_json("float", "t").find("\"createdAt\":5"), 13, "\"createdAt\":5.5"),
        R"({"id":"missing","trackId":"t"})",
        job_json("ok2", "t", R"(,"runningOn":null)"),
    };
    write_file(file(), doc_json(jobs));
    auto s = loaded();
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"ok1", "ok2"}));
    EXPECT_EQ(s->job("t")->id, "ok2");
    EXPECT_FALSE(s->job("T"));
    EXPECT_TRUE(set_aside().empty());
}

TEST_F(StemStoreTest, OnlyTheLast200ElementsAreLooked) {
    std::vector<std::string> jobs;
    for (int i = 0; i < 250; ++i)
        jobs.push_back(i == 100 ? std::string("17") : job_json("j" + std::to_string(i), "t"));
    write_file(file(), doc_json(jobs));
    auto s = loaded();
    const auto loaded_ids = ids(*s);
    ASSERT_EQ(loaded_ids.size(), 199u); // one of the last 200 is not an object
    EXPECT_EQ(loaded_ids.front(), "j50");
    EXPECT_EQ(loaded_ids.back(), "j249");
}

TEST_F(StemStoreTest, SavingThe201stJobDropsTheOldest) {
    auto s = loaded();
    for (int i = 0; i < 201; ++i) {
        auto j = make_job("j" + std::to_string(i), "t" + std::to_string(i));
        ASSERT_TRUE(run_awaitable(s->save_job(j)));
    }
    const auto all = ids(*s);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front(), "j1");
    auto v = quarn_json::parse(read_file(file())).value();
    EXPECT_EQ(v.at("jobs").as_array().size(), 200u);
}

TEST_F(StemStoreTest, ConcurrentSavesKeepEveryJobAndEndWithTheNewestState) {
    auto s = loaded();
    std::vector<bool> saved(20, false);
    {
        boost::asio::io_context ctx;
        for (int i = 0; i < 20; ++i) {
            auto job = make_job("j" + std::to_string(i), "t" + std::to_string(i % 5));
            boost::asio::co_spawn(ctx, s->save_job(std::move(job)),
                                  [&saved, i](std::exception_ptr e, error::StemResult<void> r) {
                                      saved[static_cast<std::size_t>(i)] = !e && r.has_value();
                                  });
        }
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    EXPECT_EQ(std::count(saved.begin(), saved.end(), true), 20);
    EXPECT_EQ(s->jobs().size(), 20u);
    EXPECT_EQ(read_file(file()), s->snapshot());
}

TEST_F(StemStoreTest, TwoStoredObjectsWithOneIdBecomeOneOnSave) {
    write_file(file(), doc_json({job_json("x", "t1", R"(,"first":1)"), job_json("y", "t2"),
                                 job_json("x", "t1", R"(,"second":2)")}));
    auto s = loaded();
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"x", "y", "x"}));
    save(*s, *s->job("t1"));
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"y", "x"}));
    auto v = quarn_json::parse(read_file(file())).value();
    const auto& kept = v.at("jobs").as_array().at(1).as_object();
    EXPECT_TRUE(kept.contains("second"));
    EXPECT_FALSE(kept.contains("first"));
}

TEST_F(StemStoreTest, LoadReadsOnlyOnce) {
    write_file(file(), doc_json({job_json("a", "t1")}));
    StemStore s(file());
    run_awaitable(s.load());
    write_file(file(), doc_json({job_json("b", "t1")}));
    run_awaitable(s.load());
    EXPECT_EQ(ids(s), std::vector<std::string>{"a"});
}

TEST_F(StemStoreTest, UnusableDocumentsAreSetAsideAndReplaced) {
    const std::vector<std::string> texts{
        "{not json",
        R"({"version":"1","jobs":[]})",
        R"({"version":0,"jobs":[]})",
        R"({"jobs":[]})",
        R"({"version":1,"jobs":{}})",
        R"({"version":1})",
        R"([1,2])",
        "{\"version\":1,\"jobs\":[],\"x\":\"\xff\"}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        fs::remove_all(file().parent_path());
        write_file(file(), text);
        auto s = loaded();
        EXPECT_EQ(s->load_outcome(), State::SetAside);
        EXPECT_TRUE(s->jobs().empty());
        ASSERT_EQ(set_aside().size(), 1u);
        EXPECT_EQ(read_file(file().parent_path() / set_aside()[0]), text);
        EXPECT_FALSE(fs::exists(file()));
        save(*s, make_job("n", "t"));
        EXPECT_EQ(quarn_json::parse(read_file(file())).value().at("jobs").as_array().size(), 1u);
    }
}

TEST_F(StemStoreTest, NewerDocumentIsLeftUntouchedAndChangesAreRefused) {
    const std::string text = R"({"version":2,"jobs":[],"settings":{"backend":"gpu"}})";
    write_file(file(), text);
    auto s = loaded();
    EXPECT_EQ(s->load_outcome(), State::Newer);
    auto saved = run_awaitable(s->save_job(make_job("n", "t")));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "stem job store was written by a newer version of Quarn; it "
                                       "is left untouched and changes are not saved");
    auto patched = run_awaitable(s->set_settings(SettingsPatch{"vx.a", StemBackend::Cpu}));
    ASSERT_FALSE(patched);
    EXPECT_EQ(s->settings().backend, StemBackend::Auto); // nothing changed in memory either
    EXPECT_TRUE(s->jobs().empty());
    EXPECT_EQ(read_file(file()), text);
    EXPECT_TRUE(set_aside().empty());
}

TEST_F(StemStoreTest, UnreadableFileIsLeftAloneAndChangesAreRefused) {
    // A folder where the document should be cannot be read (EISDIR), whoever runs the test.
    fs::create_directories(file());
    write_file(file() / "inside", "kept");
    auto s = loaded();
    EXPECT_EQ(s->load_outcome(), State::Unreadable);
    auto saved = run_awaitable(s->save_job(make_job("n", "t")));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              "stem job store could not be read; it is left untouched and changes are not saved");
    EXPECT_EQ(read_file(file() / "inside"), "kept");
    EXPECT_TRUE(set_aside().empty());
}

// Larger than any store of ours (a sparse file: nothing of it is read) is refused as an unreadable
// file is: left where it is, and no change is written over it.
TEST_F(StemStoreTest, AFileOverTheCapIsLeftAloneAndChangesAreRefused) {
    fs::create_directories(file().parent_path());
    { std::ofstream(file()).put('{'); }
    fs::resize_file(file(), (std::uintmax_t{16} << 20) + 1);
    auto s = loaded();
    EXPECT_EQ(s->load_outcome(), State::TooLarge);
    auto saved = run_awaitable(s->save_job(make_job("n", "t")));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(),
              "stem job store could not be read; it is left untouched and changes are not saved");
    EXPECT_EQ(fs::file_size(file()), (std::uintmax_t{16} << 20) + 1);
    EXPECT_TRUE(set_aside().empty());
}

TEST_F(StemStoreTest, FailedWritesAreReportedAndLeaveNoTemporary) {
    auto s = loaded();
    save(*s, make_job("a", "t1"));
    // A folder in the document's place makes the rename fail.
    fs::remove(file());
    fs::create_directories(file() / "blocker");
    // Every change the store makes answers the failing step's error and leaves the store as the
    // disk has it.
    const std::vector<std::function<boost::asio::awaitable<error::StemResult<void>>()>> changes{
        [&] { return s->save_job(make_job("b", "t2")); },
        [&] {
            auto done = make_job("a", "t1");
            done.status = StemJobStatus::Done;
            return s->save_job(std::move(done));
        },
        [&] {
            return s->set_settings(SettingsPatch{"vx.b", StemBackend::Gpu});
        },
        [&] { return s->remove_track("t1"); },
    };
    const auto before = s->snapshot();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto r = run_awaitable(changes[i]());
        ASSERT_FALSE(r) << i;
        EXPECT_TRUE(r.error().is_io()) << i;
        EXPECT_FALSE(r.error().display().empty()) << i;
        EXPECT_FALSE(fs::exists(file().string() + ".tmp")) << i;
        EXPECT_EQ(s->snapshot(), before) << i;
    }
    // The change never reached the disk, so it was never held: the next write leaves it out.
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"a"}));
    fs::remove_all(file());
    save(*s, make_job("c", "t3"));
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(read_file(file()), s->snapshot());
}

TEST_F(StemStoreTest, AFolderThatCannotBeMadeIsReported) {
    auto s = loaded();
    write_file(dir / "profile", "a file where the folder should be");
    auto r = run_awaitable(s->save_job(make_job("a", "t1")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io_error(), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(StemStoreTest, StoredSettingsReadForgivingly) {
    struct Case {
        std::string settings;
        StemBackend backend;
        std::optional<std::string> provider;
    };
    const std::vector<Case> cases{
        {R"({"backend":"GPU"})", StemBackend::Auto, std::nullopt},
        {R"({"backend":"gpu","defaultProvider":""})", StemBackend::Gpu, std::nullopt},
        {R"({"backend":"cpu","defaultProvider":"vx.a"})", StemBackend::Cpu, "vx.a"},
        {R"({"backend":7,"defaultProvider":7})", StemBackend::Auto, std::nullopt},
        {R"("cpu")", StemBackend::Auto, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = quarn_json::parse(c.settings).value();
        const auto s = store::settings_of(&v);
        EXPECT_EQ(s.backend, c.backend) << c.settings;
        EXPECT_EQ(s.default_provider, c.provider) << c.settings;
    }
    EXPECT_EQ(store::settings_of(nullptr), quarn_contract::stems::StemSettings{});
}

TEST_F(StemStoreTest, SettingsPatchesAreAppliedAndWritten) {
    auto s = loaded();
    auto apply = [&](std::string_view text) {
        auto r = run_awaitable(
            s->set_settings(ipc::stem_settings_patch(quarn_json::parse(text).value())));
        ASSERT_TRUE(r) << r.error().display();
    };
    apply(R"({"backend":"gpu","defaultProvider":"vx.a"})");
    EXPECT_EQ(s->settings(), (quarn_contract::stems::StemSettings{"vx.a", StemBackend::Gpu}));
    apply(R"({"backend":"tpu"})");
    EXPECT_EQ(s->settings().backend, StemBackend::Gpu);
    apply(R"([1])");
    EXPECT_EQ(s->settings(), (quarn_contract::stems::StemSettings{"vx.a", StemBackend::Gpu}));
    apply(R"({"defaultProvider":null})");
    EXPECT_FALSE(s->settings().default_provider);
    apply(R"({"defaultProvider":")" + std::string(200, 'p') + R"("})");
    EXPECT_EQ(s->settings().default_provider, std::string(128, 'p'));
    StemStore again(file());
    run_awaitable(again.load());
    EXPECT_EQ(again.settings(), s->settings());
}

TEST(StemIpc, SettingsPatchReading) {
    auto patch = [](std::string_view text) {
        return ipc::stem_settings_patch(quarn_json::parse(text).value());
    };
    EXPECT_EQ(patch("{}"), SettingsPatch{});
    EXPECT_EQ(patch("42"), SettingsPatch{});
    EXPECT_EQ(patch(R"({"backend":"cpu"})"), (SettingsPatch{std::nullopt, StemBackend::Cpu}));
    EXPECT_EQ(patch(R"({"backend":"Auto"})"), SettingsPatch{});
    EXPECT_EQ(patch(R"({"backend":null})"), SettingsPatch{});
    EXPECT_EQ(patch(R"({"defaultProvider":""})"), (SettingsPatch{"", std::nullopt}));
    EXPECT_EQ(patch(R"({"defaultProvider":3})"), (SettingsPatch{"", std::nullopt}));
    EXPECT_EQ(patch(R"({"defaultProvider":{}})"), (SettingsPatch{"", std::nullopt}));
    EXPECT_EQ(patch(R"({"defaultProvider":"x"})"), (SettingsPatch{"x", std::nullopt}));
}

TEST(StemIpc, TextArguments) {
    EXPECT_EQ(ipc::stem_text(quarn_json::Value(42)), "");
    EXPECT_EQ(ipc::stem_text(quarn_json::Value(nullptr)), "");
    EXPECT_EQ(ipc::stem_text(quarn_json::parse("[\"a\"]").value()), "");
    EXPECT_EQ(ipc::stem_text(quarn_json::Value("track-1")), "track-1");
    std::string emoji;
    for (int i = 0; i < 129; ++i)
        emoji += "\xF0\x9F\x8E\xB5"; // U+1F3B5, two UTF-16 units
    const auto cut = ipc::stem_text(quarn_json::Value(emoji));
    EXPECT_EQ(cut, emoji.substr(0, 64 * 4));
}

TEST(StemError, DisplayTexts) {
    using error::StemError;
    using quarn_sidecar::transport::TransportError;
    EXPECT_EQ(StemError::transport(TransportError(TransportError::Aborted{})).display(),
              "This operation was aborted");
    EXPECT_EQ(StemError::transport(TransportError(TransportError::NotRunning{"vx.a"})).display(),
              "no running sidecar for vx.a");
    EXPECT_EQ(StemError::msg("plain").display(), "plain");
    const auto io = StemError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(io.is_io());
    EXPECT_EQ(io.display(), "No such file or directory");
}

// A saved job or setting survives a power cut once the call returned: the document was synced,
// renamed and its folder synced before it.
TEST_F(StemStoreTest, EverySaveIsDurableBeforeItReturns) {
    auto s = loaded();
    {
        quarn_test::SyncLog log({file()});
        save(*s, make_job("j1", "t1"));
        EXPECT_TRUE(quarn_test::replaced_durably(log, file()));
    }
    {
        quarn_test::SyncLog log({file()});
        SettingsPatch patch;
        patch.backend = StemBackend::Cpu;
        ASSERT_TRUE(run_awaitable(s->set_settings(patch)));
        EXPECT_TRUE(quarn_test::replaced_durably(log, file()));
    }
}

// A save that died between staging and rename leaves "stem-jobs.json.tmp"; the next start removes
// it and keeps the document.
TEST_F(StemStoreTest, TheStartSweepsTheLeftoverTemporary) {
    save(*loaded(), make_job("j1", "t1"));
    const fs::path stale = file().string() + ".tmp";
    write_file(stale, "{ half");
    auto s = loaded();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(s->load_outcome(), State::Read);
    EXPECT_EQ(ids(*s), std::vector<std::string>{"j1"});
}

} // namespace

} // namespace stem_store_test
