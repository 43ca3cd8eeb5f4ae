// Tags, likes, the take filter and the lineage view.
#include "support.hpp"

#include "quarn_library/curation.hpp"

#include "quarn_storage/hash.hpp"

namespace curation_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using curation::LikeState;
using curation::TakeFilter;

const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";
const std::string kD = "01hf7yat00dddddddddddddddd";

TEST(TagRules, Normalization) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  Lo-Fi\tBeats  ", "lo-fi beats"},
        {"\xc2\xa0\xe3\x80\x80 \n", std::nullopt}, // only White_Space
        {"", std::nullopt},
        {"ROCK", "rock"},
        {"\xc3\x89T\xc3\x89  \xe2\x80\xa8 Jazz", "\xc3\xa9t\xc3\xa9 jazz"},
        {"#1 hits!", "#1 hits!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(curation::normalize_tag(c.in), c.out) << c.in;

    const std::string sixty(60, 'a');
    EXPECT_EQ(curation::normalize_tag(sixty), std::string(48, 'a'));
    // The 48th character is a space: the cut ends after the 47th.
    const std::string spaced = std::string(47, 'b') + " cdef";
    EXPECT_EQ(curation::normalize_tag(spaced), std::string(47, 'b'));
    // Characters, not bytes: 48 two-byte letters stay whole.
    std::string accents;
    for (int i = 0; i < 50; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(curation::normalize_tag(accents)->size(), 96u);

    EXPECT_EQ(curation::normalize_tags(
                  std::vector<std::string>{"Lo-Fi", "lo-fi", "", " Chill ", "LO-FI"}),
              (std::vector<std::string>{"lo-fi", "chill"}));
}

TEST(TakeFilterJson, ReadingAndWriting) {
    auto empty = quarn_json::from_text<TakeFilter>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, TakeFilter{});
    EXPECT_EQ(quarn_json::to_text(*empty),
              R"({"like":null,"tag":null,"operation":null,"engine":null,"hasStems":null,)"
              R"("bpmMin":null,"bpmMax":null,"keyPitchClass":null,"keyMode":null,"scope":"live"})");

    auto full = quarn_json::from_text<TakeFilter>(
        R"({"like":"liked","tag":"Rock","operation":"cover","engine":"e","hasStems":true,)"
        R"("bpmMin":90,"bpmMax":120.5,"keyPitchClass":"F#","keyMode":"minor","scope":"all",)"
        R"("extra":[1,2]})");
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(full->like, LikeState::Liked);
    EXPECT_EQ(full->bpm_max, 120.5);
    EXPECT_EQ(full->scope, curation::TrashScope::All);
    auto again = quarn_json::from_text<TakeFilter>(quarn_json::to_text(*full));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *full);

    auto nulls = quarn_json::from_text<TakeFilter>(R"({"like":null,"bpmMin":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, TakeFilter{});

    const char* refused[] = {
        R"({"scope":null})", R"({"like":"loved"})",      R"({"scope":"gone"})",
        R"({"tag":1})",      R"({"tag":"a","tag":"b"})", R"({"keyMode":"dorian"})",
        R"([null])",
    };
    for (const char* text : refused)
        EXPECT_FALSE(quarn_json::from_text<TakeFilter>(text)) << text;
    auto like = quarn_json::from_text<TakeFilter>(R"({"like":"loved"})");
    EXPECT_NE(like.error().display().find("`disliked`, `neutral`, `liked`"), std::string::npos)
        << like.error().display();
    auto scope = quarn_json::from_text<TakeFilter>(R"({"scope":"gone"})");
    EXPECT_NE(scope.error().display().find("`live`, `trashed`, `all`"), std::string::npos)
        << scope.error().display();
}

TEST(TakeFilterCheck, BpmBounds) {
    auto check = [](std::optional<double> lo, std::optional<double> hi) {
        TakeFilter f;
        f.bpm_min = lo;
        f.bpm_max = hi;
        auto r = f.validate();
        return r ? std::string() : r.error().display();
    };
    const std::string bounds = "invalid filter: BPM bounds must be finite and >= 0";
    EXPECT_EQ(check(-1, {}), bounds);
    EXPECT_EQ(check({}, std::numeric_limits<double>::infinity()), bounds);
    EXPECT_EQ(check(std::nan(""), 5), bounds);
    EXPECT_EQ(check(130, 120), "invalid filter: bpmMin is above bpmMax");
    EXPECT_EQ(check(-0.0, 0), "");
    EXPECT_EQ(check(120, 120), "");
}

store::TrackRecord record(std::string id, double rating, std::vector<std::string> tags = {}) {
    store::TrackRecord t;
    t.id = std::move(id);
    t.rating = quarn_json::Finite::or_zero(rating);
    t.tags = std::move(tags);
    return t;
}

TEST(TakeFilterMatch, EachPartAndTheScope) {
    curation::TakeFacts facts;
    quarn_contract::processors::DetectedTrackFacts tempo;
    tempo.bpm = 120;
    tempo.key_pitch_class = quarn_contract::sdk_types::CanonicalKeyPitchClass::FSharp;
    tempo.key_mode = quarn_contract::sdk_types::KeyMode::Minor;
    facts.detected["a"] = tempo;
    facts.with_stems.insert("a");

    auto a = record("a", 0.5, {"Rock", "lo-fi  beats"});
    a.engine_plugin_id = "ace";
    auto b = record("b", -2);
    b.lineage = lineage::TrackLineage{"a", "cover", {}, {}, std::string(64, 'e'), {}, false};
    auto c = record("c", 0);
    c.trashed_at = 5;

    auto matching = [&](const TakeFilter& f) {
        std::string out;
        for (const auto* t : {&a, &b, &c})
            if (f.matches(*t, facts)) out += t->id;
        return out;
    };
    TakeFilter f;
    EXPECT_EQ(matching(f), "ab"); // no keys: every live take
    f.scope = curation::TrashScope::Trashed;
    EXPECT_EQ(matching(f), "c");
    f.scope = curation::TrashScope::All;
    EXPECT_EQ(matching(f), "abc");

    TakeFilter liked;
    liked.like = LikeState::Liked;
    EXPECT_EQ(matching(liked), "a"); // a rating of 0.5 reads as liked
    liked.like = LikeState::Disliked;
    EXPECT_EQ(matching(liked), "b");

    TakeFilter tag;
    tag.tag = " LO-FI Beats ";
    EXPECT_EQ(matching(tag), "a");
    tag.tag = "   "; // gives no tag: tests nothing
    EXPECT_EQ(matching(tag), "ab");

    TakeFilter op;
    op.operation = "original";
    EXPECT_EQ(matching(op), "a");
    op.operation = "Cover";
    EXPECT_EQ(matching(op), "");

    TakeFilter engine;
    engine.engine = "ace";
    EXPECT_EQ(matching(engine), "a");

    TakeFilter stems;
    stems.has_stems = false;
    EXPECT_EQ(matching(stems), "b");

    TakeFilter bpm;
    bpm.bpm_min = 120;
    bpm.bpm_max = 120;
    EXPECT_EQ(matching(bpm), "a"); // inclusive; b has no detected tempo

    TakeFilter key;
    key.key_pitch_class = "F#";
    key.key_mode = quarn_contract::sdk_types::KeyMode::Minor;
    EXPECT_EQ(matching(key), "a");
    key.key_pitch_class = "f#";
    EXPECT_EQ(matching(key), "");
}

struct CurationFixture : TracksFixture {
    CurationFixture() {
        make_track(kA, 1);
        make_track(kB, 2, kA);
        make_track(kC, 3, kB);
        make_track(kD, 4, kA);
    }
};

TEST(CurationTags, AddRemoveSetAndTheirWrites) {
    CurationFixture f;
    f.clock_ms += 100;
    (void)f.written();
    auto added = run_awaitable(f.library->add_tag(kA, "  Lo-Fi\tBeats "));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->tags, (std::vector<std::string>{"lo-fi beats"}));
    EXPECT_EQ(f.get(kA)->updated_at.value(), f.clock_ms);
    EXPECT_TRUE(f.written());

    ASSERT_TRUE(run_awaitable(f.library->add_tag(kA, "ROCK")));
    EXPECT_TRUE(f.written());
    f.clock_ms += 1;
    auto same = run_awaitable(f.library->add_tag(kA, "rock"));
    ASSERT_TRUE(same);
    auto blank = run_awaitable(f.library->add_tag(kA, " \t "));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->tags, (std::vector<std::string>{"lo-fi beats", "rock"}));
    auto nothing = run_awaitable(f.library->remove_tag(kA, "jazz"));
    ASSERT_TRUE(nothing);
    auto same_list = run_awaitable(f.library->set_tags(kA, {"Lo-Fi Beats", "rock", "ROCK"}));
    ASSERT_TRUE(same_list);
    EXPECT_FALSE(f.written()); // none of these changed anything
    EXPECT_EQ(f.get(kA)->updated_at.value(), f.clock_ms - 1);

    auto reordered = run_awaitable(f.library->set_tags(kA, {"rock", "lo-fi beats"}));
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->tags, (std::vector<std::string>{"rock", "lo-fi beats"}));
    EXPECT_TRUE(f.written());
    auto removed = run_awaitable(f.library->remove_tag(kA, " LO-FI   beats"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->tags, (std::vector<std::string>{"rock"}));
    EXPECT_TRUE(f.written());

    EXPECT_EQ(run_awaitable(f.library->add_tag("nope", "x")).error().display(),
              "unknown track nope");
    EXPECT_EQ(run_awaitable(f.library->set_tags("nope", {})).error().display(),
              "unknown track nope");
    EXPECT_FALSE(f.written());
}

TEST(CurationLikes, RatingFollowsTheLike) {
    CurationFixture f;
    f.clock_ms += 50;
    (void)f.written();
    auto liked = run_awaitable(f.library->set_like(kB, LikeState::Liked));
    ASSERT_TRUE(liked);
    EXPECT_EQ(liked->rating, 1);
    EXPECT_EQ(f.get(kB)->updated_at.value(), f.clock_ms);
    EXPECT_TRUE(f.written());
    ASSERT_TRUE(run_awaitable(f.library->set_like(kB, LikeState::Liked)));
    EXPECT_FALSE(f.written());
    auto disliked = run_awaitable(f.library->set_like(kB, LikeState::Disliked));
    EXPECT_EQ(disliked->rating, -1);
    auto neutral = run_awaitable(f.library->set_like(kB, LikeState::Neutral));
    EXPECT_EQ(neutral->rating, 0);
}

TEST(CurationTags, CountsIgnoreTheTrashAndRepeats) {
    CurationFixture f;
    auto s = run_awaitable(f.library->store());
    auto tag = run_awaitable(s->mutate<error::Unit>(
        [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            for (auto& t : doc.tracks) {
                if (t.id == kA) t.tags = {"Rock", "rock", "jazz"};
                if (t.id == kB) t.tags = {"jazz", "ambient"};
                if (t.id == kC) t.tags = {"rock"};
                if (t.id == kD) t.tags = {"rock", "ambient"};
            }
            return store::Change<error::Unit>{};
        }));
    ASSERT_TRUE(tag);
    ASSERT_TRUE(run_awaitable(f.library->trash_track(kD)));
    auto counts = run_awaitable(f.library->tag_counts());
    ASSERT_TRUE(counts);
    EXPECT_EQ(*counts,
              (std::vector<curation_api::TagCount>{{"jazz", 2}, {"rock", 2}, {"ambient", 1}}));
}

TEST(CurationFilter, RowsOfTheMatchingTakes) {
    CurationFixture f;
    quarn_contract::processors::DetectedTrackFacts facts;
    facts.bpm = 100;
    f.host->facts[kB] = facts;
    facts.bpm = 140;
    f.host->facts[kC] = facts;
    f.host->stems.insert(kC);
    ASSERT_TRUE(run_awaitable(f.library->trash_track(kD)));

    TakeFilter bpm;
    bpm.bpm_min = 90;
    auto rows = run_awaitable(f.library->filter(bpm));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, kC); // newest first
    EXPECT_EQ((*rows)[1].id, kB);
    ASSERT_TRUE((*rows)[0].detected);

    TakeFilter stems;
    stems.has_stems = true;
    stems.scope = curation::TrashScope::All;
    rows = run_awaitable(f.library->filter(stems));
    ASSERT_EQ(rows->size(), 1u);

    TakeFilter bad;
    bad.bpm_min = 130;
    bad.bpm_max = 120;
    EXPECT_EQ(run_awaitable(f.library->filter(bad)).error().display(),
              "invalid filter: bpmMin is above bpmMax");
}

TEST(CurationLineage, ChainDerivativesAndDigest) {
    CurationFixture f;
    auto view = run_awaitable(f.library->track_lineage(kB));
    ASSERT_TRUE(view) << view.error().display();
    ASSERT_EQ(view->chain.size(), 2u);
    EXPECT_EQ(view->chain[0].id, kA);
    EXPECT_EQ(view->chain[1].id, kB);
    ASSERT_EQ(view->derivatives.size(), 1u);
    EXPECT_EQ(view->derivatives[0].id, kC);
    EXPECT_EQ(view->source_sha256, quarn_storage::hash::sha256_hex(wav_bytes()));

    auto root = run_awaitable(f.library->track_lineage(kA));
    ASSERT_TRUE(root);
    ASSERT_EQ(root->derivatives.size(), 2u);
    EXPECT_EQ(root->derivatives[0].id, kB); // by creation time
    EXPECT_EQ(root->derivatives[1].id, kD);

    fs::remove(f.root / kC / "audio.wav");
    auto missing = run_awaitable(f.library->track_lineage(kC));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->source_sha256);
    const auto written = quarn_json::to_value(*missing);
    EXPECT_FALSE(written.as_object().contains("sourceSha256"));
    EXPECT_TRUE(quarn_json::to_value(*view).as_object().contains("sourceSha256"));

    EXPECT_EQ(run_awaitable(f.library->track_lineage("zz")).error().display(), "unknown track zz");
}

} // namespace

} // namespace curation_test
