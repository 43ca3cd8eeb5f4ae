// Edits of the library store: what a change rewrites of the document, and what a refused or failed
// change leaves.
#include "store_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"
#include "quarn_test/expected.hpp"

#include <bit>
#include <tuple>

namespace store_edit_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace quarn_library::testing::store_support;
using store::LibraryStore;
using store::NewTrack;

TEST(LibraryStoreDocument, AnEditOfAHandWrittenDocumentWritesEveryTrackInTheRenderersLayout) {
    StoreFixture f;
    fs::create_directories(f.root);
    // Compact text, a number written as 1.0 and one member that repeats: nothing of it is the
    // layout the store writes, so no track's text can be kept as it was read.
    write_file(f.file, R"({"version":1,"tracks":[)" + track_json("a", 1) + "," +
                           track_json("b", 2.0) + "," +
                           R"({"id":"c","createdAt":3,"createdAt":4,"updatedAt":1.0,"name":"n",)"
                           R"("prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]}]})");
    auto renamed = run_awaitable(f.store->mutate<error::Unit>(Rename{"b", "renamed"}));
    ASSERT_OK(renamed);
    const std::string text = read_file(f.file);
    auto reread = store::parse_document(text);
    ASSERT_TRUE(reread);
    const auto& doc = std::get<store::LibraryData>(*reread);
    EXPECT_EQ(store::serialize_document(doc), text);
    ASSERT_EQ(doc.tracks.size(), 3u);
    EXPECT_EQ(doc.tracks[1].name, "renamed");
    EXPECT_EQ(doc.tracks[2].created_at.value(), 4.0);
    EXPECT_NE(text.find("\"updatedAt\": 1,"), std::string::npos) << text;
}

TEST(LibraryStoreDocument, AnEditRewritesOnlyTheTrackItChanged) {
    StoreFixture f;
    auto with_id = [&f](std::string prompt, double created, std::string id) {
        NewTrack t = f.track(std::move(prompt), created);
        t.id = std::move(id);
        return t;
    };
    const auto a = f.add(with_id("a", 1, "01hf7yat00000000000000000a"));
    const auto b = f.add(with_id("b", 2, "01hf7yat00000000000000000b"));
    const auto c = f.add(with_id("c", 3, "01hf7yat00000000000000000c"));
    const std::string before = read_file(f.file);
    f.store = f.make(); // read back from the file
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{b.id, "renamed"})));
    const std::string after = read_file(f.file);
    auto doc = std::get<store::LibraryData>(*store::parse_document(before));
    doc.tracks[1].name = "renamed";
    EXPECT_EQ(after, store::serialize_document(doc));
    EXPECT_EQ(name_of(*f.store, a.id), a.name);
    EXPECT_EQ(name_of(*f.store, c.id), c.name);
}

// Changes that drop, add and reorder records: the text written is that of the changed document,
// and so is the text of the next edit, which reuses what the change left of the saved copy.
TEST(LibraryStoreDocument, ChangesThatMoveRecordsKeepEveryLaterTextExact) {
    using Doc = store::LibraryData;
    auto erase_ids = [](Doc& doc, std::set<std::string> ids) {
        std::erase_if(doc.tracks,
                      [&ids](const store::TrackRecord& t) { return ids.contains(t.id); });
    };
    auto appended = [](Doc& doc, std::string id) {
        store::TrackRecord t = doc.tracks.front();
        t.id = std::move(id);
        t.name = "new " + t.id;
        doc.tracks.push_back(std::move(t));
    };
    struct Case {
        std::string what;
        std::function<void(Doc&)> change;
    };
    const std::vector<Case> cases{
        {"two from the middle",
         [&](Doc& d) {
             erase_ids(d, {"t1", "t3"});
         }},
        {"the first, one added",
         [&](Doc& d) {
             erase_ids(d, {"t0"});
             appended(d, "t9");
         }},
        {"two added",
         [&](Doc& d) {
             appended(d, "t8");
             appended(d, "t9");
         }},
        {"the last", [&](Doc& d) { d.tracks.pop_back(); }},
        {"one changed after a removal",
         [&](Doc& d) {
             erase_ids(d, {"t2"});
             d.tracks[3].name = "changed";
         }},
        {"reversed", [](Doc& d) { std::reverse(d.tracks.begin(), d.tracks.end()); }},
        {"the first last",
         [](Doc& d) { std::rotate(d.tracks.begin(), d.tracks.begin() + 1, d.tracks.end()); }},
        {"one added in front",
         [&](Doc& d) {
             appended(d, "t8");
             std::rotate(d.tracks.rbegin(), d.tracks.rbegin() + 1, d.tracks.rend());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreFixture f;
        for (int i = 0; i < 6; ++i) {
            NewTrack t = f.track("prompt " + std::to_string(i), i + 1);
            t.id = "t" + std::to_string(i);
            f.add(std::move(t));
        }
        f.store = f.make(); // read back from the file: the saved texts are views of it
        auto expected = std::get<Doc>(*store::parse_document(read_file(f.file)));
        c.change(expected);
        auto change = [&c](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            c.change(doc);
            return store::Change<error::Unit>{};
        };
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(change)));
        EXPECT_EQ(read_file(f.file), store::serialize_document(expected));

        for (std::size_t i : {std::size_t{0}, expected.tracks.size() - 1}) {
            const std::string id = expected.tracks[i].id;
            ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{id, "renamed " + id})));
            expected.tracks[i].name = "renamed " + id;
            EXPECT_EQ(read_file(f.file), store::serialize_document(expected));
        }
        auto listed = run_awaitable(f.store->ids());
        ASSERT_TRUE(listed);
        std::vector<std::string> ids;
        for (const auto& t : expected.tracks)
            ids.push_back(t.id);
        EXPECT_EQ(*listed, ids);
    }
}

TEST(LibraryStoreTracks, AChangeThatIsNotKeptLeavesTheDocumentAsItWas) {
    StoreFixture f;
    const auto a = f.add(f.track("a", 1));
    const auto b = f.add(f.track("b", 2));
    const std::string before = read_file(f.file);
    (void)f.written();

    auto refused = run_awaitable(f.store->mutate<error::Unit>(Rename{a.id, "x", Rename::Refuse}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "refused");
    EXPECT_EQ(name_of(*f.store, a.id), a.name);

    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{a.id, "x", Rename::Unchanged})));
    EXPECT_EQ(name_of(*f.store, a.id), a.name);

    auto removal = [](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
        doc.tracks.erase(doc.tracks.begin());
        return error::fail("refused");
    };
    EXPECT_FALSE(run_awaitable(f.store->mutate<error::Unit>(removal)));
    EXPECT_EQ(f.listed_ids(), (std::vector<std::string>{b.id, a.id}));

    EXPECT_THROW(run_awaitable(f.store->mutate<error::Unit>(Rename{b.id, "y", Rename::Throw})),
                 std::runtime_error);
    EXPECT_EQ(name_of(*f.store, b.id), b.name);

    EXPECT_FALSE(f.written());
    EXPECT_EQ(read_file(f.file), before);
}

TEST(LibraryStoreTracks, AfterAFailedWriteTheNextEditWritesOnlyWhatItChanged) {
    StoreFixture f;
    const auto a = f.add(f.track("a", 1));
    const auto b = f.add(f.track("b", 2));
    f.block_writes();
    EXPECT_FALSE(run_awaitable(f.store->mutate<error::Unit>(Rename{a.id, "lost"})));
    EXPECT_FALSE(run_awaitable(f.store->add(f.track("lost too", 3))));
    EXPECT_EQ(name_of(*f.store, a.id), a.name);
    f.unblock_writes();
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{b.id, "kept"})));
    auto doc = std::get<store::LibraryData>(*store::parse_document(read_file(f.file)));
    ASSERT_EQ(doc.tracks.size(), 2u);
    EXPECT_EQ(doc.tracks[0].name, a.name);
    EXPECT_EQ(doc.tracks[1].name, "kept");
    EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
}

// Edits of one record (rename, tags, rating) change that record alone: only it is compared with
// the saved copy or put back, and the text written (in pieces) is still the whole changed
// document's.
TEST(LibraryStoreDocument, OneTrackEditsWriteExactlyTheChangedDocument) {
    {
        StoreFixture f;
        for (int i = 0; i < 5; ++i) {
            NewTrack t = f.track("prompt " + std::to_string(i), i + 1);
            t.id = "t" + std::to_string(i);
            f.add(std::move(t));
        }
        f.store = f.make(); // the saved texts are views of the file read
        auto expected = std::get<store::LibraryData>(*store::parse_document(read_file(f.file)));
        f.now_ms += 1000;
        const auto later = quarn_json::Finite::or_zero(static_cast<double>(f.now_ms));
        auto check = [&f, &expected] {
            EXPECT_EQ(read_file(f.file), store::serialize_document(expected));
            for (const auto& t : expected.tracks) {
                auto got = run_awaitable(f.store->get(t.id));
                ASSERT_TRUE(got && *got) << t.id;
                EXPECT_EQ((**got).name, t.name) << t.id;
                EXPECT_EQ((**got).tags, t.tags) << t.id;
            }
        };
        auto rename = [&f](std::string id, std::string name, bool report) {
            std::function<bool(store::TrackRecord&)> change = [name, report](auto& t) {
                t.name = name;
                return report;
            };
            return run_awaitable(f.store->touch(std::move(id), std::move(change)));
        };

        ASSERT_OK(rename("t2", "renamed", true));
        expected.tracks[2].name = "renamed";
        expected.tracks[2].updated_at = later;
        check();

        ASSERT_OK(run_awaitable(f.store->add_tag("t4", "dub")));
        expected.tracks[4].tags.push_back("dub");
        expected.tracks[4].updated_at = later;
        check();

        // Changed but not reported as a change: put back, nothing written.
        const std::string before = read_file(f.file);
        ASSERT_OK(rename("t1", "not kept", false));
        EXPECT_EQ(read_file(f.file), before);
        check();

        auto unknown = rename("nope", "x", true);
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().display(), "unknown track nope");

        // A failed write puts the record back; the next edit writes only its own change.
        f.block_writes();
        EXPECT_FALSE(rename("t3", "lost", true));
        f.unblock_writes();
        check();
        ASSERT_OK(rename("t0", "first", true));
        expected.tracks[0].name = "first";
        expected.tracks[0].updated_at = later;
        check();

        // A change of the whole document after them starts from what they saved.
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{"t3", "by mutate"})));
        expected.tracks[3].name = "by mutate";
        check();
        f.store = f.make();
        check();
    }
}

// Records made in memory can hold what no document holds (a negative zero, a NaN with a
// payload, integers of either sign kind). A change that is not kept puts every member of every
// record back bit for bit, whether it changed records in place, removed or added some; the next
// kept edit then writes the document exactly.
TEST(LibraryStoreTracks, AChangeThatIsNotKeptPutsBackEveryMemberBitForBit) {
    using Doc = store::LibraryData;
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
    std::vector<store::TrackRecord> made;
    for (int i = 0; i < 3; ++i) {
        store::TrackRecord t;
        t.id = "t" + std::to_string(i);
        t.created_at = quarn_json::Finite::or_zero(i == 0 ? -0.0 : 1000.0 * i);
        t.updated_at = quarn_json::Finite::or_zero(0.1 * i);
        t.name = "name \u2014 " + std::to_string(i);
        t.prompt = i == 1 ? "" : "prompt";
        if (i != 2) t.lyrics = std::string(100 * i, 'l');
        t.requested_duration_sec = i == 0 ? nan : -0.0;
        if (i != 1) t.duration_sec = 12.5;
        t.audio = json::Json(json::JsonMap{{"frames", std::uint64_t{9007199254740993}},
                                           {"offset", std::int64_t{-44}},
                                           {"zero", -0.0},
                                           {"codec", "pcm"},
                                           {"none", nullptr},
                                           {"flag", i == 1},
                                           {"list", boost::json::array{1, 2.5, "x", {}}}});
        t.file_path = "/x/" + t.id + "/audio.wav";
        t.format = "wav";
        if (i == 0) t.preset = "default";
        t.engine_plugin_id = "engine";
        if (i == 1) t.engine_plugin_version = "1.0";
        t.generation_job_id = "job";
        t.seed = i == 2 ? nan : 7.0;
        if (i != 0) t.config = json::Json(json::JsonMap{{"b", 2}, {"a", json::JsonMap{}}});
        t.rating = quarn_json::Finite::or_zero(i == 1 ? -0.0 : 4.0);
        t.tags = i == 0 ? std::vector<std::string>{} : std::vector<std::string>{"a", ""};
        if (i == 2) t.cover_path = "cover.png";
        if (i == 1) t.folder_id = "no such folder";
        if (i != 0) {
            lineage::TrackLineage l{"t0",  "cover",      std::nullopt, std::nullopt,
                                    "abc", std::nullopt, i == 2};
            if (i == 1) l.region = lineage::LineageRegion{-0.0, nan};
            if (i == 2) l.strength = -0.0;
            if (i == 2) l.request = json::Json(json::JsonMap{{"ids", boost::json::array{1, 2}}});
            t.lineage = l;
        }
        if (i == 2) t.trashed_at = -0.0;
        t.extra.emplace("z", -0.0);
        t.extra.emplace("a", std::int64_t{-1});
        made.push_back(std::move(t));
    }
    auto change_track = [](store::TrackRecord& t) {
        t.name += " changed";
        t.seed = t.seed ? std::optional<double>(-*t.seed) : std::optional<double>(0.0);
        t.requested_duration_sec = 0.0;
        t.audio->as_object()["zero"] = 0.0;
        t.audio->as_object()["frames"] = std::int64_t{9007199254740993};
        t.extra = json::JsonMap{{"a", std::int64_t{-1}}, {"z", -0.0}};
        t.tags.emplace_back("new");
        if (t.lineage) t.lineage->region.reset();
    };
    auto change_all = [&change_track](Doc& doc) {
        for (auto& t : doc.tracks)
            change_track(t);
    };
    struct Case {
        std::string what;
        std::function<void(Doc&)> change;
    };
    const std::vector<Case> cases{
        {"every track changed in place", change_all},
        {"one removed, the others changed",
         [&](Doc& d) {
             d.tracks.erase(d.tracks.begin() + 1);
             change_all(d);
         }},
        {"one added", [&](Doc& d) { d.tracks.push_back(made[0]); }},
        {"reordered", [](Doc& d) { std::reverse(d.tracks.begin(), d.tracks.end()); }},
    };
    StoreFixture f;
    auto add_all = [&made](Doc& doc) -> error::Result<store::Change<error::Unit>> {
        doc.tracks.insert(doc.tracks.end(), made.begin(), made.end());
        return store::Change<error::Unit>{};
    };
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(add_all)));
    const std::string written = read_file(f.file);
    auto expect_as_made = [&f, &made, &written] {
        auto tracks = run_awaitable(f.store->read<std::vector<store::TrackRecord>>(
            [](const Doc& doc) { return doc.tracks; }));
        ASSERT_OK(tracks);
        ASSERT_EQ(tracks->size(), made.size());
        for (std::size_t i = 0; i < made.size(); ++i)
            expect_same_record((*tracks)[i], made[i]);
        EXPECT_EQ(read_file(f.file), written);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = [&c](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            c.change(doc);
            return error::fail("refused");
        };
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused)));
        expect_as_made();
    }
    // The same for an edit of one track (touch), which puts back that track alone: reported as
    // no change, thrown out of, or not written.
    auto touched = [&](bool report, bool thrown) {
        std::function<bool(store::TrackRecord&)> change = [&](store::TrackRecord& t) {
            change_track(t);
            if (thrown) throw std::runtime_error("thrown");
            return report;
        };
        return run_awaitable(f.store->touch("t1", std::move(change)));
    };
    {
        SCOPED_TRACE("one track, reported as no change");
        ASSERT_OK(touched(false, false));
        expect_as_made();
    }
    {
        SCOPED_TRACE("one track, thrown out of");
        EXPECT_THROW(touched(true, true), std::runtime_error);
        expect_as_made();
    }
    {
        SCOPED_TRACE("one track, not written");
        f.block_writes();
        EXPECT_FALSE(touched(true, false));
        f.unblock_writes();
        expect_as_made();
    }
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{"t1", "kept"})));
    Doc expected;
    expected.tracks = made;
    expected.tracks[1].name = "kept";
    EXPECT_EQ(read_file(f.file), store::serialize_document(expected));
}

} // namespace

} // namespace store_edit_test
