// The library store's document: reading, setting aside, refusing; adding and listing tracks;
// folders.
#include "store_support.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <bit>
#include <tuple>

namespace store_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace quarn_library::testing::store_support;
using store::LibraryStore;
using store::NewTrack;

TEST(LibraryStoreDocument, MissingDocumentIsAnEmptyLibraryAndNothingIsWritten) {
    StoreFixture f;
    auto all = run_awaitable(f.store->list());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_FALSE(fs::exists(f.root));
    auto added = f.add(f.track("Night drive"));
    EXPECT_EQ(added.name, "Night drive");
    auto reread = store::parse_document(read_file(f.file));
    ASSERT_TRUE(reread);
    ASSERT_TRUE(std::holds_alternative<store::LibraryData>(*reread));
    EXPECT_EQ(std::get<store::LibraryData>(*reread).tracks.size(), 1u);
}

TEST(LibraryStoreDocument, EmptyLibraryText) {
    EXPECT_EQ(store::serialize_document(store::LibraryData{}),
              "{\n \"version\": 1,\n \"tracks\": [],\n \"folders\": [],\n \"prompts\": []\n}");
}

TEST(LibraryStoreDocument, SavedTextIsTheRenderersLayout) {
    StoreFixture f;
    f.add(f.track("a", 1.5));
    const std::string text = read_file(f.file);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\n  {\n   \"id\": \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"createdAt\": 1.5,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"rating\": 0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"tags\": []"), std::string::npos) << text;
}

TEST(LibraryStoreDocument, DocumentsThatAreNotLibraryDocumentsAreSetAside) {
    for (const char* text :
         {"not json", "[]", "{}", R"({"version":"1","tracks":[]})", R"({"version":0,"tracks":[]})",
          R"({"version":1})", R"({"version":1,"tracks":{}})", R"({"version":-3,"tracks":[]})"}) {
        StoreFixture f;
        write_file(f.file, text);
        auto all = run_awaitable(f.store->list());
        ASSERT_TRUE(all) << text;
        EXPECT_TRUE(all->empty());
        const std::string aside = "library.json.1700000000000.corrupt";
        EXPECT_EQ(names_in(f.root), std::set<std::string>{aside}) << text;
        EXPECT_EQ(read_file(f.root / aside), text);
        f.add(f.track("new"));
        auto saved = store::parse_document(read_file(f.file));
        ASSERT_TRUE(saved && std::holds_alternative<store::LibraryData>(*saved)) << text;
        EXPECT_EQ(read_file(f.root / aside), text);
    }
}

TEST(LibraryStoreDocument, AnEarlierQuarantinedCopyIsNeverOverwritten) {
    StoreFixture f;
    write_file(f.file, "first damage");
    ASSERT_TRUE(run_awaitable(f.store->list()));
    f.store = f.make();
    write_file(f.file, "second damage");
    ASSERT_TRUE(run_awaitable(f.store->list()));
    EXPECT_EQ(read_file(f.root / "library.json.1700000000000.corrupt"), "first damage");
    EXPECT_EQ(read_file(f.root / "library.json.1700000000000-1.corrupt"), "second damage");
}

TEST(LibraryStoreDocument, WhenSettingAsideFailsTheLibraryIsReadOnly) {
    StoreFixture f;
    write_file(f.file, "damaged");
    f.take_set_aside_names();
    (void)f.written();
    auto all = run_awaitable(f.store->list());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    auto added = run_awaitable(f.store->add(f.track("x")));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), store::kReadOnlyNotSetAside);
    EXPECT_FALSE(f.written());
    EXPECT_EQ(read_file(f.file), "damaged");
    // A change that changes nothing is still answered.
    auto unchanged = run_awaitable(
        f.store->mutate<int>([](store::LibraryData&) -> error::Result<store::Change<int>> {
            return store::Change<int>{7, false};
        }));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(*unchanged, 7);
    bool logged = false;
    for (auto& e : f.log->events())
        logged |= e.message == "library document could not be set aside" &&
                  e.level == log::LogLevel::Error;
    EXPECT_TRUE(logged);
}

// A newer version's document is told by its version before anything else of it is read: whatever
// its other members hold, even what this build's reader could not take at all, every operation
// says so, and it is neither set aside nor written over.
TEST(LibraryStoreDocument, NewerDocumentIsLeftAloneAndRefused) {
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const std::pair<std::string, const char*> newer[] = {
        {R"({"version":2,"tracks":[],"shelves":[]})", "2"},
        // Shapes of another version's: a document that is no library document to this build.
        {R"({"version":2,"tracks":{"a":1}})", "2"},
        {R"({"version":1.5,"tracks":[1],"prompts":"x"})", "1.5"},
        {R"({"version":1,"tracks":[],"version":3})", "3"},
        // Nested deeper than this build's reader goes.
        {R"({"version":2,"tracks":[],"deep":)" + deep + "}", "2"},
    };
    for (const auto& [text, version] : newer) {
        SCOPED_TRACE(text);
        StoreFixture f;
        write_file(f.file, text);
        (void)f.written();
        const std::string refused = std::string("library document was written by a newer version "
                                                "of Quarn (version ") +
                                    version + "); update Quarn to use this library";
        for (int i = 0; i < 2; ++i) {
            auto all = run_awaitable(f.store->list());
            ASSERT_FALSE(all);
            EXPECT_EQ(all.error().display(), refused);
            auto added = run_awaitable(f.store->add(f.track("x")));
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().display(), refused);
            auto folder = run_awaitable(f.store->create_folder("Mixes"));
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error().display(), refused);
        }
        EXPECT_FALSE(f.written());
        EXPECT_EQ(read_file(f.file), text);
        EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});
    }
}

TEST(LibraryStoreDocument, UnreadableRecordsRefuseEveryOperationWithoutQuarantine) {
    StoreFixture f;
    const std::string text =
        "{\"version\":1,\"tracks\":[" + track_json("a", 1) +
        R"(,{"createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]}]})";
    write_file(f.file, text);
    for (int i = 0; i < 2; ++i) {
        auto all = run_awaitable(f.store->list());
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().display(),
                  "library document has an unsupported shape: track: missing field `id`");
    }
    EXPECT_EQ(read_file(f.file), text);
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});

    // Nothing was held: the next operation reads the file again. A bad prompt is reported before
    // a bad track.
    write_file(f.file, R"({"version":1,"tracks":[1],"prompts":[{"id":"p"}]})");
    auto prompt = run_awaitable(f.store->list());
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().display(),
              "library document has an unsupported shape: prompt: missing field `text`");
}

TEST(LibraryStoreDocument, UnreadableFileFailsWithTheSystemError) {
    StoreFixture f;
    write_file(f.file, "{\"version\":1,\"tracks\":[],\"x\":\"\xff\"}");
    auto all = run_awaitable(f.store->list());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().display(), "stream did not contain valid UTF-8");
    fs::remove(f.file);
    fs::create_directory(f.file);
    auto dir = run_awaitable(f.store->list());
    ASSERT_FALSE(dir);
    ASSERT_TRUE(dir.error().as<error::Io>());
    EXPECT_EQ(dir.error().as<error::Io>()->error.code, std::errc::is_a_directory);
}

TEST(LibraryStoreDocument, ADocumentOverTheCapIsRefusedUnreadAndLeftInPlace) {
    StoreFixture f;
    write_sparse(f.file, store::kMaxDocumentBytes + 1);
    (void)f.written();
    const std::uint64_t peak_before = peak_resident_bytes();
    const std::string refusal =
        "library document is larger than 536870912 bytes; it is left as it is and not read";
    // Every operation is refused the same way, and none reads the file or moves it.
    for (int i = 0; i < 3; ++i) {
        auto all = run_awaitable(f.store->list());
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().display(), refusal);
        ASSERT_TRUE(all.error().as<error::Io>());
        EXPECT_EQ(all.error().as<error::Io>()->error.code, std::errc::file_too_large);
        auto added = run_awaitable(f.store->add(f.track("x")));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().display(), refusal);
    }
    EXPECT_LT(peak_resident_bytes(), peak_before + (std::uint64_t{64} << 20));
    EXPECT_FALSE(f.written());
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});
    EXPECT_EQ(fs::file_size(f.file), store::kMaxDocumentBytes + 1);

    // Once the document is within the cap again, it is read.
    fs::resize_file(f.file, 0);
    write_file(f.file, store::serialize_document(store::LibraryData{}));
    auto all = run_awaitable(f.store->list());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
}

TEST(LibraryStoreDocument, AChangeThatWouldPassTheCapIsRefusedAndNothingWritten) {
    StoreFixture f;
    const std::string empty = store::serialize_document(store::LibraryData{});
    // Room for the empty document and one small track, not for two.
    auto store = f.make(empty.size() + 400);
    auto first = run_awaitable(store->add(f.track("first")));
    ASSERT_TRUE(first) << first.error().display();
    const std::string saved = read_file(f.file);
    auto second = run_awaitable(store->add(f.track(std::string(400, 'p'))));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "library document would be larger than " +
                                            std::to_string(empty.size() + 400) + " bytes");
    EXPECT_EQ(read_file(f.file), saved);
    auto all = run_awaitable(store->list());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().prompt, "first");
}

TEST(LibraryStoreDocument, LoadRepairsAndDropsWhatTheDocumentDoesNotName) {
    StoreFixture f;
    write_file(
        f.file,
        "{\"version\":1.0,\"prompts\":5,\"shelves\":[1],\"folders\":[{\"id\":\"F\",\"name\":\"F\","
        "\"createdAt\":1,\"sortOrder\":0}],\"tracks\":[" +
            std::string(
                R"({"id":"a","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[],"folderId":"gone","keep":{"x":1}},)") +
            R"({"id":"b","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[],"folderId":""},)" +
            R"({"id":"c","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[],"folderId":"F"}]})");
    auto a = run_awaitable(f.store->get("a"));
    ASSERT_TRUE(a && *a);
    EXPECT_FALSE((*a)->folder_id);
    EXPECT_EQ(*(*run_awaitable(f.store->get("b")))->folder_id, "");
    EXPECT_EQ(*(*run_awaitable(f.store->get("c")))->folder_id, "F");
    f.add(f.track("new"));
    const std::string saved = read_file(f.file);
    EXPECT_EQ(saved.find("shelves"), std::string::npos);
    EXPECT_NE(saved.find("\"prompts\": []"), std::string::npos);
    EXPECT_NE(saved.find("\"keep\": {\n    \"x\": 1\n   }"), std::string::npos) << saved;
}

TEST(LibraryStoreDocument, FreeFormMembersHoldTheirNumbersInCanonicalForm) {
    StoreFixture f;
    const std::string sha(64, 'a');
    write_file(
        f.file,
        R"({"version":1,"tracks":[{"id":"a","createdAt":1,"updatedAt":1,"name":"n","prompt":"p",)"
        R"("filePath":"f","format":"wav","rating":0,"tags":[],)"
        R"("audio":{"frames":2.0,"big":9007199254740993,"rate":0.5,"low":-3},)"
        R"("config":{"steps":1e2,"zero":-0,"list":[4.0,-9007199254740993]},)"
        R"("lineage":{"parentId":"p","operation":"extend","sourceSha256":")" +
            sha +
            R"(","request":{"n":3.0}},)"
            R"("gainDb":5.0,"peaks":[-1.0,1.5]}]})");
    auto a = run_awaitable(f.store->get("a"));
    ASSERT_TRUE(a && *a);
    const auto& t = **a;
    ASSERT_TRUE(t.audio && t.config && t.lineage && t.lineage->request);
    const auto& audio = t.audio->get_object();
    EXPECT_EQ(audio.at("frames"), json::Json(std::uint64_t{2}));
    EXPECT_TRUE(audio.at("frames").is_uint64());
    EXPECT_EQ(audio.at("big"), json::Json(std::uint64_t{9007199254740992ull}));
    EXPECT_EQ(audio.at("rate"), json::Json(0.5));
    EXPECT_EQ(audio.at("low"), json::Json(std::int64_t{-3}));
    const auto& config = t.config->get_object();
    EXPECT_TRUE(config.at("steps").is_uint64());
    EXPECT_EQ(config.at("steps").get_uint64(), 100u);
    EXPECT_TRUE(config.at("zero").is_uint64());
    EXPECT_EQ(config.at("list").get_array()[0], json::Json(std::uint64_t{4}));
    EXPECT_EQ(config.at("list").get_array()[1], json::Json(std::int64_t{-9007199254740992ll}));
    EXPECT_EQ(t.lineage->request->get_object().at("n"), json::Json(std::uint64_t{3}));
    EXPECT_EQ(*json::get(t.extra, "gainDb"), json::Json(std::uint64_t{5}));
    EXPECT_EQ(json::get(t.extra, "peaks")->get_array()[0], json::Json(std::int64_t{-1}));
}

TEST(LibraryStoreTracks, NewestFirstKeepsDocumentOrderAmongEqualTimes) {
    StoreFixture f;
    write_file(f.file, "{\"version\":1,\"tracks\":[" + track_json("a", 5) + "," +
                           track_json("b", 5) + "," + track_json("c", 9) + "," +
                           track_json("d", 1) + "]}");
    EXPECT_EQ(f.listed_ids(), (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(LibraryStoreTracks, TrashedIdsInByteOrder) {
    StoreFixture f;
    std::string b = track_json("b", 1), a = track_json("a", 2), c = track_json("c", 3);
    b.insert(b.size() - 1, ",\"trashedAt\":5");
    a.insert(a.size() - 1, ",\"trashedAt\":6");
    write_file(f.file, "{\"version\":1,\"tracks\":[" + b + "," + a + "," + c + "]}");
    EXPECT_EQ(*run_awaitable(f.store->trashed_ids()), (std::vector<std::string>{"a", "b"}));
}

TEST(LibraryStoreTracks, AddFillsWhatIsMissing) {
    StoreFixture f;
    NewTrack t = f.track("Night drive\nsecond line");
    t.seed = 7;
    auto r = f.add(t);
    EXPECT_EQ(r.name, "Night drive \u2014 7");
    EXPECT_EQ(r.created_at.value(), 1700000000000.0);
    EXPECT_EQ(r.updated_at.value(), 1700000000000.0);
    EXPECT_EQ(r.rating.value(), 0.0);
    EXPECT_TRUE(r.tags.empty());
    EXPECT_EQ(r.id, identity::make_ulid(1700000000000.0,
                                        std::vector<unsigned char>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                                   11, 12, 13, 14, 15}));
    NewTrack given = f.track("x", 42);
    given.id = r.id;
    given.name = "Given";
    given.tags = std::vector<std::string>{"t"};
    auto second = f.add(given);
    EXPECT_EQ(second.created_at.value(), 42.0);
    // The given id is not checked: the first record of an id is the one found.
    auto found = run_awaitable(f.store->get(r.id));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, r.name);
    EXPECT_EQ(run_awaitable(f.store->list())->size(), 2u);
}

TEST(LibraryStoreTracks, AddWithUnknownParentIsRefusedAndNothingWritten) {
    StoreFixture f;
    NewTrack t = f.track("x");
    t.lineage = lineage::TrackLineage{"01hf7yat000000000000000000", "cover", {},   {},
                                      std::string(64, 'a'),         {},      false};
    auto r = run_awaitable(f.store->add(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unknown parent track 01hf7yat000000000000000000");
    EXPECT_FALSE(fs::exists(f.file));
}

TEST(LibraryStoreTracks, FailedWriteChangesNothing) {
    StoreFixture f;
    f.add(f.track("first"));
    const std::string before = read_file(f.file);
    f.block_writes();
    auto r = run_awaitable(f.store->add(f.track("second")));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().as<error::Io>());
    EXPECT_EQ(r.error().as<error::Io>()->error.code, std::errc::is_a_directory);
    EXPECT_EQ(run_awaitable(f.store->list())->size(), 1u);
    EXPECT_EQ(read_file(f.file), before);
}

TEST(LibraryStoreTracks, ConcurrentAddsAreSavedInLockOrder) {
    StoreFixture f;
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [&]() -> boost::asio::awaitable<void> {
        NewTrack one = f.track("one");
        NewTrack two = f.track("two");
        auto [a, b] = co_await (f.store->add(std::move(one)) && f.store->add(std::move(two)));
        EXPECT_TRUE(a);
        EXPECT_TRUE(b);
    };
    run_awaitable(both());
    auto reread = store::parse_document(read_file(f.file));
    ASSERT_TRUE(reread);
    const auto& tracks = std::get<store::LibraryData>(*reread).tracks;
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].prompt, "one");
    EXPECT_EQ(tracks[1].prompt, "two");
}

TEST(LibraryStoreTracks, MustGet) {
    std::vector<store::TrackRecord> tracks(2);
    tracks[0].id = "a";
    tracks[1].id = "a";
    tracks[1].name = "second";
    auto found = store::must_get(std::span<const store::TrackRecord>(tracks), "a");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, &tracks[0]);
    auto missing = store::must_get(std::span<const store::TrackRecord>(tracks), "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "unknown track b");
}

TEST(LibraryStoreFolders, ListedInDisplayOrder) {
    StoreFixture f;
    write_file(f.file, R"({"version":1,"tracks":[],"folders":[)"
                       R"({"id":"b","name":"beta","createdAt":1,"sortOrder":1},)"
                       R"({"id":"a","name":"Alpha","createdAt":1,"sortOrder":1},)"
                       R"({"id":"c","name":"gamma","createdAt":1,"sortOrder":0}]})");
    auto folders = run_awaitable(f.store->list_folders());
    ASSERT_TRUE(folders);
    std::vector<std::string> ids;
    for (const auto& folder : *folders)
        ids.push_back(folder.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

} // namespace

} // namespace store_test
