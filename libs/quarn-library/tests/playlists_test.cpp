// Playlists: the model rules and the store of "playlists.json" through the facade.
#include "support.hpp"

#include "quarn_library/identity.hpp"

namespace playlists_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using playlists::model::PlaylistRecord;
using playlists::model::PlaylistsDoc;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";

std::string names(const std::vector<PlaylistRecord>& list) {
    std::string out;
    for (const auto& p : list)
        out += p.name + ";";
    return out;
}

TEST(PlaylistRules, NameAndUniqueness) {
    EXPECT_EQ(playlists::model::playlist_name("  ").error().display(), "playlist name is required");
    EXPECT_EQ(playlists::model::playlist_name(std::string(81, 'x')).error().display(),
              "playlist name must be 80 characters or fewer");
    EXPECT_EQ(*playlists::model::playlist_name("  Road Trip  "), "Road Trip");
    EXPECT_EQ(*playlists::model::playlist_name("All"), "All"); // no reserved names
    PlaylistsDoc doc{1, {{"p1", "Road Trip", 1, 1, {}}}};
    EXPECT_EQ(doc.unique_name("road trip").error().display(),
              "a playlist named \"road trip\" already exists");
    EXPECT_TRUE(doc.unique_name("ROAD TRIP", std::string_view("p1")));
    EXPECT_EQ(doc.get_mut("p2").error().display(), "unknown playlist p2");
}

TEST(PlaylistRules, AddAndReorder) {
    PlaylistRecord p{"p", "P", 1, 1, {"a", "b", "c"}};
    EXPECT_EQ(*p.add("b"), false);
    EXPECT_EQ(*p.add("d"), true);
    EXPECT_EQ(p.track_ids, (std::vector<std::string>{"a", "b", "c", "d"}));
    const std::string refusal = "playlist order must list each take in it exactly once";
    for (const auto& bad : std::vector<std::vector<std::string>>{{"a", "b", "c"},
                                                                 {"a", "b", "c", "c"},
                                                                 {"a", "b", "c", "e"},
                                                                 {"a", "a", "b", "c", "d"}})
        EXPECT_EQ(p.reorder(bad).error().display(), refusal);
    EXPECT_EQ(*p.reorder({"a", "b", "c", "d"}), false);
    EXPECT_EQ(*p.reorder({"d", "c", "b", "a"}), true);
    EXPECT_EQ(p.track_ids, (std::vector<std::string>{"d", "c", "b", "a"}));

    PlaylistRecord full{"f", "F", 1, 1, {}};
    for (int i = 0; i < 5000; ++i)
        full.track_ids.push_back("t" + std::to_string(i));
    EXPECT_EQ(*full.add("t4999"), false); // already there, even when full
    EXPECT_EQ(full.add("new").error().display(), "a playlist holds at most 5000 takes");
}

TEST(PlaylistRules, LoadTimeCleanUp) {
    std::string ids = "[\"a\",\"\",\"a\",\"b\"";
    std::string many = "[";
    for (int i = 0; i < 6000; ++i)
        many += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    many += "]";
    const std::string text =
        R"({"version":1,"playlists":[)"
        R"({"id":"p1","name":" Mix ","createdAt":1,"updatedAt":2,"trackIds":)" +
        ids +
        R"(],"x":1},)"
        R"({"id":"p2","name":"mix","createdAt":1,"updatedAt":2,"trackIds":[]},)"
        R"({"id":"","name":"Empty id","createdAt":1,"updatedAt":2,"trackIds":[]},)"
        R"({"id":"p3","name":")" +
        std::string(81, 'n') +
        R"(","createdAt":1,"updatedAt":2,"trackIds":[]},)"
        R"({"id":"p1","name":"Again","createdAt":1,"updatedAt":2,"trackIds":[]},)"
        R"({"id":"p4","name":"Long","createdAt":1,"updatedAt":2,"trackIds":)" +
        many + "}]}";
    auto parsed = playlists::store::PlaylistStore::parse(text);
    ASSERT_TRUE(std::holds_alternative<PlaylistsDoc>(parsed));
    const auto& doc = std::get<PlaylistsDoc>(parsed);
    EXPECT_EQ(names(doc.playlists), "Mix;Long;");
    EXPECT_EQ(doc.playlists[0].track_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(doc.playlists[1].track_ids.size(), 5000u);
    EXPECT_EQ(doc.playlists[1].track_ids.back(), "t4999");
    // Unknown keys are not written back.
    EXPECT_EQ(playlists::store::PlaylistStore::serialize(doc).find("\"x\""), std::string::npos);
}

struct PlaylistFixture : TracksFixture {
    fs::path file = root / "playlists.json";
    PlaylistFixture() {
        make_track(kA, 1);
        make_track(kB, 2);
        make_track(kC, 3);
    }
    PlaylistRecord create(const std::string& name) {
        auto r = run_awaitable(library->create_playlist(name));
        EXPECT_TRUE(r) << r.error().display();
        return *r;
    }
    std::vector<PlaylistRecord> listed() {
        auto r = run_awaitable(library->list_playlists());
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : std::vector<PlaylistRecord>{};
    }
};

TEST(Playlists, NoFileListsEmptyAndTheFirstCreateWrites) {
    PlaylistFixture f;
    EXPECT_TRUE(f.listed().empty());
    EXPECT_FALSE(fs::exists(f.file));
    auto trip = f.create("  Road Trip  ");
    EXPECT_EQ(trip.name, "Road Trip");
    EXPECT_TRUE(identity::is_track_id(trip.id));
    EXPECT_EQ(trip.created_at, f.clock_ms);
    EXPECT_EQ(trip.updated_at, f.clock_ms);
    EXPECT_EQ(read_file(f.file),
              "{\n  \"version\": 1,\n  \"playlists\": [\n    {\n      \"id\": \"" + trip.id +
                  "\",\n      \"name\": \"Road Trip\",\n      \"createdAt\": 1700000000000,\n"
                  "      \"updatedAt\": 1700000000000,\n      \"trackIds\": []\n    }\n  ]\n}\n");
    EXPECT_FALSE(fs::exists(f.root / "playlists.json.tmp"));
    auto clash = run_awaitable(f.library->create_playlist("road trip"));
    EXPECT_EQ(clash.error().display(), "a playlist named \"road trip\" already exists");
    auto blank = run_awaitable(f.library->create_playlist(" "));
    EXPECT_EQ(blank.error().display(), "playlist name is required");
}

TEST(Playlists, RenameAddRemoveReorderDelete) {
    PlaylistFixture f;
    auto p = f.create("Mix");
    auto q = f.create("Other");
    f.clock_ms += 10;
    auto same = run_awaitable(f.library->rename_playlist(p.id, "Mix"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->updated_at, p.updated_at);
    auto recased = run_awaitable(f.library->rename_playlist(p.id, "MIX"));
    ASSERT_TRUE(recased);
    EXPECT_EQ(recased->name, "MIX");
    EXPECT_EQ(recased->updated_at, f.clock_ms);
    // A clash is reported before the missing playlist.
    EXPECT_EQ(run_awaitable(f.library->rename_playlist("nope", "other")).error().display(),
              "a playlist named \"other\" already exists");
    EXPECT_EQ(run_awaitable(f.library->rename_playlist("nope", "x")).error().display(),
              "unknown playlist nope");

    ASSERT_TRUE(run_awaitable(f.library->add_to_playlist(p.id, kA)));
    ASSERT_TRUE(run_awaitable(f.library->add_to_playlist(p.id, kB)));
    auto again = run_awaitable(f.library->add_to_playlist(p.id, kA));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->track_ids, (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(run_awaitable(f.library->add_to_playlist(p.id, "zz")).error().display(),
              "unknown track zz");
    EXPECT_EQ(run_awaitable(f.library->add_to_playlist("nope", kA)).error().display(),
              "unknown playlist nope");

    ASSERT_TRUE(run_awaitable(f.library->trash_track(kC)));
    EXPECT_EQ(run_awaitable(f.library->add_to_playlist(p.id, kC)).error().display(),
              "a take in the trash cannot be added to a playlist");
    ASSERT_TRUE(run_awaitable(f.library->trash_track(kB)));
    EXPECT_EQ(f.listed()[0].track_ids.size(), 2u); // a take trashed after it was added stays

    const std::string before = read_file(f.file);
    auto reorder_same = run_awaitable(f.library->reorder_playlist(p.id, {kA, kB}));
    ASSERT_TRUE(reorder_same);
    auto not_there = run_awaitable(f.library->remove_from_playlist(p.id, kC));
    ASSERT_TRUE(not_there);
    EXPECT_EQ(read_file(f.file), before);
    EXPECT_EQ(run_awaitable(f.library->reorder_playlist(p.id, {kA, kA})).error().display(),
              "playlist order must list each take in it exactly once");
    auto reordered = run_awaitable(f.library->reorder_playlist(p.id, {kB, kA}));
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->track_ids, (std::vector<std::string>{kB, kA}));
    auto removed = run_awaitable(f.library->remove_from_playlist(p.id, kB));
    EXPECT_EQ(removed->track_ids, (std::vector<std::string>{kA}));

    auto r = f.create("Third");
    auto deleted = run_awaitable(f.library->delete_playlist(q.id));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->id, q.id);
    EXPECT_EQ(names(f.listed()), "MIX;Third;");
    EXPECT_EQ(run_awaitable(f.library->delete_playlist(q.id)).error().display(),
              "unknown playlist " + q.id);
    (void)r;

    // The next start reads what was saved.
    f.reopen();
    EXPECT_EQ(names(f.listed()), "MIX;Third;");
}

TEST(Playlists, TakesThatLeftTheLibraryArePrunedWithTheNextSavedOperation) {
    PlaylistFixture f;
    auto p = f.create("Mix");
    ASSERT_TRUE(run_awaitable(f.library->add_to_playlist(p.id, kA)));
    ASSERT_TRUE(run_awaitable(f.library->add_to_playlist(p.id, kB)));
    ASSERT_TRUE(run_awaitable(f.library->delete_track(kA)));
    f.clock_ms += 100;

    // A failing operation saves nothing, not even the pruning.
    const std::string before = read_file(f.file);
    EXPECT_FALSE(run_awaitable(f.library->rename_playlist("nope", "x")));
    EXPECT_EQ(read_file(f.file), before);

    auto listed = f.listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].track_ids, (std::vector<std::string>{kB}));
    EXPECT_EQ(listed[0].updated_at, f.clock_ms);
    EXPECT_EQ(read_file(f.file).find(kA), std::string::npos); // the listing saved the pruning
}

TEST(Playlists, DamagedDocumentsAreSetAsideUnderAUniqueName) {
    for (const char* text : {"not json", R"({"playlists":[]})", R"({"version":0,"playlists":[]})",
                             R"({"version":1,"playlists":[{"id":"x"}]})", "[]"}) {
        PlaylistFixture f;
        write_file(f.file, text);
        EXPECT_TRUE(f.listed().empty()) << text;
        const fs::path aside = f.root / "playlists.json.1700000000000.corrupt";
        EXPECT_EQ(read_file(aside), text);
        EXPECT_FALSE(fs::exists(f.file));
        f.create("Fresh");
        EXPECT_EQ(read_file(aside), text);
        EXPECT_EQ(f.events("playlists document set aside").size(), 1u);

        // A second damaged file never replaces the first copy.
        write_file(f.file, "again");
        f.reopen();
        EXPECT_TRUE(f.listed().empty());
        EXPECT_EQ(read_file(aside), text);
        EXPECT_EQ(read_file(f.root / "playlists.json.1700000000000-1.corrupt"), "again");
    }
}

TEST(Playlists, NewerDocumentIsReadAsEmptyAndNeverRewritten) {
    PlaylistFixture f;
    const std::string text = R"({"version":2,"playlists":[],"folders":[]})";
    write_file(f.file, text);
    EXPECT_TRUE(f.listed().empty());
    auto made = run_awaitable(f.library->create_playlist("Mix"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(),
              "playlists document was written by a newer version of Quarn (version 2); update "
              "Quarn to change your playlists");
    EXPECT_EQ(read_file(f.file), text);
    EXPECT_EQ(names_in(f.root).count("playlists.json.1700000000000.corrupt"), 0u);
}

TEST(Playlists, WhenSettingAsideFailsTheDocumentIsNeverSavedOver) {
    PlaylistFixture f;
    write_file(f.file, "damaged");
    // Every name a copy could be set aside under is taken (earlier copies are never replaced).
    write_file(f.root / "taken", "");
    ASSERT_TRUE(fs::exists(f.root / "taken"));
    const std::string stem = "playlists.json.1700000000000";
    fs::create_hard_link(f.root / "taken", f.root / (stem + ".corrupt"));
    for (int i = 1; i <= 10000; ++i)
        fs::create_hard_link(f.root / "taken",
                             f.root / (stem + "-" + std::to_string(i) + ".corrupt"));
    EXPECT_TRUE(f.listed().empty());
    auto made = run_awaitable(f.library->create_playlist("Mix"));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), "playlists document could not be set aside; playlists are "
                                      "read-only until it is repaired");
    EXPECT_EQ(read_file(f.file), "damaged");
    EXPECT_EQ(f.events("playlists document could not be set aside").size(), 1u);
    // A listing still answers.
    EXPECT_TRUE(f.listed().empty());
}

TEST(Playlists, ReadErrorsHoldNothingAndAreTriedAgain) {
    PlaylistFixture f;
    write_file(f.file, "{\"version\":1,\"playlists\":[],\"x\":\"\xff\"}");
    auto listed = run_awaitable(f.library->list_playlists());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(), "stream did not contain valid UTF-8");
    EXPECT_TRUE(fs::exists(f.file));
    write_file(f.file, R"({"version":1,"playlists":[]})");
    EXPECT_TRUE(f.listed().empty());
}

TEST(Playlists, ADocumentOverTheCapIsRefusedUnreadAndLeftInPlace) {
    PlaylistFixture f;
    write_sparse(f.file, playlists::model::kMaxFileBytes + 1);
    const std::uint64_t peak_before = peak_resident_bytes();
    for (int i = 0; i < 2; ++i) {
        auto listed = run_awaitable(f.library->list_playlists());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "playlists document is larger than 67108864 bytes; it "
                                            "is left as it is and not read");
        EXPECT_FALSE(run_awaitable(f.library->create_playlist("Mix")));
    }
    EXPECT_LT(peak_resident_bytes(), peak_before + (std::uint64_t{32} << 20));
    EXPECT_EQ(fs::file_size(f.file), playlists::model::kMaxFileBytes + 1);
    EXPECT_EQ(names_in(f.root).count("playlists.json.1700000000000.corrupt"), 0u);
    EXPECT_TRUE(f.events("playlists document set aside").empty());
}

TEST(Playlists, AChangeThatWouldPassTheCapIsRefusedAndNothingWritten) {
    TempDir dir;
    const fs::path file = dir / "playlists.json";
    playlists::store::PlaylistStore store(doc_store::DocumentFile(file, "playlists", 200));
    auto add = [&store](std::string name) {
        return run_awaitable(store.mutate<error::Unit>(
            [name](PlaylistsDoc& doc) -> error::Result<store::Change<error::Unit>> {
                doc.playlists.push_back(PlaylistRecord{"id-" + name, name, 1, 1, {}});
                return store::Change<error::Unit>{error::Unit{}, true};
            }));
    };
    ASSERT_TRUE(add("a"));
    const std::string saved = read_file(file);
    auto refused = add(std::string(200, 'b'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "playlists document would be larger than 200 bytes");
    EXPECT_EQ(read_file(file), saved);
}

TEST(Playlists, AFailedWriteKeepsTheHeldDocument) {
    PlaylistFixture f;
    f.create("Mix");
    // A folder where the temporary file would go makes the write fail.
    fs::create_directory(f.root / "playlists.json.tmp");
    EXPECT_FALSE(run_awaitable(f.library->create_playlist("Other")));
    fs::remove(f.root / "playlists.json.tmp");
    EXPECT_EQ(names(f.listed()), "Mix;");
    f.create("Other");
    EXPECT_EQ(names(f.listed()), "Mix;Other;");
}

} // namespace

} // namespace playlists_test
