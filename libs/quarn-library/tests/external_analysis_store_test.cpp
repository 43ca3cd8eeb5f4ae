// The store of handed-back analyses over real folders, and the library operations around it.
#include "quarn_library/external_analysis.hpp"
#include "quarn_library/external_analysis_library.hpp"
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/expected.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

namespace external_analysis_store_test {

namespace {

namespace fs = std::filesystem;
using namespace quarn_library;
using namespace quarn_library::testing;
using external_analysis::ExternalAnalysisStore;
using external_analysis_types::AnalysisResult;
using external_analysis_types::ExternalAnalysisRecord;
using Kind = external_analysis_types::ExternalAnalysisError::Kind;

const std::string kA = "01hzx3k4m5n6p7q8r9s0t1v2wa";
const std::string kB = "01hzx3k4m5n6p7q8r9s0t1v2wb";
const std::string kUnknown = "01hzx3k4m5n6p7q8r9s0t1v2wz";

AnalysisResult result_for(const std::string& track, const std::string& handoff,
                          const std::string& summary = R"({"bpm":128,"key":"G minor"})",
                          const std::string& data = R"({"bands": [1, 2.50]})",
                          const std::string& report = R"({"markdown":"# Report"})") {
    std::string text = R"({"v":1,"handoffId":")" + handoff +
                       R"(","sentAt":"2026-05-01","ref":"quarn:track:)" + track +
                       R"(","tool":{"id":"com.vexlo.meter","version":"2.0"},"summary":)" + summary +
                       R"(,"analysis":{"schema":"meter.v1","data":)" + data + "}";
    if (!report.empty()) text += R"(,"report":)" + report;
    text += "}";
    auto parsed = external_analysis_parse::parse_analysis_result(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : AnalysisResult{};
}

template <class T> std::string error_text(const external_analysis_types::Outcome<T>& r) {
    return r ? std::string("<ok>") : r.error().display();
}

struct StoreFixture {
    TempDir dir;
    ExternalAnalysisStore store = ExternalAnalysisStore::for_profile(dir / "data");
    fs::path folder(const std::string& track) const { return store.root() / track; }

    ExternalAnalysisRecord stored(const std::string& track, AnalysisResult result) {
        auto r = run_awaitable(store.store(track, std::move(result)));
        EXPECT_OK(r);
        return r ? *r : ExternalAnalysisRecord{};
    }
    // Every file of the store with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        if (!fs::exists(store.root())) return out;
        for (const auto& e : fs::recursive_directory_iterator(store.root()))
            if (e.is_regular_file())
                out[e.path().lexically_relative(store.root()).string()] = read_file(e.path());
        return out;
    }
};

TEST(ExternalAnalysisStore, RootAndTrackFolders) {
    TempDir dir;
    auto store = ExternalAnalysisStore::for_profile(dir / "data");
    EXPECT_EQ(store.root(), dir / "data" / "vexlo" / "analysis");
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing is made";
    EXPECT_EQ(store.track_dir(kA).value(), store.root() / kA);
    for (const std::string& bad :
         std::vector<std::string>{"", "..", "01HZX3K4M5N6P7Q8R9S0T1V2WA", kA + "/x", "a/../b"}) {
        auto r = store.track_dir(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().display(), "Quarn no longer has this track");
        EXPECT_EQ(r.error().kind(), Kind::Gone);
    }
    EXPECT_TRUE(ExternalAnalysisStore::missing(error::IoError::from_errno(ENOENT)));
    EXPECT_FALSE(ExternalAnalysisStore::missing(error::IoError::from_errno(EACCES)));
}

TEST(ExternalAnalysisStore, StoreWritesTheDataThenTheRecordAndGetReadsThemBack) {
    StoreFixture f;
    const double before = store::system_now();
    auto record = f.stored(kA, result_for(kA, "h-1"));
    const double after = store::system_now();
    EXPECT_TRUE(identity::is_track_id(record.record_id));
    EXPECT_EQ(record.track_id, kA);
    EXPECT_GE(record.received_at, before);
    EXPECT_LE(record.received_at, after);
    EXPECT_EQ(record.received_at, std::floor(record.received_at));
    EXPECT_EQ(record.handoff_id, "h-1");
    EXPECT_EQ(record.analysis_schema, "meter.v1");
    EXPECT_EQ(record.data_bytes, std::string(R"({"bands": [1, 2.50]})").size());
    EXPECT_EQ(record.report_markdown, "# Report");
    EXPECT_EQ(record.summary.bpm, 128);

    const auto files = f.files();
    ASSERT_EQ(files.size(), 2u);
    // the data file is the exact text that was sent
    EXPECT_EQ(files.at(kA + "/" + record.record_id + ".data.json"), R"({"bands": [1, 2.50]})");
    const std::string record_text = files.at(kA + "/" + record.record_id + ".json");
    EXPECT_EQ(record_text, quarn_json::to_string(quarn_json::to_value(record)));
    EXPECT_NE(record_text.find(R"("correlationId":null)"), std::string::npos);
    EXPECT_FALSE(record_text.ends_with("\n"));

    auto got = run_awaitable(f.store.get(kA, record.record_id));
    ASSERT_OK(got);
    EXPECT_EQ(got->data, R"({"bands": [1, 2.50]})");
    EXPECT_EQ(quarn_json::to_value(got->record), quarn_json::to_value(record));
}

TEST(ExternalAnalysisStore, OneRecordPerHandOffAndTrack) {
    StoreFixture f;
    auto first = f.stored(kA, result_for(kA, "h-1"));
    const auto files = f.files();
    // the same hand-off again, with everything else different: the first record, nothing written
    auto again = f.stored(kA, result_for(kA, "h-1", R"({"bpm":90})", "[]", ""));
    EXPECT_EQ(quarn_json::to_value(again), quarn_json::to_value(first));
    EXPECT_EQ(f.files(), files);
    // a hand-off id that differs in case or spacing is another hand-off
    auto upper = f.stored(kA, result_for(kA, "H-1"));
    auto spaced = f.stored(kA, result_for(kA, " h-1"));
    EXPECT_NE(upper.record_id, first.record_id);
    EXPECT_NE(spaced.record_id, upper.record_id);
    // the same hand-off for another track is stored there
    auto other = f.stored(kB, result_for(kB, "h-1"));
    EXPECT_EQ(other.track_id, kB);
    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 3u);
}

TEST(ExternalAnalysisStore, ConcurrentStoresOfOneHandOffKeepOneRecord) {
    StoreFixture f;
    auto twice = [&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto a = f.store.store(kA, result_for(kA, "same"));
        auto b = f.store.store(kA, result_for(kA, "same"));
        auto both = std::move(a) && std::move(b);
        auto [ra, rb] = co_await std::move(both);
        EXPECT_TRUE(ra && rb);
        if (ra && rb) {
            EXPECT_EQ(ra->record_id, rb->record_id);
        }
    };
    run_awaitable(twice());
    EXPECT_EQ(f.files().size(), 2u);
}

TEST(ExternalAnalysisStore, AResultThatFailsItsChecksWritesNothing) {
    StoreFixture f;
    const std::pair<std::string, AnalysisResult> cases[] = {
        {"Quarn no longer has this track", result_for(kB, "h")},
        {"analysis.result needs a handoffId", result_for(kA, "  ")},
    };
    for (const auto& [message, result] : cases) {
        auto r = run_awaitable(f.store.store(kA, result));
        EXPECT_EQ(error_text(r), message);
    }
    auto wrong_id = run_awaitable(f.store.store("not-an-id", result_for(kA, "h")));
    EXPECT_EQ(error_text(wrong_id), "Quarn no longer has this track");
    EXPECT_FALSE(fs::exists(f.store.root()));
}

TEST(ExternalAnalysisStore, ListingSkipsWhatIsNotARecordAndSortsByTime) {
    StoreFixture f;
    auto empty = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty()) << "a track that never received a result";

    auto real = f.stored(kA, result_for(kA, "real"));
    // two records written by hand with one time, ids out of order, and one much older
    auto plant = [&](const std::string& id, double at) {
        ExternalAnalysisRecord r = real;
        r.record_id = id;
        r.received_at = at;
        write_file(f.folder(kA) / (id + ".json"), quarn_json::to_string(quarn_json::to_value(r)));
    };
    const std::string late_b = "01hzx3k4m5n6p7q8r9s0t1v2x2";
    const std::string late_a = "01hzx3k4m5n6p7q8r9s0t1v2x1";
    const std::string early = "01hzx3k4m5n6p7q8r9s0t1v2x9";
    plant(late_b, 9e12);
    plant(late_a, 9e12);
    plant(early, 5);
    // not records: the applied file, data files, other stems, damaged or incomplete records
    write_file(f.folder(kA) / "applied.json",
               R"({"recordId":"x","bpm":1,"key":null,"appliedAt":1})");
    write_file(f.folder(kA) / "01hzx3k4m5n6p7q8r9s0t1v2x3.json", "{not json");
    write_file(f.folder(kA) / "01hzx3k4m5n6p7q8r9s0t1v2x4.json", R"({"recordId":"x"})");
    write_file(f.folder(kA) / "01HZX3K4M5N6P7Q8R9S0T1V2X5.json",
               read_file(f.folder(kA) / (late_a + ".json")));
    write_file(f.folder(kA) / "short.json", read_file(f.folder(kA) / (late_a + ".json")));
    fs::create_directories(f.folder(kA) / "01hzx3k4m5n6p7q8r9s0t1v2x6.json");

    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(listed);
    std::vector<std::string> ids;
    for (const auto& r : *listed)
        ids.push_back(r.record_id);
    EXPECT_EQ(ids, (std::vector<std::string>{early, real.record_id, late_a, late_b}));
}

// A store that died between a result's data and its record (or whose record a power cut
// undid) left a data file no record names: the folder's first use in the next process removes
// it, and nothing that a record names or that is not a data file of ours.
TEST(ExternalAnalysisStore, ADataFileNoRecordNamesGoesAtTheFolderFirstUse) {
    StoreFixture f;
    const fs::path folder = f.folder(kA);
    const std::string lone = "01hzx3k4m5n6p7q8r9s0t1v2x1";
    const std::string damaged = "01hzx3k4m5n6p7q8r9s0t1v2x2";
    const std::string named = "01hzx3k4m5n6p7q8r9s0t1v2x3";
    const std::string lone_too = "01hzx3k4m5n6p7q8r9s0t1v2x4";
    write_file(folder / (lone + ".data.json"), "[1]");
    write_file(folder / (lone_too + ".data.json"), "[4]");
    write_file(folder / (damaged + ".data.json"), "[2]");
    write_file(folder / (damaged + ".json"), "{not json");
    write_file(folder / (named + ".data.json"), "[3]");
    write_file(folder / (named + ".json"), "{}");
    // Not data files of ours: another name, a folder, a link.
    write_file(folder / "notes.data.json", "mine");
    fs::create_directories(folder / "01hzx3k4m5n6p7q8r9s0t1v2x5.data.json");
    fs::create_symlink(folder / "notes.data.json", folder / "01hzx3k4m5n6p7q8r9s0t1v2x6.data.json");

    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(listed);
    EXPECT_FALSE(fs::exists(folder / (lone + ".data.json")));
    EXPECT_FALSE(fs::exists(folder / (lone_too + ".data.json")));
    for (const std::string& kept :
         {damaged + ".data.json", damaged + ".json", named + ".data.json", named + ".json",
          std::string("notes.data.json"), std::string("01hzx3k4m5n6p7q8r9s0t1v2x5.data.json"),
          std::string("01hzx3k4m5n6p7q8r9s0t1v2x6.data.json")})
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / kept))) << kept;
}

TEST(ExternalAnalysisStore, GetRefusals) {
    StoreFixture f;
    auto record = f.stored(kA, result_for(kA, "h"));
    // a record id of the wrong shape never reaches the disk
    for (const std::string& bad :
         std::vector<std::string>{"short", "../" + kA, record.record_id + "x", std::string()})
        EXPECT_EQ(error_text(run_awaitable(f.store.get(kA, bad))), "analysis result not found")
            << bad;
    EXPECT_EQ(error_text(run_awaitable(f.store.get(kA, kUnknown))), "analysis result not found");
    EXPECT_EQ(error_text(run_awaitable(f.store.get("bad", record.record_id))),
              "Quarn no longer has this track");

    // a record without its data file is still listed, but cannot be read or applied
    fs::remove(f.folder(kA) / (record.record_id + ".data.json"));
    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(error_text(run_awaitable(f.store.get(kA, record.record_id))),
              "analysis result not found");
    EXPECT_EQ(error_text(run_awaitable(f.store.apply_bpm_key(kA, record.record_id))),
              "analysis result not found");

    // a damaged record looks missing
    write_file(f.folder(kA) / (record.record_id + ".data.json"), "{}");
    write_file(f.folder(kA) / (record.record_id + ".json"), "[]");
    EXPECT_EQ(error_text(run_awaitable(f.store.get(kA, record.record_id))),
              "analysis result not found");

    // a record file that is a folder is a storage failure, not a missing record
    fs::remove(f.folder(kA) / (record.record_id + ".json"));
    fs::create_directories(f.folder(kA) / (record.record_id + ".json"));
    auto folder = run_awaitable(f.store.get(kA, record.record_id));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), Kind::Storage);
    EXPECT_EQ(folder.error().display(), "external analysis storage failed");
}

TEST(ExternalAnalysisStore, ApplyWritesTheLastChoice) {
    StoreFixture f;
    auto key_only = f.stored(kA, result_for(kA, "k", R"({"key":"D major","lra":4})"));
    auto both = f.stored(kA, result_for(kA, "b", R"({"bpm":101.5,"key":"E minor"})"));
    auto neither = f.stored(kA, result_for(kA, "n", R"({"lufsIntegrated":-9,"clipping":true})"));

    const double before = store::system_now();
    auto applied = run_awaitable(f.store.apply_bpm_key(kA, key_only.record_id));
    ASSERT_OK(applied);
    EXPECT_FALSE(applied->bpm);
    EXPECT_EQ(applied->key, "D major");
    EXPECT_GE(applied->applied_at, before);
    const fs::path file = f.folder(kA) / "applied.json";
    EXPECT_EQ(read_file(file), quarn_json::to_string(quarn_json::to_value(*applied)));
    EXPECT_NE(read_file(file).find(R"("bpm":null,"key":"D major")"), std::string::npos);

    auto second = run_awaitable(f.store.apply_bpm_key(kA, both.record_id));
    ASSERT_OK(second);
    EXPECT_EQ(second->bpm, 101.5);
    auto kept = quarn_json::parse(read_file(file));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->as_object().at("recordId").as_string(), both.record_id);

    // nothing to apply: the earlier choice stays
    const std::string before_refusal = read_file(file);
    auto refused = run_awaitable(f.store.apply_bpm_key(kA, neither.record_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "this analysis has no BPM or key to apply");
    EXPECT_EQ(refused.error().code(), "bad_request");
    EXPECT_EQ(read_file(file), before_refusal);
    // "applied.json" is never listed as a record
    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 3u);
}

// The applied choice is a document of the profile like any other: one that does not read is set
// aside when the next choice takes its place, and one larger than any choice is left as it is and
// never written over.
TEST(ExternalAnalysisStore, AnAppliedChoiceThatCannotBeReadIsNeverWrittenOver) {
    StoreFixture f;
    auto both = f.stored(kA, result_for(kA, "b", R"({"bpm":101.5,"key":"E minor"})"));
    const fs::path file = f.folder(kA) / "applied.json";
    write_file(file, "{ torn");
    ASSERT_OK(run_awaitable(f.store.apply_bpm_key(kA, both.record_id)));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(f.folder(kA)))
        if (e.path().filename().string().starts_with("applied.json.")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].ends_with(".corrupt")) << aside[0];
    EXPECT_EQ(read_file(aside[0]), "{ torn");

    fs::resize_file(file, (16u << 20) + 1);
    auto refused = run_awaitable(f.store.apply_bpm_key(kA, both.record_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Storage);
    EXPECT_EQ(fs::file_size(file), (16u << 20) + 1);
}

TEST(ExternalAnalysisStore, AFileInThePlaceOfTheTrackFolderIsAStorageFailure) {
    StoreFixture f;
    write_file(f.folder(kA), "not a folder");
    auto stored = run_awaitable(f.store.store(kA, result_for(kA, "h")));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), Kind::Storage);
    auto listed = run_awaitable(f.store.list_for_track(kA));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code(), "io");
    EXPECT_EQ(read_file(f.folder(kA)), "not a folder");
}

// ---- The library side ----------------------------------------------------------------------

struct LibraryStoreFixture : TracksFixture {
    std::shared_ptr<ExternalAnalysisStore> external =
        std::make_shared<ExternalAnalysisStore>(ExternalAnalysisStore::for_profile(dir / "data"));
    LibraryStoreFixture() {
        make_track(kA, 1);
        make_track(kB, 2);
    }
    void attach() { external_analysis_library::with_external_analysis(*library, external); }
};

TEST(ExternalAnalysisLibrary, EveryOperationNeedsTheTrackThenTheStore) {
    LibraryStoreFixture f;
    namespace el = external_analysis_library;
    // not attached: an unknown track is still "gone" first, a known one a storage failure
    EXPECT_EQ(error_text(el::external_store(*f.library)), "external analysis storage failed");
    EXPECT_EQ(el::external_store(*f.library).error().io().display(),
              "external analysis store is not attached");
    EXPECT_EQ(error_text(run_awaitable(el::list_external_analyses(*f.library, kUnknown))),
              "Quarn no longer has this track");
    EXPECT_EQ(error_text(run_awaitable(el::list_external_analyses(*f.library, kA))),
              "external analysis storage failed");
    EXPECT_EQ(
        error_text(run_awaitable(el::store_external_analysis(*f.library, kA, result_for(kA, "h")))),
        "external analysis storage failed");

    f.attach();
    auto stored = run_awaitable(el::store_external_analysis(*f.library, kA, result_for(kA, "h")));
    ASSERT_OK(stored);
    auto listed = run_awaitable(el::list_external_analyses(*f.library, kA));
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    auto got = run_awaitable(el::get_external_analysis(*f.library, kA, stored->record_id));
    ASSERT_OK(got);
    EXPECT_EQ(got->data, R"({"bands": [1, 2.50]})");
    auto applied = run_awaitable(el::apply_external_bpm_key(*f.library, kA, stored->record_id));
    ASSERT_OK(applied);
    EXPECT_EQ(applied->bpm, 128);

    // a track that is not in the library is gone, even with a folder left in the store
    fs::create_directories(f.external->root() / kUnknown);
    for (const auto& r :
         {error_text(run_awaitable(el::list_external_analyses(*f.library, kUnknown))),
          error_text(run_awaitable(el::get_external_analysis(*f.library, kUnknown, kA))),
          error_text(run_awaitable(el::apply_external_bpm_key(*f.library, kUnknown, kA))),
          error_text(run_awaitable(
              el::store_external_analysis(*f.library, kUnknown, result_for(kUnknown, "x"))))})
        EXPECT_EQ(r, "Quarn no longer has this track");

    // a trashed track still counts
    ASSERT_OK(run_awaitable(f.library->trash_track(kA)));
    EXPECT_OK(run_awaitable(el::list_external_analyses(*f.library, kA)));
}

TEST(ExternalAnalysisLibrary, AnUnreadableLibraryIsAStorageFailure) {
    LibraryStoreFixture f;
    f.attach();
    // a folder in the place of the document cannot be read (nor set aside as damaged)
    fs::remove(f.root / "library.json");
    fs::create_directories(f.root / "library.json");
    f.reopen();
    external_analysis_library::with_external_analysis(*f.library, f.external);
    auto r = run_awaitable(external_analysis_library::list_external_analyses(*f.library, kA));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Storage);
}

TEST(ExternalAnalysisLibrary, DeletingATrackRemovesItsFolder) {
    LibraryStoreFixture f;
    f.attach();
    ASSERT_OK(run_awaitable(
        external_analysis_library::store_external_analysis(*f.library, kA, result_for(kA, "h"))));
    ASSERT_OK(run_awaitable(
        external_analysis_library::store_external_analysis(*f.library, kB, result_for(kB, "h"))));
    ASSERT_OK(run_awaitable(external_analysis_library::apply_external_bpm_key(
        *f.library, kB, run_awaitable(f.external->list_for_track(kB)).value().at(0).record_id)));
    ASSERT_OK(run_awaitable(f.library->delete_track(kB)));
    EXPECT_FALSE(fs::exists(f.external->root() / kB));
    EXPECT_TRUE(fs::exists(f.external->root() / kA));
    EXPECT_TRUE(f.events("external analysis cleanup deferred").empty());
    // a track that never had a result: nothing to remove, nothing logged
    ASSERT_OK(run_awaitable(f.library->delete_track(kA)));
    f.make_track(kB, 3);
    ASSERT_OK(run_awaitable(f.library->delete_track(kB)));
    EXPECT_TRUE(f.events("external analysis cleanup deferred").empty());
}

TEST(ExternalAnalysisLibrary, AFolderThatCannotBeRemovedIsLoggedAndTheDeletionStands) {
    LibraryStoreFixture f;
    f.attach();
    // the store's root is a file, so the track's folder cannot be reached
    write_file(f.external->root(), "in the way");
    ASSERT_OK(run_awaitable(f.library->delete_track(kA)));
    EXPECT_FALSE(f.get(kA));
    const auto warned = f.events("external analysis cleanup deferred");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(quarn_json::to_string(*field_of(warned[0], "code")), "\"io\"");
    EXPECT_EQ(quarn_json::to_string(*field_of(warned[0], "trackId")), "\"" + kA + "\"");
}

} // namespace

} // namespace external_analysis_store_test
