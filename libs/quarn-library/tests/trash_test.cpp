#include "support.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_test/expected.hpp"

namespace trash_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";
const std::string kD = "01hf7yat00dddddddddddddddd";

struct TrashFixture : TracksFixture {
    TrashFixture() {
        make_track(kA, 1);
        make_track(kB, 2);
        make_track(kC, 3, kA);
        make_track(kD, 4);
    }
    void trash(const std::string& id) {
        auto r = run_awaitable(library->trash_track(id));
        ASSERT_OK(r);
    }
    trash::EmptyTrashConfirm confirm() {
        auto c = run_awaitable(library->empty_trash_confirm());
        EXPECT_TRUE(c);
        return *c;
    }
};

TEST(TrashToken, DigestOfTheIdsJoinedByLineFeeds) {
    const std::vector<std::string> ids{"a", "b"};
    EXPECT_EQ(trash::empty_trash_token(ids), "trash-v1:" + quarn_storage::hash::sha256_hex("a\nb"));
    EXPECT_EQ(trash::empty_trash_token({}), "trash-v1:" + quarn_storage::hash::sha256_hex(""));
    EXPECT_NE(trash::empty_trash_token(ids),
              trash::empty_trash_token(std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(quarn_json::to_text(trash::EmptyTrashConfirm{2, "t"}), R"({"count":2,"token":"t"})");
    EXPECT_EQ(quarn_json::to_text(trash::EmptyTrashOutcome{3, 1}), R"({"removed":3,"failed":1})");
}

TEST(Trash, TrashAndRestoreStampOnlyTheRecord) {
    TrashFixture f;
    f.clock_ms += 10;
    auto row = run_awaitable(f.library->trash_track(kB));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->trashed_at, static_cast<std::int64_t>(f.clock_ms));
    EXPECT_EQ(f.get(kB)->updated_at.value(), f.clock_ms);
    EXPECT_TRUE(fs::exists(f.root / kB / "audio.wav"));

    // Trashing again, and restoring a live track, write nothing.
    (void)f.written();
    f.clock_ms += 10;
    auto again = run_awaitable(f.library->trash_track(kB));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->trashed_at, static_cast<std::int64_t>(f.clock_ms - 10));
    auto live = run_awaitable(f.library->restore_track(kA));
    ASSERT_TRUE(live);
    EXPECT_FALSE(live->trashed_at);
    EXPECT_FALSE(f.written());

    auto restored = run_awaitable(f.library->restore_track(kB));
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->trashed_at);
    EXPECT_FALSE(f.get(kB)->trashed_at);
    EXPECT_EQ(f.get(kB)->updated_at.value(), f.clock_ms);
    EXPECT_TRUE(f.written());

    for (auto op : {&service::Library::trash_track, &service::Library::restore_track}) {
        auto unknown = run_awaitable(((*f.library).*op)("01hf7yat00zzzzzzzzzzzzzzzz"));
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().display(), "unknown track 01hf7yat00zzzzzzzzzzzzzzzz");
    }
}

TEST(Trash, RowsCarryTheHostsFacts) {
    TrashFixture f;
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 90;
    f.host->facts[kA] = facts;
    auto row = run_awaitable(f.library->trash_track(kA));
    ASSERT_TRUE(row && row->detected);
}

TEST(TrashEmptying, ConfirmationTokenGuardsTheContents) {
    TrashFixture f;
    f.trash(kB);
    f.trash(kA);
    const auto c = f.confirm();
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(c.token, trash::empty_trash_token(std::vector<std::string>{kA, kB}));

    for (std::string token : {std::string(), std::string("trash-v1:00"), c.token}) {
        if (token == c.token) f.trash(kD); // the trash changed since the confirmation
        auto refused = run_awaitable(f.library->empty_trash(token));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(),
                  "empty trash refused: confirm token is missing or stale");
    }
    auto restored = run_awaitable(f.library->restore_track(kD));
    ASSERT_TRUE(restored);
    // Restoring makes the trash what it was: the earlier confirmation fits again.
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_OK(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{2, 0}));
}

TEST(TrashEmptying, EmptyTrashWithItsToken) {
    TrashFixture f;
    const auto c = f.confirm();
    EXPECT_EQ(c.count, 0u);
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{0, 0}));
    const auto logged = f.events("library trash emptied");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(logged[0], "removed")), "0");
    EXPECT_EQ(json::stringify(*field_of(logged[0], "failed")), "0");
}

TEST(TrashEmptying, DeletesEveryTrashedTrackInOneRewrite) {
    TrashFixture f;
    auto external = std::make_shared<FakeExternal>();
    f.library->with_external_analysis(external);
    f.trash(kA);
    f.trash(kB);
    f.trash(kD);
    const auto c = f.confirm();
    (void)f.written();
    f.clock_ms += 100;
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{3, 0}));
    EXPECT_TRUE(f.written());
    for (const auto& id : {kA, kB, kD}) {
        EXPECT_FALSE(f.get(id)) << id;
        EXPECT_FALSE(fs::exists(f.root / id)) << id;
        EXPECT_FALSE(fs::exists(f.staged(id))) << id;
    }
    EXPECT_TRUE(f.get(kC));
    EXPECT_TRUE(f.get(kC)->lineage->parent_removed);
    EXPECT_EQ(f.get(kC)->updated_at.value(), f.clock_ms);
    EXPECT_EQ(names_in(f.root), (std::set<std::string>{"library.json", kC}));
    EXPECT_EQ(f.analysis->cancelled.size(), 3u);
    EXPECT_TRUE(f.analysis->held.empty());
    EXPECT_EQ(f.host->cancelled.size(), 3u);
    EXPECT_EQ(external->forgotten.size(), 3u);
    const auto logged = f.events("library trash emptied");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, log::kTrashTarget);
    EXPECT_EQ(json::stringify(*field_of(logged[0], "removed")), "3");
}

// The document left is the one read before without the trashed records, text for text, and so
// is the document of the next edit, which reuses what the batch left of the saved copy.
TEST(TrashEmptying, TheDocumentLeftIsTheDocumentWithoutTheTrashedRecords) {
    TrashFixture f;
    f.trash(kB);
    f.trash(kD);
    f.reopen(); // the saved texts are those of the file
    const fs::path file = f.root / "library.json";
    auto expected = std::get<store::LibraryData>(*store::parse_document(read_file(file)));
    std::erase_if(expected.tracks, [](const auto& t) { return t.id == kB || t.id == kD; });
    const auto c = f.confirm();
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{2, 0}));
    EXPECT_EQ(read_file(file), store::serialize_document(expected));
    EXPECT_EQ(names_in(f.root), (std::set<std::string>{"library.json", kA, kC}));

    f.clock_ms += 100;
    f.trash(kC);
    expected.tracks[1].trashed_at = f.clock_ms;
    expected.tracks[1].updated_at = quarn_json::Finite::or_zero(f.clock_ms);
    EXPECT_EQ(read_file(file), store::serialize_document(expected));
}

TEST(TrashEmptying, TrackRestoredMeanwhileIsSkipped) {
    TrashFixture f;
    f.trash(kA);
    f.trash(kB);
    const auto c = f.confirm();
    bool restored = false;
    f.host->on_cancel = [&](std::string id) -> boost::asio::awaitable<void> {
        if (id != kA || restored) co_return;
        restored = true;
        auto r = co_await f.library->restore_track(kB);
        EXPECT_TRUE(r);
    };
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{1, 0}));
    EXPECT_FALSE(f.get(kA));
    ASSERT_TRUE(f.get(kB));
    EXPECT_FALSE(f.get(kB)->trashed_at);
    EXPECT_TRUE(fs::exists(f.root / kB / "audio.wav"));
    EXPECT_FALSE(fs::exists(f.staged(kB)));
}

TEST(TrashEmptying, AFailedDeletionIsCountedAndTheRestGoOn) {
    TrashFixture f;
    f.trash(kA);
    f.trash(kB);
    write_file(f.staged(kA) / "leftover", "x");
    const auto c = f.confirm();
    auto done = run_awaitable(f.library->empty_trash(c.token));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (trash::EmptyTrashOutcome{1, 1}));
    EXPECT_TRUE(f.get(kA));
    EXPECT_TRUE(fs::exists(f.root / kA / "audio.wav"));
    EXPECT_FALSE(f.get(kB));
    const auto warned = f.events("track deletion failed safely");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(json::stringify(*field_of(warned[0], "code")), "\"ENOTEMPTY\"");
    EXPECT_EQ(json::stringify(*field_of(f.events("library trash emptied").at(0), "failed")), "1");
}

struct PowerCut {};

// The library's deletion host with the process dying before the n-th call of one step.
class Dying final : public deletion::DeletionHost {
public:
    Dying(deletion::DeletionHost& inner, bool at_removal, int at_mark, int at_discard = 0)
        : inner_(inner), at_removal_(at_removal), at_mark_(at_mark), at_discard_(at_discard) {}
    error::Task<error::Unit> remove_record() override { co_return co_await inner_.remove_record(); }
    error::Task<deletion::Removal> remove_records(std::vector<std::string> ids, bool t) override {
        if (at_removal_) throw PowerCut{};
        co_return co_await inner_.remove_records(std::move(ids), t);
    }
    error::Task<bool> has_record(std::string id) override {
        co_return co_await inner_.has_record(std::move(id));
    }
    boost::asio::awaitable<bool> discard_staged(fs::path staged) override {
        if (++discards_ == at_discard_) throw PowerCut{};
        co_return co_await inner_.discard_staged(std::move(staged));
    }
    boost::asio::awaitable<std::expected<void, error::IoError>>
    mark_committed(fs::path staged) override {
        if (++marks_ == at_mark_) throw PowerCut{};
        co_return co_await inner_.mark_committed(std::move(staged));
    }

private:
    deletion::DeletionHost& inner_;
    bool at_removal_;
    int at_mark_;
    int at_discard_;
    int marks_ = 0;
    int discards_ = 0;
};

TEST(TrashEmptyingCrash, BatchInterruptedBeforeAndAfterTheRewrite) {
    struct Case {
        bool at_removal;
        int at_mark;
        int at_discard;
        deletion::RecoveryCounts counts;
        std::size_t records_left;
    } cases[] = {
        {true, 0, 0, {3, 0, 0}, 4}, // all staged, records still there: all put back
        // Records gone, no marker yet: the document proves it, all finished.
        {false, 1, 0, {0, 3, 0}, 1},
        {false, 3, 0, {0, 3, 0}, 1}, // two marked, the third proven by the document
        {false, 0, 1, {0, 3, 0}, 1}, // every folder marked before the first is discarded
        {false, 0, 3, {0, 1, 0}, 1}, // two discarded, the third marked
    };
    for (const auto& c : cases) {
        TrashFixture f;
        std::vector<deletion::BatchItem> items;
        for (const auto& id : {kA, kB, kD}) {
            f.trash(id);
            items.push_back({id, f.root / id, f.staged(id)});
        }
        service::Deleting inner(*f.library, "");
        Dying host(inner, c.at_removal, c.at_mark, c.at_discard);
        EXPECT_THROW(run_awaitable(deletion::commit_track_deletions(host, items, true)), PowerCut);

        f.reopen();
        auto s = run_awaitable(f.library->store());
        auto all = run_awaitable(s->list());
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), c.records_left);
        const auto events = f.events("library deletion recovery completed");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(json::stringify(*field_of(events[0], "restored")),
                  std::to_string(c.counts.restored));
        EXPECT_EQ(json::stringify(*field_of(events[0], "discarded")),
                  std::to_string(c.counts.discarded));
        EXPECT_EQ(json::stringify(*field_of(events[0], "retained")),
                  std::to_string(c.counts.retained));
        if (c.records_left == 4) {
            for (const auto& id : {kA, kB, kD})
                EXPECT_TRUE(fs::exists(f.root / id / "audio.wav")) << id;
        }
        if (c.counts.retained == 0) {
            for (const auto& id : {kA, kB, kD})
                EXPECT_FALSE(fs::exists(f.staged(id))) << id;
        }
    }
}

// The library organisation's take filter, reduced to what the facade relies on.
class TagFilter final : public service::TrackFilter {
public:
    explicit TagFilter(std::string tag, bool valid = true) : tag_(std::move(tag)), valid_(valid) {}
    error::Result<error::Unit> validate() const override {
        if (!valid_) return error::fail("filter is invalid");
        return error::Unit{};
    }
    bool matches(const store::TrackRecord& t,
                 const std::map<std::string, quarn_contract::processors::DetectedTrackFacts>& facts,
                 const std::set<std::string>& stems) const override {
        if (tag_ == "stems") return stems.contains(t.id);
        if (tag_ == "facts") return facts.contains(t.id);
        return t.trashed() == (tag_ == "trashed");
    }

private:
    std::string tag_;
    bool valid_;
};

std::vector<std::string> ids_of(const std::vector<quarn_contract::library::LibraryTrack>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

TEST(TrashFilter, FilterSeesFactsStemsAndScope) {
    TrashFixture f;
    f.trash(kB);
    f.host->stems = {kA, kC};
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 100;
    f.host->facts[kD] = facts;
    EXPECT_EQ(ids_of(*run_awaitable(f.library->filter_tracks(TagFilter("live")))),
              (std::vector<std::string>{kD, kC, kA}));
    EXPECT_EQ(ids_of(*run_awaitable(f.library->filter_tracks(TagFilter("trashed")))),
              (std::vector<std::string>{kB}));
    EXPECT_EQ(ids_of(*run_awaitable(f.library->filter_tracks(TagFilter("stems")))),
              (std::vector<std::string>{kC, kA}));
    auto with_facts = run_awaitable(f.library->filter_tracks(TagFilter("facts")));
    ASSERT_TRUE(with_facts);
    ASSERT_EQ(with_facts->size(), 1u);
    EXPECT_TRUE((*with_facts)[0].detected);
    auto refused = run_awaitable(f.library->filter_tracks(TagFilter("live", false)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "filter is invalid");
}

} // namespace

} // namespace trash_test
