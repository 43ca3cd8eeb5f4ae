#include "support.hpp"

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
using store::LibraryStore;
using store::NewTrack;

// The real file document, with failures switched on by the test.
class ScriptedDocument final : public store::DocumentIo {
public:
    explicit ScriptedDocument(std::shared_ptr<store::DocumentIo> inner)
        : inner_(std::move(inner)) {}
    boost::asio::awaitable<std::expected<std::string, error::IoError>> read() override {
        ++reads;
        co_return co_await inner_->read();
    }
    boost::asio::awaitable<std::expected<void, error::IoError>> write(std::string text) override {
        ++writes;
        if (fail_write) co_return std::unexpected(error::IoError::from_errno(ENOSPC));
        co_return co_await inner_->write(std::move(text));
    }
    boost::asio::awaitable<std::expected<void, error::IoError>> quarantine() override {
        ++quarantines;
        if (fail_quarantine) co_return std::unexpected(error::IoError::from_errno(EXDEV));
        co_return co_await inner_->quarantine();
    }
    int reads = 0, writes = 0, quarantines = 0;
    bool fail_write = false, fail_quarantine = false;

private:
    std::shared_ptr<store::DocumentIo> inner_;
};

struct StoreFixture {
    TempDir dir;
    fs::path root = dir / "tracks";
    fs::path file = root / "library.json";
    std::int64_t now_ms = 1700000000000;
    std::shared_ptr<ScriptedDocument> doc =
        std::make_shared<ScriptedDocument>(store::file_document(file, [this] { return now_ms; }));
    std::shared_ptr<log::MemoryLog> log = std::make_shared<log::MemoryLog>();
    unsigned char next = 0;
    std::unique_ptr<LibraryStore> store = make();

    std::unique_ptr<LibraryStore> make(std::shared_ptr<store::DocumentIo> io = nullptr) {
        return std::make_unique<LibraryStore>(store::StoreDeps{
            io ? std::move(io) : doc, [this] { return static_cast<double>(now_ms); },
            [this](std::size_t n) {
                std::vector<unsigned char> out(n);
                for (auto& b : out)
                    b = next++;
                return out;
            },
            log});
    }
    NewTrack track(std::string prompt, std::optional<double> created = {}) {
        NewTrack t;
        t.prompt = std::move(prompt);
        t.file_path = "/x/audio.wav";
        t.format = "wav";
        if (created) t.created_at = quarn_json::Finite::or_zero(*created);
        return t;
    }
    store::TrackRecord add(NewTrack t) {
        auto r = run_awaitable(store->add(std::move(t)));
        EXPECT_OK(r);
        return *r;
    }
    std::vector<std::string> listed_ids() {
        auto all = run_awaitable(store->list());
        EXPECT_TRUE(all);
        std::vector<std::string> out;
        for (auto& t : *all)
            out.push_back(t.id);
        return out;
    }
};

constexpr const char* kTrack =
    R"({"id":"%","createdAt":%T,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})";

std::string track_json(std::string id, double created) {
    std::string s = kTrack;
    s.replace(s.find("%T"), 2, quarn_json::js_number_to_string(created));
    s.replace(s.find('%'), 1, id);
    return s;
}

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
    f.doc->fail_quarantine = true;
    auto all = run_awaitable(f.store->list());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    auto added = run_awaitable(f.store->add(f.track("x")));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), store::kReadOnlyNotSetAside);
    EXPECT_EQ(f.doc->writes, 0);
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

TEST(LibraryStoreDocument, NewerDocumentIsLeftAloneAndRefused) {
    StoreFixture f;
    const std::string text = R"({"version":2,"tracks":[],"shelves":[]})";
    write_file(f.file, text);
    for (int i = 0; i < 2; ++i) {
        auto all = run_awaitable(f.store->list());
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().display(),
                  "library document was written by a newer version of Quarn (version 2); update "
                  "Quarn to use this library");
        auto added = run_awaitable(f.store->add(f.track("x")));
        ASSERT_FALSE(added);
    }
    EXPECT_EQ(f.doc->writes, 0);
    EXPECT_EQ(f.doc->quarantines, 0);
    EXPECT_EQ(read_file(f.file), text);
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});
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
    EXPECT_EQ(f.doc->reads, 2);
    EXPECT_EQ(read_file(f.file), text);
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});

    // A bad prompt is reported before a bad track.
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
    EXPECT_EQ(f.doc->writes, 0);
    EXPECT_FALSE(fs::exists(f.file));
}

TEST(LibraryStoreTracks, FailedWriteChangesNothing) {
    StoreFixture f;
    f.add(f.track("first"));
    const std::string before = read_file(f.file);
    f.doc->fail_write = true;
    auto r = run_awaitable(f.store->add(f.track("second")));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().as<error::Io>());
    EXPECT_EQ(r.error().as<error::Io>()->error.code.value(), ENOSPC);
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

// Renames the first track with the id and reports the outcome the test asks for.
struct Rename {
    std::string id;
    std::string name;
    enum { Keep, Refuse, Unchanged, Throw } outcome = Keep;

    error::Result<store::Change<error::Unit>> operator()(store::LibraryData& doc) const {
        auto t = store::must_get(std::span<store::TrackRecord>(doc.tracks), id);
        if (!t) return std::unexpected(t.error());
        (*t)->name = name;
        if (outcome == Refuse) return error::fail("refused");
        if (outcome == Throw) throw std::runtime_error("thrown");
        return store::Change<error::Unit>{error::Unit{}, outcome == Keep};
    }
};

std::string name_of(LibraryStore& s, const std::string& id) {
    auto t = run_awaitable(s.get(id));
    EXPECT_TRUE(t && *t);
    return t && *t ? (**t).name : std::string();
}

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
    const int writes = f.doc->writes;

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

    EXPECT_EQ(f.doc->writes, writes);
    EXPECT_EQ(read_file(f.file), before);
}

TEST(LibraryStoreTracks, AfterAFailedWriteTheNextEditWritesOnlyWhatItChanged) {
    StoreFixture f;
    const auto a = f.add(f.track("a", 1));
    const auto b = f.add(f.track("b", 2));
    f.doc->fail_write = true;
    EXPECT_FALSE(run_awaitable(f.store->mutate<error::Unit>(Rename{a.id, "lost"})));
    EXPECT_FALSE(run_awaitable(f.store->add(f.track("lost too", 3))));
    EXPECT_EQ(name_of(*f.store, a.id), a.name);
    f.doc->fail_write = false;
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{b.id, "kept"})));
    auto doc = std::get<store::LibraryData>(*store::parse_document(read_file(f.file)));
    ASSERT_EQ(doc.tracks.size(), 2u);
    EXPECT_EQ(doc.tracks[0].name, a.name);
    EXPECT_EQ(doc.tracks[1].name, "kept");
    EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
}

// Edits of one record (rename, tags, rating) change that record alone: only it is compared with
// the saved copy or put back, and the text written is still the whole changed document's, both
// for the library's own file (written in pieces) and for any other document.
TEST(LibraryStoreDocument, OneTrackEditsWriteExactlyTheChangedDocument) {
    for (const bool own_file : {true, false}) {
        SCOPED_TRACE(own_file ? "the library's file" : "another document");
        StoreFixture f;
        for (int i = 0; i < 5; ++i) {
            NewTrack t = f.track("prompt " + std::to_string(i), i + 1);
            t.id = "t" + std::to_string(i);
            f.add(std::move(t));
        }
        f.store = f.make(own_file ? store::file_document(f.file) : nullptr);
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

        if (!own_file) {
            // A failed write puts the record back; the next edit writes only its own change.
            f.doc->fail_write = true;
            EXPECT_FALSE(rename("t3", "lost", true));
            f.doc->fail_write = false;
            check();
        }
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

// Sameness bit for bit: numbers by their bits, free-form values of the same kinds with their
// members in the same order.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

bool same_value(const json::Json& a, const json::Json& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_double()) return same_bits(a.get_double(), b.get_double());
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_value);
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& m, const auto& n) {
            return m.key() == n.key() && same_value(m.value(), n.value());
        });
    }
    return a == b;
}

bool same_value(const std::optional<json::Json>& a, const std::optional<json::Json>& b) {
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}

void expect_same_record(const store::TrackRecord& got, const store::TrackRecord& want) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_TRUE(same_bits(got.created_at.value(), want.created_at.value()));
    EXPECT_TRUE(same_bits(got.updated_at.value(), want.updated_at.value()));
    EXPECT_EQ(
        std::tie(got.name, got.prompt, got.lyrics, got.file_path, got.format, got.preset),
        std::tie(want.name, want.prompt, want.lyrics, want.file_path, want.format, want.preset));
    EXPECT_EQ(std::tie(got.engine_plugin_id, got.engine_plugin_version, got.generation_job_id,
                       got.tags, got.cover_path, got.folder_id),
              std::tie(want.engine_plugin_id, want.engine_plugin_version, want.generation_job_id,
                       want.tags, want.cover_path, want.folder_id));
    EXPECT_TRUE(same_bits(got.requested_duration_sec, want.requested_duration_sec));
    EXPECT_TRUE(same_bits(got.duration_sec, want.duration_sec));
    EXPECT_TRUE(same_bits(got.seed, want.seed));
    EXPECT_TRUE(same_bits(got.rating.value(), want.rating.value()));
    EXPECT_TRUE(same_bits(got.trashed_at, want.trashed_at));
    EXPECT_TRUE(same_value(got.audio, want.audio));
    EXPECT_TRUE(same_value(got.config, want.config));
    EXPECT_TRUE(same_value(json::Json(got.extra), json::Json(want.extra)));
    ASSERT_EQ(got.lineage.has_value(), want.lineage.has_value());
    if (!want.lineage) return;
    const auto &g = *got.lineage, &w = *want.lineage;
    EXPECT_EQ(std::tie(g.parent_id, g.operation, g.source_sha256, g.parent_removed),
              std::tie(w.parent_id, w.operation, w.source_sha256, w.parent_removed));
    ASSERT_EQ(g.region.has_value(), w.region.has_value());
    if (w.region) {
        EXPECT_TRUE(same_bits(g.region->start_sec, w.region->start_sec));
        EXPECT_TRUE(same_bits(g.region->end_sec, w.region->end_sec));
    }
    EXPECT_TRUE(same_bits(g.strength, w.strength));
    EXPECT_TRUE(same_value(g.request, w.request));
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
        f.doc->fail_write = true;
        EXPECT_FALSE(touched(true, false));
        f.doc->fail_write = false;
        expect_as_made();
    }
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{"t1", "kept"})));
    Doc expected;
    expected.tracks = made;
    expected.tracks[1].name = "kept";
    EXPECT_EQ(read_file(f.file), store::serialize_document(expected));
}

// The members of a stored record as its field list names them (and `extra`, for a record that
// keeps the members the list does not name), each reached from a track, for tests that must
// cover every member whatever the record holds.
template <class T>
concept ListedRecord = requires {
    T::json_fields();
};

template <class M> using MemberOf = std::function<M&(store::TrackRecord&)>;

struct Variation {
    std::string what;
    std::function<void(store::TrackRecord&)> apply;
};
using Variations = std::vector<Variation>;

// Declared first: each finds the others for the members it holds.
template <class T>
void add_variations(const std::string& what, MemberOf<std::vector<T>> at, Variations& out);
template <class T>
void add_variations(const std::string& what, MemberOf<std::optional<T>> at, Variations& out);
template <ListedRecord R>
void add_variations(const std::string& what, MemberOf<R> at, Variations& out);
template <class T> bool same_member(const std::optional<T>& a, const std::optional<T>& b);
template <class T> bool same_member(const std::vector<T>& a, const std::vector<T>& b);
template <ListedRecord R> bool same_member(const R& a, const R& b);

double sign_flipped(double d) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) ^ (std::uint64_t{1} << 63));
}

// Another value of the same member: a number of the other integer kind, a double of the other
// sign (a zero turns into a negative zero, which writes as the same text), or a change deep
// inside a list or an object.
void vary(json::Json& v) {
    switch (v.kind()) {
    case boost::json::kind::null:
        v = false;
        return;
    case boost::json::kind::bool_:
        v = !v.get_bool();
        return;
    case boost::json::kind::int64:
        if (v.get_int64() >= 0)
            v = static_cast<std::uint64_t>(v.get_int64());
        else
            v = static_cast<double>(v.get_int64());
        return;
    case boost::json::kind::uint64:
        v = static_cast<double>(v.get_uint64());
        return;
    case boost::json::kind::double_:
        v = sign_flipped(v.get_double());
        return;
    case boost::json::kind::string:
        v.get_string().append("~");
        return;
    case boost::json::kind::array:
        if (v.get_array().empty())
            v.get_array().emplace_back(nullptr);
        else
            vary(v.get_array().front());
        return;
    case boost::json::kind::object:
        if (v.get_object().empty())
            v.get_object().emplace("~", nullptr);
        else
            vary(v.get_object().begin()->value());
        return;
    }
}

void add_variations(const std::string& what, MemberOf<std::string> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) += "~"; }});
}
void add_variations(const std::string& what, MemberOf<bool> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) = !at(t); }});
}
void add_variations(const std::string& what, MemberOf<double> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { at(t) = sign_flipped(at(t)); }});
}
void add_variations(const std::string& what, MemberOf<quarn_json::Finite> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) {
                       at(t) = *quarn_json::Finite::make(sign_flipped(at(t).value()));
                   }});
}
void add_variations(const std::string& what, MemberOf<json::JsonMap> at, Variations& out) {
    out.push_back({what + " (a member changed)",
                   [at](store::TrackRecord& t) { vary(at(t).begin()->value()); }});
    out.push_back(
        {what + " (a member more)", [at](store::TrackRecord& t) { at(t).emplace("~", 0); }});
    out.push_back({what + " (members reordered)", [at](store::TrackRecord& t) {
                       json::JsonMap& o = at(t);
                       json::JsonMap reordered;
                       for (auto it = o.end(); it != o.begin();) {
                           --it;
                           reordered.emplace(it->key(), it->value());
                       }
                       o = std::move(reordered);
                   }});
}
void add_variations(const std::string& what, MemberOf<json::Json> at, Variations& out) {
    out.push_back({what, [at](store::TrackRecord& t) { vary(at(t)); }});
    out.push_back({what + " (another kind)", [at](store::TrackRecord& t) { at(t) = "~"; }});
    add_variations(what, MemberOf<json::JsonMap>([at](store::TrackRecord& t) -> json::JsonMap& {
                       return at(t).as_object();
                   }),
                   out);
}
template <class T>
void add_variations(const std::string& what, MemberOf<std::vector<T>> at, Variations& out) {
    out.push_back(
        {what + " (an item more)", [at](store::TrackRecord& t) { at(t).emplace_back(); }});
    add_variations(what + "[0]",
                   MemberOf<T>([at](store::TrackRecord& t) -> T& { return at(t).front(); }), out);
}
template <class T>
void add_variations(const std::string& what, MemberOf<std::optional<T>> at, Variations& out) {
    out.push_back({what + " (absent)", [at](store::TrackRecord& t) { at(t).reset(); }});
    add_variations(what, MemberOf<T>([at](store::TrackRecord& t) -> T& { return *at(t); }), out);
}
template <ListedRecord R>
void add_variations(const std::string& what, MemberOf<R> at, Variations& out) {
    auto each = [&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::member_type;
        add_variations(
            what + "." + std::string(field.key),
            MemberOf<M>([at, p = field.member](store::TrackRecord& t) -> M& { return at(t).*p; }),
            out);
    };
    std::apply([&each](const auto&... field) { (each(field), ...); }, R::json_fields());
    if constexpr (quarn_json::unknown_policy<R>() == quarn_json::Unknown::Keep)
        add_variations(what + ".extra",
                       MemberOf<json::JsonMap>(
                           [at](store::TrackRecord& t) -> json::JsonMap& { return at(t).extra; }),
                       out);
}

// Sameness bit for bit, member by member as the field lists name them.
bool same_member(const std::string& a, const std::string& b) {
    return a == b;
}
bool same_member(bool a, bool b) {
    return a == b;
}
bool same_member(double a, double b) {
    return same_bits(a, b);
}
bool same_member(const quarn_json::Finite& a, const quarn_json::Finite& b) {
    return same_bits(a.value(), b.value());
}
bool same_member(const json::Json& a, const json::Json& b) {
    return same_value(a, b);
}
bool same_member(const json::JsonMap& a, const json::JsonMap& b) {
    return same_value(json::Json(a), json::Json(b));
}
template <class T> bool same_member(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || same_member(*a, *b));
}
template <class T> bool same_member(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const T& x, const T& y) { return same_member(x, y); });
}
template <ListedRecord R> bool same_member(const R& a, const R& b) {
    bool same = std::apply(
        [&](const auto&... field) {
            return (same_member(a.*field.member, b.*field.member) && ...);
        },
        R::json_fields());
    if constexpr (quarn_json::unknown_policy<R>() == quarn_json::Unknown::Keep)
        same = same && same_member(a.extra, b.extra);
    return same;
}

// A track with every member present, in the form a document reads back to (numbers of free-form
// members in canonical form), and a folder its folderId names.
store::LibraryData document_with_every_member() {
    store::LibraryData doc;
    folders::FolderRecord folder;
    folder.id = "F";
    folder.name = "Folder";
    doc.folders.push_back(folder);
    for (int i = 0; i < 3; ++i) {
        store::TrackRecord t;
        t.id = "t" + std::to_string(i);
        t.created_at = quarn_json::Finite::or_zero(1000.0 * (i + 1));
        t.updated_at = quarn_json::Finite::or_zero(2000.5);
        t.name = "name \u2014 " + std::to_string(i);
        t.prompt = "prompt";
        t.lyrics = "lyrics";
        t.requested_duration_sec = 0.0;
        t.duration_sec = 12.5;
        t.audio = *json::parse(
            R"({"frames":18446744073709551615,"offset":-44,"rate":48000,"seconds":2.5,)"
            R"("zero":0,"codec":"pcm","none":null,"flag":true,"list":[1,2.5,"x",{"k":[]}]})");
        t.file_path = "/x/" + t.id + "/audio.wav";
        t.format = "wav";
        t.preset = "default";
        t.engine_plugin_id = "engine";
        t.engine_plugin_version = "1.0";
        t.generation_job_id = "job";
        t.seed = 7.0;
        t.config = *json::parse(R"({"bpm":96,"guidance":7.5,"solver":"euler"})");
        t.rating = quarn_json::Finite(4.0);
        t.tags = {"a", "b"};
        t.cover_path = "cover.png";
        t.folder_id = "F";
        lineage::TrackLineage l;
        l.parent_id = "t9";
        l.operation = "cover";
        l.region = lineage::LineageRegion{1.5, 0.0};
        l.strength = 0.5;
        l.source_sha256 = std::string(64, 'a');
        l.request = *json::parse(R"({"ids":[1,2],"mode":"x"})");
        l.parent_removed = true;
        t.lineage = l;
        t.trashed_at = 3000.0;
        t.extra.emplace("truePeakDbtp", json::canonical(json::Json(-1.25)));
        t.extra.emplace("gainDb", json::canonical(json::Json(0)));
        doc.tracks.push_back(std::move(t));
    }
    return doc;
}

// Every variation of a member of a track (add_variations), over every member of the track.
Variations track_variations() {
    Variations variations;
    add_variations("track",
                   MemberOf<store::TrackRecord>(
                       [](store::TrackRecord& t) -> store::TrackRecord& { return t; }),
                   variations);
    return variations;
}

// A store over document_with_every_member, with what the tests of its members look at.
struct MembersFixture : StoreFixture {
    using Doc = store::LibraryData;
    const Doc base = document_with_every_member();

    // A change of the whole document that makes it `wanted`.
    static auto set_to(const Doc& wanted) {
        return [wanted](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            doc = wanted;
            return store::Change<error::Unit>{};
        };
    }
    std::vector<std::uint64_t> stamps() {
        auto got = run_awaitable(store->read_stamped<std::vector<std::uint64_t>>(
            [](const Doc&, std::span<const std::uint64_t> s) {
                return std::vector<std::uint64_t>(s.begin(), s.end());
            }));
        EXPECT_OK(got);
        return got ? *got : std::vector<std::uint64_t>{};
    }
    Doc stored() {
        auto got = run_awaitable(store->read<Doc>([](const Doc& doc) { return doc; }));
        EXPECT_OK(got);
        return got ? *got : Doc{};
    }
    // The stored tracks are those of `wanted`, bit for bit.
    void expect_stored(const Doc& wanted) {
        const Doc after = stored();
        ASSERT_EQ(after.tracks.size(), wanted.tracks.size());
        for (std::size_t i = 0; i < wanted.tracks.size(); ++i)
            EXPECT_TRUE(same_member(after.tracks[i], wanted.tracks[i])) << "track " << i;
    }
    // Only the track at `changed` has a new stamp.
    static void expect_renewed(const std::vector<std::uint64_t>& before,
                               const std::vector<std::uint64_t>& after, std::size_t changed) {
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_EQ(after[i] != before[i], i == changed) << "track " << i;
    }
};

// A change of the whole document that reaches any member of a record, down to its bits (a zero
// turned negative, an integer of the other kind, a member of a free-form value reordered), is
// seen as a change of that track and of no other: its text is written anew and its stamp
// renewed, whether the saved copy was made when the document was read or when a change was
// written. A change that is not kept puts the member back bit for bit. Driven by the records'
// field lists, so a member added to a record is covered too.
TEST(LibraryStoreTracks, AChangeOfAnyMemberOfARecordIsSeen) {
    using Doc = store::LibraryData;
    const Variations variations = track_variations();
    ASSERT_GT(variations.size(), std::tuple_size_v<decltype(store::TrackRecord::json_fields())>);

    MembersFixture f;
    const Doc& base = f.base;
    auto set_to = MembersFixture::set_to;
    auto expect_renewed = MembersFixture::expect_renewed;
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
    for (const auto& v : variations) {
        SCOPED_TRACE(v.what);
        f.store = f.make(); // the saved copy as the document is read
        Doc changed = base;
        v.apply(changed.tracks[1]);
        ASSERT_FALSE(same_member(changed.tracks[1], base.tracks[1]));

        const auto read = f.stamps();
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(changed))));
        EXPECT_EQ(read_file(f.file), store::serialize_document(changed));
        const auto written = f.stamps();
        expect_renewed(read, written, 1);

        // The saved copy as the change was written: the member put back is a change again.
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), store::serialize_document(base));
        const auto back = f.stamps();
        expect_renewed(written, back, 1);

        // Not kept: the member is put back bit for bit, and nothing is written or renewed.
        auto refused = [&v](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            v.apply(doc.tracks[1]);
            return error::fail("refused");
        };
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused)));
        f.expect_stored(base);
        EXPECT_EQ(f.stamps(), back);
        EXPECT_EQ(read_file(f.file), store::serialize_document(base));
    }
}

// The same seen from an open document whose saved copy has no images yet: an edit of one track
// compares and puts back that track by what it was before the edit, and the images made at the
// first change of the whole document are those of the document as it then stands, edits of one
// track included; edits of one track after that keep them up to date.
TEST(LibraryStoreTracks, AChangeOfAnyMemberIsSeenAndPutBackBeforeTheSavedImagesAreMade) {
    using Doc = store::LibraryData;
    MembersFixture f;
    const Doc& base = f.base;
    auto set_to = MembersFixture::set_to;
    auto expect_renewed = MembersFixture::expect_renewed;
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
    const std::string base_text = store::serialize_document(base);
    auto refused = [](const Variation& v) {
        return [&v](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            v.apply(doc.tracks[1]);
            return error::fail("refused");
        };
    };
    // A change of the whole document to `wanted`, not kept.
    auto refused_set_to = [](const Doc& wanted) {
        return [wanted](Doc& doc) -> error::Result<store::Change<error::Unit>> {
            doc = wanted;
            return error::fail("refused");
        };
    };
    // An edit of track 1 through touch that applies `v`, reports `report`, and throws when asked.
    auto touched = [&f](const Variation& v, bool report, bool thrown) {
        std::function<bool(store::TrackRecord&)> change = [&v, report, thrown](auto& t) {
            v.apply(t);
            if (thrown) throw std::runtime_error("thrown");
            return report;
        };
        return run_awaitable(f.store->touch("t1", std::move(change)));
    };
    // Neither the stored tracks, their stamps nor the file changed.
    auto expect_unchanged = [&f](const Doc& doc, const std::vector<std::uint64_t>& stamps) {
        f.expect_stored(doc);
        EXPECT_EQ(f.stamps(), stamps);
        EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
    };
    for (const auto& v : track_variations()) {
        SCOPED_TRACE(v.what);
        ASSERT_EQ(read_file(f.file), base_text);

        // The first change of the whole document after the open, not kept.
        f.store = f.make();
        const auto opened = f.stamps();
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused(v))));
        expect_unchanged(base, opened);

        // Edits of one track not kept, before any image is made.
        f.store = f.make();
        const auto read = f.stamps();
        ASSERT_OK(touched(v, false, false));
        expect_unchanged(base, read);
        EXPECT_THROW(touched(v, true, true), std::runtime_error);
        expect_unchanged(base, read);
        f.doc->fail_write = true;
        EXPECT_FALSE(touched(v, true, false));
        f.doc->fail_write = false;
        expect_unchanged(base, read);

        // Kept: seen and written as the touched document.
        f.now_ms += 1000;
        Doc edited = base;
        v.apply(edited.tracks[1]);
        edited.tracks[1].updated_at = quarn_json::Finite::or_zero(static_cast<double>(f.now_ms));
        ASSERT_FALSE(same_member(edited.tracks[1], base.tracks[1]));
        ASSERT_OK(touched(v, true, false));
        EXPECT_EQ(read_file(f.file), store::serialize_document(edited));
        const auto touched_stamps = f.stamps();
        expect_renewed(read, touched_stamps, 1);

        // The first change of the whole document starts from the touched track: not kept, it
        // leaves the track as touched; kept, putting the member back is a change of the track.
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused_set_to(base))));
        expect_unchanged(edited, touched_stamps);
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), base_text);
        const auto back = f.stamps();
        expect_renewed(touched_stamps, back, 1);

        // With the images made: an edit of one track is seen, and they follow it.
        f.now_ms += 1000;
        edited.tracks[1].updated_at = quarn_json::Finite::or_zero(static_cast<double>(f.now_ms));
        ASSERT_OK(touched(v, true, false));
        EXPECT_EQ(read_file(f.file), store::serialize_document(edited));
        const auto touched_again = f.stamps();
        expect_renewed(back, touched_again, 1);
        ASSERT_FALSE(run_awaitable(f.store->mutate<error::Unit>(refused_set_to(base))));
        expect_unchanged(edited, touched_again);
        ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(set_to(base))));
        EXPECT_EQ(read_file(f.file), base_text);
        expect_renewed(touched_again, f.stamps(), 1);
    }
}

// A document of several megabytes is read in parts side by side; these cases check that it
// reads exactly as one reader reads it.
constexpr std::size_t kLongTracks = 4000;

std::string long_track_id(std::size_t i) {
    return "t" + std::to_string(100000 + i);
}

store::LibraryData long_document() {
    store::LibraryData doc;
    folders::FolderRecord folder;
    folder.id = "F";
    folder.name = "Folder";
    doc.folders.push_back(folder);
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        store::TrackRecord t;
        t.id = long_track_id(i);
        t.created_at = quarn_json::Finite::or_zero(static_cast<double>(i));
        t.updated_at = t.created_at;
        t.name = "Track \u2014 " + std::to_string(i);
        t.prompt = "p";
        t.lyrics = std::string(1000, 'l');
        t.file_path = "/x/" + t.id + "/audio.wav";
        t.format = "wav";
        t.rating = quarn_json::Finite(0.0);
        t.tags = {"a", std::to_string(i % 7)};
        t.config = *json::parse(R"({"bpm":96,"guidance":7.5})");
        if (i % 3 == 0) t.folder_id = "F";
        t.extra.emplace("gainDb", json::canonical(json::Json(static_cast<double>(i) / 8)));
        doc.tracks.push_back(std::move(t));
    }
    return doc;
}

TEST(LibraryStoreDocument, ALongDocumentReadsWhole) {
    const store::LibraryData doc = long_document();
    const std::string text = store::serialize_document(doc);
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i)
        ASSERT_EQ(read.tracks[i], doc.tracks[i]) << i;
    EXPECT_EQ(store::serialize_document(read), text);

    // A folder the document does not have is dropped in every part.
    std::string unknown_folder = text;
    for (std::size_t at = 0;
         (at = unknown_folder.find("\"folderId\": \"F\"", at)) != std::string::npos;)
        unknown_folder.replace(at + 13, 1, "G");
    auto dropped = store::parse_document(unknown_folder);
    ASSERT_OK(dropped);
    for (const auto& t : std::get<store::LibraryData>(*dropped).tracks)
        ASSERT_FALSE(t.folder_id) << t.id;
}

// Each track holds an array whose objects are laid out as the tracks are, so that most guesses
// of where a track starts fall inside a track.
TEST(LibraryStoreDocument, ALongDocumentInAnotherLayoutReadsWhole) {
    const std::string nested =
        R"([{"id":"x","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]},)"
        "\n  "
        R"({"id":"y","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]}])";
    std::string text = R"({"version":1,"tracks":[)";
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        if (i > 0) text += ",\n  ";
        text += R"({"id":")" + long_track_id(i) +
                R"(","createdAt":1,"updatedAt":1,"name":"n","prompt":"p","filePath":"f",)"
                R"("format":"wav","rating":0,"tags":[],"lyrics":")" +
                std::string(1000, 'l') + R"(","nested":)" + nested + "}";
    }
    text += R"(],"folders":[]})";
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    const auto expected_nested = json::parse(nested);
    ASSERT_OK(expected_nested);

    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i) {
        ASSERT_EQ(read.tracks[i].id, long_track_id(i));
        ASSERT_EQ(read.tracks[i].extra.size(), 1u);
        ASSERT_TRUE(json::equal(read.tracks[i].extra.at("nested"), *expected_nested)) << i;
    }

    // A track near the end that does not read, or that repeats a member, is what one reader
    // makes of it too.
    std::string bad = text;
    const std::size_t late = bad.find("\"id\":\"" + long_track_id(kLongTracks - 10) + "\"");
    ASSERT_NE(late, std::string::npos);
    bad.replace(late, 4, "\"idx\"");
    auto refused = store::parse_document(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "library document has an unsupported shape: track: missing field `id`");
    std::string repeated = text;
    repeated.insert(late, R"("name":"first",)");
    auto last_wins = store::parse_document(repeated);
    ASSERT_OK(last_wins);
    const auto& tracks = std::get<store::LibraryData>(*last_wins).tracks;
    ASSERT_EQ(tracks.size(), kLongTracks);
    EXPECT_EQ(tracks[kLongTracks - 10].name, "n");
    EXPECT_EQ(tracks[kLongTracks - 11].name, "n");
}

// A track whose own text holds what the layout puts between tracks (a free-form value written
// by hand over lines) makes the count of elements of its part miss: the array still reads
// whole, each record in its place.
TEST(LibraryStoreDocument, ALongDocumentWithTheLayoutsSeparatorInsideATrackReadsWhole) {
    const store::LibraryData doc = long_document();
    std::string text = store::serialize_document(doc);
    const std::size_t odd = kLongTracks / 16;
    const std::size_t at = text.find("\"id\": \"" + long_track_id(odd) + "\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"nested\": [{},\n  {}],\n   ");
    auto parsed = store::parse_document(text);
    ASSERT_OK(parsed);
    const auto& read = std::get<store::LibraryData>(*parsed);
    ASSERT_EQ(read.tracks.size(), kLongTracks);
    for (std::size_t i = 0; i < kLongTracks; ++i)
        ASSERT_EQ(read.tracks[i].id, doc.tracks[i].id) << i;
    const json::Json* nested = json::get(read.tracks[odd].extra, "nested");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(json::stringify(*nested), "[{},{}]");
}

// The first edit of a long document read from its file writes the text of that track alone
// anew: the texts of the others are those read, part by part.
TEST(LibraryStoreDocument, AnEditOfALongDocumentRewritesOnlyTheTrackItChanged) {
    StoreFixture f;
    store::LibraryData doc = long_document();
    fs::create_directories(f.root);
    write_file(f.file, store::serialize_document(doc));
    const std::string id = long_track_id(kLongTracks * 3 / 4);
    ASSERT_OK(run_awaitable(f.store->mutate<error::Unit>(Rename{id, "renamed"})));
    doc.tracks[kLongTracks * 3 / 4].name = "renamed";
    EXPECT_EQ(read_file(f.file), store::serialize_document(doc));
    auto all = run_awaitable(f.store->ids());
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), kLongTracks);
    EXPECT_EQ(all->back(), long_track_id(kLongTracks - 1));
}

// The check of a long text in parts: parts start between characters, and a bad byte anywhere
// is found.
TEST(LibraryStoreDocument, ALongDocumentIsCheckedForUtf8Whole) {
    store::LibraryData doc = long_document();
    for (auto& t : doc.tracks)
        t.lyrics = [] {
            std::string dashes;
            for (int i = 0; i < 400; ++i)
                dashes += "\u2014";
            return dashes;
        }();
    const std::string text = store::serialize_document(doc);
    {
        StoreFixture f;
        fs::create_directories(f.root);
        write_file(f.file, text);
        auto all = run_awaitable(f.store->ids());
        ASSERT_OK(all);
        EXPECT_EQ(all->size(), kLongTracks);
    }
    for (const std::size_t lyric : {text.find("\u2014", text.size() / 3), text.rfind("\u2014")}) {
        StoreFixture f;
        fs::create_directories(f.root);
        std::string bad = text;
        ASSERT_NE(lyric, std::string::npos);
        bad[lyric + 1] = 'x'; // a lead byte without its continuation
        write_file(f.file, bad);
        auto all = run_awaitable(f.store->ids());
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().display(), "stream did not contain valid UTF-8");
        EXPECT_EQ(read_file(f.file), bad);
    }
}

TEST(LibraryStoreDocument, WritesLeaveNoTemporaryBehind) {
    StoreFixture f;
    f.add(f.track("a"));
    f.add(f.track("b"));
    EXPECT_EQ(names_in(f.root), std::set<std::string>{"library.json"});
}

} // namespace

namespace {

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
