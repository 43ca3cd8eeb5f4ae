// The queue document on disk: loading, migration, setting aside, and rewrites that keep what
// other builds wrote.
#include "queue_support.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"

#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace store_test {

namespace {

using namespace quarn_queue;
using namespace quarn_queue::testing;
using store::FileQueueStore;
using store::LoadedQueue;

constexpr std::int64_t kNow = 1'700'000'000'000;

struct StoreFixture {
    TempDir dir;
    fs::path file = dir.path() / "generation-queue.json";
    std::shared_ptr<TestRules> rules = std::make_shared<TestRules>();
    FileQueueStore store{file, rules, [] { return kNow; }};
    Runtime rt;

    LoadedQueue load() {
        auto r = rt.run([&] { return store.load(); });
        EXPECT_TRUE(r);
        return r ? *r : LoadedQueue{};
    }
    std::expected<void, error::StoreError> replace(store::QueueDocument doc) {
        return rt.run([&] { return store.replace(doc); });
    }
    std::vector<fs::path> corrupt_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().ends_with(".corrupt")) out.push_back(e.path());
        return out;
    }
};

std::string entry_json(std::string id, std::string status, std::string extra = "") {
    return R"({"id":")" + id +
           R"(","request":{"prompt":"p","durationSec":30,"preset":"turbo-validated"},"status":")" +
           status + R"(","createdAt":1,"updatedAt":2)" + extra + "}";
}

TEST(QueueStore, MissingFileGivesTheEmptyDocumentAndModelOrderOnFirstSave) {
    StoreFixture f;
    auto loaded = f.load();
    EXPECT_FALSE(loaded.corrupt);
    EXPECT_FALSE(loaded.migrated);
    EXPECT_EQ(loaded.document, store::QueueDocument{});
    ASSERT_TRUE(f.replace(loaded.document));
    EXPECT_EQ(read_text(f.file), "{\n \"version\": 2,\n \"paused\": false,\n \"entries\": []\n}");
    auto doc = loaded.document;
    doc.paused = true;
    doc.pause_reason = "Queue paused.";
    ASSERT_TRUE(f.replace(doc));
    EXPECT_EQ(read_text(f.file), "{\n \"version\": 2,\n \"paused\": true,\n \"entries\": [],\n "
                                 "\"pauseReason\": \"Queue paused.\"\n}");
}

TEST(QueueStore, ForeignKeysAndUnchangedJobStatesSurviveRewrites) {
    StoreFixture f;
    write_text(
        f.file,
        R"({"version":2,"extra":{"a":1},"paused":false,"entries":[)" +
            entry_json("e1", "done", R"(,"custom":"kept","job":{"progress":0.5,"status":"done"})") +
            "," + entry_json("e2", "pending") + "]}");
    auto loaded = f.load();
    ASSERT_FALSE(loaded.corrupt);
    ASSERT_EQ(loaded.document.entries.size(), 2u);
    auto doc = loaded.document;
    doc.paused = true;
    doc.entries.pop_back(); // a removed entry goes with its keys
    ASSERT_TRUE(f.replace(doc));
    auto written = quarn_json::parse(read_text(f.file));
    ASSERT_TRUE(written);
    const auto& top = written->get_object();
    std::vector<std::string> keys;
    for (const auto& kv : top)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "extra", "paused", "entries"}));
    const auto& e1 = top.at("entries").get_array()[0].get_object();
    EXPECT_EQ(e1.at("custom"), Value("kept"));
    // The job state did not change: its stored members keep their order.
    EXPECT_EQ(e1.at("job").get_object().begin()->key(), "progress");
    EXPECT_EQ(top.at("entries").get_array().size(), 1u);

    doc.entries[0].job->progress = quarn_contract::engine::JobState::progress_from(1);
    ASSERT_TRUE(f.replace(doc));
    auto again = quarn_json::parse(read_text(f.file));
    EXPECT_EQ(again->get_object()
                  .at("entries")
                  .get_array()[0]
                  .get_object()
                  .at("job")
                  .get_object()
                  .begin()
                  ->key(),
              "status");
}

// The object a save is written over is the file's: a save that was refused leaves it as the last
// one written, so an unchanged job state keeps its stored members and their order.
TEST(QueueStore, ARefusedSaveLeavesTheObjectAsTheFileHasIt) {
    StoreFixture f;
    const std::string text =
        R"({"version":2,"paused":false,"entries":[)" +
        entry_json("e1", "done", R"(,"custom":"kept","job":{"progress":0.5,"status":"done"})") +
        "]}";
    write_text(f.file, text);
    auto loaded = f.load();
    ASSERT_EQ(loaded.document.entries.size(), 1u);
    auto changed = loaded.document;
    changed.entries[0].job->progress = quarn_contract::engine::JobState::progress_from(1);
    gq::QueueEntry big;
    big.id = "big";
    big.request = Value(std::string(store::kSizeCap, 'y'));
    changed.entries.push_back(big);
    ASSERT_FALSE(f.replace(changed));
    EXPECT_EQ(read_text(f.file), text);

    auto again = loaded.document;
    again.paused = true;
    ASSERT_TRUE(f.replace(again));
    auto written = quarn_json::parse(read_text(f.file));
    ASSERT_TRUE(written);
    const auto& e1 = written->get_object().at("entries").get_array()[0].get_object();
    EXPECT_EQ(e1.at("custom"), Value("kept"));
    std::vector<std::string> job_keys;
    for (const auto& kv : e1.at("job").get_object())
        job_keys.emplace_back(kv.key());
    EXPECT_EQ(job_keys, (std::vector<std::string>{"progress", "status"}));
}

// A save made before the queue was loaded reads the file first and is written over it: what
// another build wrote is kept there too.
TEST(QueueStore, ASaveBeforeTheLoadKeepsWhatOtherBuildsWrote) {
    StoreFixture f;
    write_text(f.file, R"({"version":2,"future":{"a":1},"paused":false,"entries":[]})");
    store::QueueDocument doc;
    doc.paused = true;
    ASSERT_TRUE(f.replace(doc));
    EXPECT_EQ(read_text(f.file),
              "{\n \"version\": 2,\n \"future\": {\n  \"a\": 1\n },\n \"paused\": true,\n "
              "\"entries\": []\n}");
}

TEST(QueueStore, VersionOneMigration) {
    StoreFixture f;
    write_text(f.file, R"({"version":1,"paused":false,"entries":[)" +
                           entry_json("old", "pending", "")
                               .replace(entry_json("old", "pending", "").find("turbo-validated"),
                                        15, "legacy") +
                           "," + entry_json("fine", "pending") + "]}");
    auto loaded = f.load();
    ASSERT_FALSE(loaded.corrupt);
    EXPECT_TRUE(loaded.migrated);
    EXPECT_EQ(loaded.document.version, 2);
    EXPECT_TRUE(loaded.document.paused);
    EXPECT_EQ(loaded.document.pause_reason,
              "Earlier queued takes need review after the profile upgrade.");
    const auto& old = loaded.document.entries[0];
    EXPECT_EQ(old.status, gq::QueueEntryStatus::Interrupted);
    EXPECT_EQ(old.finished_at, 2);
    EXPECT_EQ(old.error->code, "legacy_queue_recipe");
    EXPECT_EQ(loaded.document.entries[1].status, gq::QueueEntryStatus::Pending);

    write_text(f.file, R"({"version":1,"paused":true,"pauseReason":"x","entries":[)" +
                           entry_json("fine", "pending") + "]}");
    auto plain = f.load();
    EXPECT_TRUE(plain.migrated);
    EXPECT_EQ(plain.document.pause_reason, "x");
    EXPECT_TRUE(plain.document.paused);
}

TEST(QueueStore, RefusedWaitingTakeIsInterruptedAndTheRestKept) {
    StoreFixture f;
    auto legacy = entry_json("bad", "pending");
    legacy.replace(legacy.find("turbo-validated"), 15, "legacy");
    write_text(f.file, R"({"version":2,"paused":false,"entries":[)" + legacy + "," +
                           entry_json("good", "pending") + "]}");
    auto loaded = f.load();
    ASSERT_FALSE(loaded.corrupt);
    EXPECT_TRUE(loaded.repaired);
    ASSERT_EQ(loaded.document.entries.size(), 2u);
    EXPECT_EQ(loaded.document.entries[0].status, gq::QueueEntryStatus::Interrupted);
    EXPECT_EQ(loaded.document.entries[0].error->code, "queue_recipe_refused");
    EXPECT_EQ(loaded.document.entries[1].status, gq::QueueEntryStatus::Pending);
    EXPECT_TRUE(loaded.document.paused);
    EXPECT_TRUE(f.corrupt_files().empty());
}

TEST(QueueStore, UnusableDocumentsAreSetAsideUnderAUniqueName) {
    const std::string pending33 = [] {
        std::string s = R"({"version":2,"paused":false,"entries":[)";
        for (int i = 0; i < 33; ++i)
            s += (i ? "," : "") + entry_json("p" + std::to_string(i), "pending");
        return s + "]}";
    }();
    auto cmp = [](std::string id, std::string group, std::string label, std::string preset) {
        auto e = entry_json(id, "done",
                            R"(,"comparison":{"groupId":")" + group + R"(","blindLabel":")" +
                                label + R"(","revealed":false})");
        e.replace(e.find("turbo-validated"), 15, preset);
        return e;
    };
    auto target = [](std::string hash) {
        return entry_json(
            "t", "done",
            R"(,"target":{"pluginId":"vx.a","version":"1.0.0","protocol":2,"descriptorHash":")" +
                hash + "\"}");
    };
    auto doc = [](std::string entries, std::string head = R"("version":2,"paused":false)") {
        return "{" + head + R"(,"entries":[)" + entries + "]}";
    };
    const std::string cases[] = {
        "not json",
        R"({"version":3.5)",
        doc(entry_json("a", "done"), R"("version":2,"paused":false,"pauseReason":null)"),
        pending33,
        doc(entry_json("a", "done") + "," + entry_json("a", "done")),
        doc(cmp("a", "g", "A", "control")),
        doc(cmp("a", "g", "A", "control") + "," + cmp("b", "g", "A", "other")),
        doc(target(std::string(63, 'a'))),
        doc(target(std::string(63, 'a') + "A")),
        doc(entry_json("a", "waiting")),
        doc(entry_json("a", "done"), R"("version":0,"paused":false)"),
    };
    for (const auto& text : cases) {
        StoreFixture f;
        write_text(f.file, text);
        auto loaded = f.load();
        EXPECT_TRUE(loaded.corrupt) << text.substr(0, 80);
        EXPECT_EQ(loaded.document, store::QueueDocument{});
        EXPECT_FALSE(fs::exists(f.file));
        auto aside = f.corrupt_files();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string(),
                  "generation-queue.json." + std::to_string(kNow) + ".corrupt");
        EXPECT_EQ(read_text(aside[0]), text);
    }
    // A valid pair is accepted, and "version": 2.0 reads as 2.
    StoreFixture ok;
    write_text(ok.file, doc(cmp("a", "g", "A", "control") + "," + cmp("b", "g", "B", "other"),
                            R"("version":2.0,"paused":false)"));
    EXPECT_FALSE(ok.load().corrupt);
}

TEST(QueueStore, SecondCorruptFileDoesNotReplaceTheFirstAside) {
    StoreFixture f;
    write_text(f.file, "garbage one");
    EXPECT_TRUE(f.load().corrupt);
    write_text(f.file, "garbage two");
    EXPECT_TRUE(f.load().corrupt);
    EXPECT_EQ(f.corrupt_files().size(), 2u);
}

TEST(QueueStore, NewerVersionIsLeftUntouched) {
    StoreFixture f;
    const std::string text = R"({"version":3,"paused":false,"entries":[],"future":true})";
    write_text(f.file, text);
    auto loaded = f.load();
    EXPECT_TRUE(loaded.newer);
    EXPECT_FALSE(loaded.corrupt);
    auto written = f.replace(store::QueueDocument{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "queue document was written by a newer version of Quarn");
    EXPECT_EQ(read_text(f.file), text);
    EXPECT_TRUE(f.corrupt_files().empty());
}

TEST(QueueStore, SizeCapOnReadingAndWriting) {
    StoreFixture f;
    const std::string head = R"({"version":2,"paused":false,"entries":[],"pad":")";
    std::string exact = head + std::string(store::kSizeCap - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), store::kSizeCap);
    write_text(f.file, exact);
    EXPECT_FALSE(f.load().corrupt);
    // One byte more is not read, and is left as it is: never set aside, never written over.
    const std::string over = head + std::string(store::kSizeCap - head.size() - 1, 'x') + "\"}";
    write_text(f.file, over);
    auto loaded = f.load();
    EXPECT_FALSE(loaded.corrupt);
    EXPECT_TRUE(loaded.unreadable);
    EXPECT_FALSE(f.replace(store::QueueDocument{}));
    EXPECT_EQ(read_text(f.file), over);
    EXPECT_TRUE(f.corrupt_files().empty());

    StoreFixture w;
    ASSERT_TRUE(w.replace(store::QueueDocument{}));
    const auto before = read_text(w.file);
    store::QueueDocument big;
    gq::QueueEntry e;
    e.id = "big";
    e.request = Value(std::string(store::kSizeCap, 'y'));
    big.entries.push_back(e);
    auto r = w.replace(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "queue document exceeds size cap");
    EXPECT_EQ(read_text(w.file), before);
}

// A file that cannot be read is not damaged: it may hold every take once the fault is gone, so it
// is neither set aside nor written over, and the queue stays paused.
TEST(QueueStore, AnUnreadableFileIsLeftInPlaceAndNeverReplaced) {
    for (const bool fifo : {false, true}) {
        StoreFixture f;
        if (fifo)
            ASSERT_EQ(::mkfifo(f.file.c_str(), 0600), 0); // the read must not wait for a writer
        else
            fs::create_directories(f.file / "inside");
        auto loaded = f.load();
        EXPECT_TRUE(loaded.unreadable);
        EXPECT_FALSE(loaded.corrupt);
        auto written = f.replace(store::QueueDocument{});
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().display().find("could not be read"), std::string::npos)
            << written.error().display();
        EXPECT_EQ(fs::symlink_status(f.file).type(),
                  fifo ? fs::file_type::fifo : fs::file_type::directory);
        EXPECT_TRUE(f.corrupt_files().empty());
    }
}

// A save before any load reads what is there first: a newer document is left as it is.
TEST(QueueStore, ASaveBeforeTheLoadNeverReplacesANewerDocument) {
    StoreFixture f;
    const std::string text = R"({"version":3,"paused":false,"entries":[]})";
    write_text(f.file, text);
    EXPECT_FALSE(f.replace(store::QueueDocument{}));
    EXPECT_EQ(read_text(f.file), text);
}

// The one integer range of the stored documents: 2^53 reads as 2^53 + 1 does, so it is refused
// too.
TEST(QueueStore, IntegersBeyondTheSafeRangeAreNotWritten) {
    for (const std::uint64_t n : {9007199254740993ULL, 9007199254740992ULL}) {
        StoreFixture f;
        store::QueueDocument doc;
        gq::QueueEntry e;
        e.id = "a";
        e.request = Value(n);
        doc.entries.push_back(e);
        auto r = f.replace(doc);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().display(), "queue document holds an integer beyond 2^53 - 1");
        EXPECT_FALSE(fs::exists(f.file));
    }
    StoreFixture f;
    store::QueueDocument doc;
    gq::QueueEntry e;
    e.id = "a";
    e.request = Value(std::uint64_t{9007199254740991ULL});
    doc.entries.push_back(e);
    EXPECT_TRUE(f.replace(doc));
}

TEST(QueueStore, AKeptIntegerBeyondExactDoublesIsReadAsTheRendererReadsItAndSavesAgain) {
    // An integer no double holds exactly, in a member the Core keeps without knowing: read as the
    // renderer would read it, so the document stays one the store can write back.
    StoreFixture f;
    write_text(f.file, R"({"version":2,"paused":false,"entries":[)" +
                           entry_json("e1", "pending", R"(,"custom":9007199254740993)") + "]}");
    auto loaded = f.load();
    ASSERT_FALSE(loaded.corrupt);
    ASSERT_EQ(loaded.document.entries.size(), 1u);
    auto doc = loaded.document;
    doc.paused = true;
    ASSERT_TRUE(f.replace(doc));
    auto written = quarn_json::parse(read_text(f.file));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->get_object().at("entries").get_array()[0].get_object().at("custom"),
              Value(std::uint64_t{9007199254740992ULL}));
}

TEST(QueueStore, LeftoverTemporariesAreSweptAtLoad) {
    StoreFixture f;
    const auto stale =
        f.dir.path() / "generation-queue.json.0b7e5c2a-1111-4222-8333-444455556666.tmp";
    const auto other = f.dir.path() / "notes.tmp";
    write_text(stale, "half");
    write_text(other, "mine");
    f.load();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other));
}

// Each save, the first and one over an existing document, is synced, renamed and its folder
// synced before it returns.
TEST(QueueStore, EverySaveIsDurableBeforeItReturns) {
    StoreFixture f;
    auto doc = f.load().document;
    for (const bool paused : {false, true}) {
        doc.paused = paused;
        quarn_test::SyncLog log({f.file});
        ASSERT_TRUE(f.replace(doc));
        EXPECT_TRUE(quarn_test::replaced_durably(log, f.file)) << paused;
    }
}

// A writer with a fixed temporary name (an older build's, or a hand copy) leaves
// "generation-queue.json.tmp": the start removes that one too.
TEST(QueueStore, TheFixedNameTemporaryIsSweptAtLoad) {
    StoreFixture f;
    const auto stale = f.dir.path() / "generation-queue.json.tmp";
    write_text(stale, "half");
    f.load();
    EXPECT_FALSE(fs::exists(stale));
}

// A document as an earlier build of this store wrote it (members no build here names, a waiting
// take with its resolved request, a blind pair, finished takes, one whose request does not read
// as a take's and one written in another member order): every take's request is read into its
// record, the rest stays JSON, and the document is written back byte for byte.
TEST(QueueStore, ADocumentWrittenEarlierLoadsWithTypedRequestsAndIsWrittenBackUnchanged) {
    StoreFixture f;
    const auto fixture = read_text(fs::path(QUARN_TEST_DATA_DIR) / "generation-queue.json");
    ASSERT_FALSE(fixture.empty());
    write_text(f.file, fixture);
    auto loaded = f.load();
    EXPECT_FALSE(loaded.corrupt);
    EXPECT_FALSE(loaded.migrated);
    EXPECT_FALSE(loaded.repaired);
    const auto& entries = loaded.document.entries;
    ASSERT_EQ(entries.size(), 7u);
    const auto stored = quarn_json::parse(fixture).value().at("entries").as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& request = entries[i].request;
        const auto& written = stored[i].at("request");
        if (entries[i].id == "8e7d6c5b-4a3f-4e2d-9c1b-0a9f8e7d6c5b") {
            // seed -1 is no unsigned seed: the request stays as it was written
            ASSERT_TRUE(request.json());
            EXPECT_EQ(*request.json(), written);
            continue;
        }
        ASSERT_TRUE(request.generation()) << entries[i].id;
        auto reread = quarn_json::from_value<quarn_contract::engine::GenerateRequest>(written);
        ASSERT_TRUE(reread);
        EXPECT_EQ(*request.generation(), *reread) << entries[i].id;
    }
    const auto& waiting = entries[4];
    EXPECT_EQ(waiting.status, gq::QueueEntryStatus::Pending);
    ASSERT_TRUE(waiting.request.generation());
    const auto& take = *waiting.request.generation();
    EXPECT_EQ(take.prompt, "warm tape pads");
    EXPECT_EQ(take.seed, 12345u);
    ASSERT_TRUE(take.config);
    EXPECT_EQ(take.config->steps, 12.0);
    EXPECT_EQ(take.extra.at("note"), Value("from the page"));
    EXPECT_EQ(quarn_json::to_string(waiting.request.to_value()),
              quarn_json::to_string(stored[4].at("request")));

    ASSERT_TRUE(f.replace(loaded.document));
    EXPECT_EQ(read_text(f.file), fixture);
}

} // namespace

} // namespace store_test
