// The curation channels over a real Core server and a real track library on disk: the trash and
// its two-step emptying, tags and likes, the take filter and the lineage view.
#include "library_support.hpp"

#include "quarn_library/lineage.hpp"
#include "quarn_storage/hash.hpp"

#include <algorithm>
#include <fstream>

namespace library_curation_test {

namespace {

using namespace quarn_wiring_test;
using quarn_json::Value;
using quarn_library::store::TrackRecord;

quarn_library::lineage::TrackLineage derived_from(const std::string& parent,
                                                  const std::string& operation) {
    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = parent;
    lineage.operation = operation;
    return lineage;
}

class Curation : public LibraryFixture {
protected:
    // A take whose createdAt is the given time, so that orders are known.
    std::string take_at(const std::string& prompt, double created_at,
                        std::optional<std::string> engine = {}) {
        const auto id = take(prompt, std::move(engine));
        edit_track(id,
                   [&](TrackRecord& t) { t.created_at = quarn_json::Finite::or_zero(created_at); });
        return id;
    }
    std::string arg(const std::string& id) { return "[\"" + id + "\"]"; }

    // The confirmation token worked out here: "trash-v1:" and the SHA-256 of the sorted ids
    // joined with line feeds.
    static std::string token_of(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        std::string joined;
        for (std::size_t i = 0; i < ids.size(); ++i)
            joined += (i ? "\n" : "") + ids[i];
        return "trash-v1:" + quarn_storage::hash::sha256_hex(joined);
    }
};

// ---- Trash -------------------------------------------------------------------------------------

TEST_F(Curation, TrashMarksOnceAndRestoreUnmarks) {
    wire();
    const auto id = take("to trash");
    const auto trashed = data_of(call("library:trash", arg(id)));
    const auto& t = trashed.as_object();
    ASSERT_TRUE(t.contains("trashedAt"));
    EXPECT_EQ(stored(id).at("trashedAt"), stored(id).at("updatedAt"));

    // Twice: the first time stays and nothing is written.
    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:trash", arg(id))), trashed);
    EXPECT_EQ(document_text(), before);

    const auto restored = data_of(call("library:restore", arg(id)));
    EXPECT_FALSE(restored.as_object().contains("trashedAt"));
    EXPECT_FALSE(stored(id).contains("trashedAt"));
    const auto live = document_text();
    EXPECT_EQ(data_of(call("library:restore", arg(id))), restored);
    EXPECT_EQ(document_text(), live);

    EXPECT_EQ(error_of(call("library:trash")), "unknown track null");
    EXPECT_EQ(error_of(call("library:restore", R"(["nope"])")), "unknown track nope");
}

TEST_F(Curation, EmptyingTheTrashNeedsTheTokenOfTheTrashAsItIs) {
    wire();
    const auto keep = take("keep");
    const auto a = take("a");
    const auto b = take("b");
    const auto empty = data_of(call("library:emptyTrashConfirm"));
    EXPECT_EQ(empty, json(R"({"count":0,"token":")" + token_of({}) + "\"}"));
    EXPECT_EQ(token_of({}),
              "trash-v1:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(data_of(call("library:emptyTrash", "[\"" + token_of({}) + "\"]")),
              json(R"({"removed":0,"failed":0})"));

    data_of(call("library:trash", arg(b)));
    data_of(call("library:trash", arg(a)));
    const auto confirm = data_of(call("library:emptyTrashConfirm"));
    EXPECT_EQ(confirm, json(R"({"count":2,"token":")" + token_of({a, b}) + "\"}"));
    const std::string token(confirm.as_object().at("token").as_string());
    EXPECT_EQ(token.size(), 73u);

    // A token from before a change of the trash is stale.
    data_of(call("library:trash", arg(keep)));
    EXPECT_EQ(error_of(call("library:emptyTrash", "[\"" + token + "\"]")),
              "empty trash refused: confirm token is missing or stale");
    data_of(call("library:restore", arg(keep)));

    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& bad : {std::string(R"([""])"), "[\"" + upper + "\"]"})
        EXPECT_EQ(error_of(call("library:emptyTrash", bad)),
                  "empty trash refused: confirm token is missing or stale")
            << bad;
    for (const char* bad : {"[]", "[null]", "[42]"})
        EXPECT_EQ(error_of(call("library:emptyTrash", bad)), "token is invalid") << bad;
    EXPECT_EQ(ids_of(data_of(call("library:list"))).size(), 3u);

    EXPECT_EQ(data_of(call("library:emptyTrash", "[\"" + token + "\"]")),
              json(R"({"removed":2,"failed":0})"));
    EXPECT_EQ(ids_of(data_of(call("library:list"))), std::vector<std::string>{keep});
    EXPECT_FALSE(fs::exists(library->tracks_root() / a));
    EXPECT_FALSE(fs::exists(library->tracks_root() / b));
    EXPECT_TRUE(fs::exists(audio_of(keep)));
    // The same token again is stale: the trash it stood for is gone.
    EXPECT_EQ(error_of(call("library:emptyTrash", "[\"" + token + "\"]")),
              "empty trash refused: confirm token is missing or stale");
}

TEST_F(Curation, TheTokenDoesNotDependOnTheDocumentOrder) {
    wire();
    const auto a = take("a");
    const auto b = take("b");
    data_of(call("library:trash", arg(a)));
    data_of(call("library:trash", arg(b)));
    const auto first = data_of(call("library:emptyTrashConfirm"));
    edit([](quarn_library::store::LibraryData& doc) {
        std::reverse(doc.tracks.begin(), doc.tracks.end());
    });
    EXPECT_EQ(data_of(call("library:emptyTrashConfirm")), first);
}

// ---- Tags and likes ----------------------------------------------------------------------------

std::vector<std::string> tags_of(const Value& row) {
    std::vector<std::string> out;
    for (const auto& t : row.as_object().at("tags").as_array())
        out.emplace_back(t.as_string());
    return out;
}

TEST_F(Curation, TagsAreNormalisedOnEveryWriteAndComparison) {
    wire();
    const auto id = take("tagged");
    const auto added = data_of(call("library:addTag", "[\"" + id + R"(", "  Lo   FI "])"));
    EXPECT_EQ(tags_of(added), std::vector<std::string>{"lo fi"});
    EXPECT_EQ(stored(id).at("tags"), json(R"(["lo fi"])"));

    const auto before = document_text();
    const auto updated = stored(id).at("updatedAt");
    EXPECT_EQ(data_of(call("library:addTag", "[\"" + id + R"(", "lo fi"])")), added);
    EXPECT_EQ(data_of(call("library:addTag", "[\"" + id + R"(", "   "])")), added);
    EXPECT_EQ(data_of(call("library:removeTag", "[\"" + id + R"(", "jazz"])")), added);
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(stored(id).at("updatedAt"), updated);

    // Sixty characters keep their first 48; a cut that ends on a space loses it.
    const std::string sixty(60, 'a');
    const auto long_tag = data_of(call("library:addTag", "[\"" + id + "\",\"" + sixty + "\"]"));
    EXPECT_EQ(tags_of(long_tag)[1], std::string(48, 'a'));
    const std::string spaced = std::string(47, 'b') + " " + std::string(12, 'c');
    const auto cut = data_of(call("library:addTag", "[\"" + id + "\",\"" + spaced + "\"]"));
    EXPECT_EQ(tags_of(cut)[2], std::string(47, 'b'));
    // A comma is part of a tag.
    const auto comma = data_of(call("library:addTag", "[\"" + id + R"(", "rock, pop"])"));
    EXPECT_EQ(tags_of(comma)[3], "rock, pop");

    const auto removed = data_of(call("library:removeTag", "[\"" + id + R"(", "LO FI"])"));
    EXPECT_EQ(tags_of(removed),
              (std::vector<std::string>{std::string(48, 'a'), std::string(47, 'b'), "rock, pop"}));

    for (const char* channel : {"library:addTag", "library:removeTag"}) {
        EXPECT_EQ(error_of(call(channel, "[\"" + id + "\", 3]")), "tag is invalid") << channel;
        EXPECT_EQ(error_of(call(channel, R"(["ghost", null])")), "tag is invalid") << channel;
        EXPECT_EQ(error_of(call(channel, R"(["ghost", "x"])")), "unknown track ghost") << channel;
    }
}

TEST_F(Curation, SetTagsReplacesTheListAndWritesOnlyADifference) {
    wire();
    const auto id = take("set");
    const auto set = data_of(call("library:setTags", "[\"" + id + R"(", ["b", "a", "B", ""]])"));
    EXPECT_EQ(tags_of(set), (std::vector<std::string>{"b", "a"}));
    const auto before = document_text();
    EXPECT_EQ(data_of(call("library:setTags", "[\"" + id + R"(", ["b", "a", "B", ""]])")), set);
    EXPECT_EQ(data_of(call("library:setTags", "[\"" + id + R"(", [" B ", "A"]])")), set);
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(tags_of(data_of(call("library:setTags", "[\"" + id + R"(", ["a", "b"]])"))),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(document_text(), before);
    EXPECT_TRUE(tags_of(data_of(call("library:setTags", "[\"" + id + R"(", []])"))).empty());

    for (const char* bad : {R"(["a", 1])", R"("a")", "null", "{}"})
        EXPECT_EQ(error_of(call("library:setTags", "[\"" + id + "\"," + bad + "]")),
                  "tags is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:setTags", R"(["ghost", 1])")), "tags is invalid");
    EXPECT_EQ(error_of(call("library:setTags", R"(["ghost", []])")), "unknown track ghost");
}

TEST_F(Curation, LikesAreTheRatingAndWriteOnlyAChange) {
    wire();
    const auto id = take("liked");
    EXPECT_EQ(
        data_of(call("library:setLike", "[\"" + id + R"(", "liked"])")).as_object().at("rating"),
        Value(1));
    const auto before = document_text();
    data_of(call("library:setLike", "[\"" + id + R"(", "liked"])"));
    EXPECT_EQ(document_text(), before);
    EXPECT_EQ(ids_of(data_of(call("library:filter", R"([{"like":"liked"}])"))),
              std::vector<std::string>{id});
    EXPECT_EQ(
        data_of(call("library:setLike", "[\"" + id + R"(", "disliked"])")).as_object().at("rating"),
        Value(-1));
    EXPECT_EQ(
        data_of(call("library:setLike", "[\"" + id + R"(", "neutral"])")).as_object().at("rating"),
        Value(0));
    for (const char* bad : {R"("Liked")", "1", "null"})
        EXPECT_EQ(error_of(call("library:setLike", "[\"" + id + "\"," + bad + "]")),
                  "like is invalid")
            << bad;
    EXPECT_EQ(error_of(call("library:setLike", "[\"" + id + "\"]")), "like is invalid");
    EXPECT_EQ(error_of(call("library:setLike", R"(["ghost", "liked"])")), "unknown track ghost");
}

TEST_F(Curation, TagCountsCountLiveTakesOncePerTag) {
    wire();
    EXPECT_EQ(data_of(call("library:tagCounts")), json("[]"));
    const auto a = take("a");
    const auto b = take("b");
    const auto c = take("c");
    data_of(call("library:setTags", "[\"" + a + R"(", ["rock"]])"));
    data_of(call("library:setTags", "[\"" + b + R"(", ["rock", "ambient"]])"));
    // Variants stored by another writer count once for their take.
    edit_track(c, [](TrackRecord& t) { t.tags = {"Rock", "ROCK ", "ambient"}; });
    EXPECT_EQ(data_of(call("library:tagCounts")),
              json(R"([{"tag":"rock","count":3},{"tag":"ambient","count":2}])"));
    data_of(call("library:trash", "[\"" + c + "\"]"));
    EXPECT_EQ(data_of(call("library:tagCounts")),
              json(R"([{"tag":"rock","count":2},{"tag":"ambient","count":1}])"));
    data_of(call("library:setTags", "[\"" + a + R"(", ["ambient"]])"));
    EXPECT_EQ(data_of(call("library:tagCounts")),
              json(R"([{"tag":"ambient","count":2},{"tag":"rock","count":1}])"));
    data_of(call("library:setTags", "[\"" + a + R"(", []])"));
    EXPECT_EQ(data_of(call("library:tagCounts")),
              json(R"([{"tag":"ambient","count":1},{"tag":"rock","count":1}])"));
    data_of(call("library:restore", "[\"" + c + "\"]"));
    EXPECT_EQ(data_of(call("library:tagCounts")),
              json(R"([{"tag":"ambient","count":2},{"tag":"rock","count":2}])"));
}

// ---- The take filter ---------------------------------------------------------------------------

class TakeFilter : public Curation {
protected:
    void SetUp() override {
        wire();
        original = take_at("original", 1000, "vx.engine.one");
        cover = take_at("cover", 2000, "vx.engine.two");
        extension = take_at("extension", 3000);
        trashed = take_at("trashed", 4000);
        tie = take_at("tie", 3000); // after `extension` in the document
        edit_track(cover, [&](TrackRecord& t) {
            t.lineage = derived_from(original, "cover");
            t.rating = quarn_json::Finite::or_zero(2);
            t.tags = {"Lo  Fi"};
        });
        edit_track(extension, [&](TrackRecord& t) {
            t.lineage = derived_from(cover, "extend");
            t.rating = quarn_json::Finite::or_zero(-1);
        });
        data_of(call("library:trash", arg(trashed)));
        quarn_contract::processors::DetectedTrackFacts at100;
        at100.bpm = 100;
        at100.key_pitch_class = quarn_contract::sdk_types::CanonicalKeyPitchClass::A;
        at100.key_mode = quarn_contract::sdk_types::KeyMode::Minor;
        processors->facts[cover] = at100;
        quarn_contract::processors::DetectedTrackFacts at130;
        at130.bpm = 130;
        at130.key_pitch_class = quarn_contract::sdk_types::CanonicalKeyPitchClass::C;
        at130.key_mode = quarn_contract::sdk_types::KeyMode::Major;
        processors->facts[original] = at130;
        stems->sets[extension] = 1;
    }
    std::vector<std::string> filtered(const std::string& filter) {
        return ids_of(data_of(call("library:filter", filter)));
    }
    std::string original, cover, extension, trashed, tie;
};

TEST_F(TakeFilter, WithoutAFilterEveryLiveTakeNewestFirst) {
    const std::vector<std::string> live{extension, tie, cover, original};
    EXPECT_EQ(filtered("[]"), live);
    EXPECT_EQ(filtered("[null]"), live);
    EXPECT_EQ(filtered("[{}]"), live);
    EXPECT_EQ(filtered(R"([{"unknown":1}, "ignored"])"), live);
    EXPECT_EQ(filtered(R"([{"scope":"trashed"}])"), std::vector<std::string>{trashed});
    EXPECT_EQ(filtered(R"([{"scope":"all"}])"),
              (std::vector<std::string>{trashed, extension, tie, cover, original}));
    // Rows carry the detected facts they were filtered by.
    const auto rows = data_of(call("library:filter", R"([{"bpmMin":120}])"));
    ASSERT_EQ(rows.as_array().size(), 1u);
    EXPECT_EQ(rows.as_array()[0].as_object().at("detected").as_object().at("bpm"), Value(130));
}

TEST_F(TakeFilter, EachMemberNarrowsTheTakes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"like":"liked"})", {cover}},
        {R"({"like":"disliked"})", {extension}},
        {R"({"like":"neutral"})", {tie, original}},
        {R"({"tag":"  LO FI "})", {cover}},
        {R"({"tag":"   "})", {extension, tie, cover, original}},
        {R"({"operation":"original"})", {tie, original}},
        {R"({"operation":"cover"})", {cover}},
        {R"({"operation":"extend"})", {extension}},
        {R"({"operation":""})", {}},
        {R"({"engine":"vx.engine.one"})", {original}},
        {R"({"engine":"vx.engine"})", {}},
        {R"({"hasStems":true})", {extension}},
        {R"({"hasStems":false})", {tie, cover, original}},
        {R"({"bpmMin":100,"bpmMax":100})", {cover}},
        {R"({"bpmMin":90})", {cover, original}},
        {R"({"bpmMax":129.5})", {cover}},
        {R"({"keyMode":"minor"})", {cover}},
        {R"({"keyPitchClass":"C","keyMode":"major"})", {original}},
        {R"({"keyPitchClass":"C","keyMode":"minor"})", {}},
        {R"({"like":"liked","operation":"cover","bpmMin":99,"scope":"all"})", {cover}},
        {R"({"like":null,"tag":null,"bpmMin":null})", {extension, tie, cover, original}},
    };
    for (const auto& [filter, expected] : cases)
        EXPECT_EQ(filtered("[" + std::string(filter) + "]"), expected) << filter;
}

TEST_F(TakeFilter, StemsAreLookedUpOnlyWhenAsked) {
    const auto before = calls->count("stems.track " + extension);
    filtered(R"([{"like":"neutral","bpmMin":1}])");
    filtered("[]");
    EXPECT_EQ(calls->count("stems.track " + extension), before);
    filtered(R"([{"hasStems":false}])");
    EXPECT_GT(calls->count("stems.track " + extension), before);
}

TEST_F(TakeFilter, IllTypedFiltersAndBadBoundsAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(["liked"])", "filter is invalid"},
        {"[1]", "filter is invalid"},
        {"[true]", "filter is invalid"},
        {R"([{"like":"Liked"}])", "filter is invalid"},
        {R"([{"hasStems":"yes"}])", "filter is invalid"},
        {R"([{"bpmMin":"90"}])", "filter is invalid"},
        {R"([{"scope":null}])", "filter is invalid"},
        {R"([{"scope":"live "}])", "filter is invalid"},
        {R"([{"keyMode":"Minor"}])", "filter is invalid"},
        {R"([{"bpmMin":-1}])", "invalid filter: BPM bounds must be finite and >= 0"},
        {R"([{"bpmMax":-0.5}])", "invalid filter: BPM bounds must be finite and >= 0"},
        {R"([{"bpmMin":-1,"bpmMax":-2}])", "invalid filter: BPM bounds must be finite and >= 0"},
        {R"([{"bpmMin":130,"bpmMax":120}])", "invalid filter: bpmMin is above bpmMax"},
    };
    for (const auto& [args, text] : cases)
        EXPECT_EQ(error_of(call("library:filter", args)), text) << args;
}

// ---- Lineage -----------------------------------------------------------------------------------

class Lineage : public Curation {
protected:
    void SetUp() override {
        wire();
        first = take_at("first", 1000);
        cover = take_at("cover", 2000);
        extension = take_at("extension", 3000);
        other_cover = take_at("other cover", 2000); // same time as `cover`, later in the document
        edit_track(cover, [&](TrackRecord& t) {
            t.lineage = derived_from(first, "cover");
            t.lineage->request =
                json(R"({"prompt":"make it brighter","audioPath":"/home/me/a.wav","seed":7})");
        });
        edit_track(other_cover, [&](TrackRecord& t) { t.lineage = derived_from(first, "cover"); });
        edit_track(extension, [&](TrackRecord& t) { t.lineage = derived_from(cover, "extend"); });
    }
    Value lineage(const std::string& id) { return data_of(call("library:lineage", arg(id))); }
    static std::vector<std::string> chain(const Value& view) {
        return ids_of(view.as_object().at("chain"));
    }
    static std::vector<std::string> derivatives(const Value& view) {
        return ids_of(view.as_object().at("derivatives"));
    }
    std::string sha_of(const std::string& id) {
        auto digest = quarn_storage::hash::sha256_file_blocking(audio_of(id));
        EXPECT_TRUE(digest);
        return digest ? digest->digest : std::string();
    }
    std::string first, cover, extension, other_cover;
};

TEST_F(Lineage, TheChainRunsFromTheOldestAncestorAndTheDerivativesAreOldestFirst) {
    const auto view = lineage(extension);
    std::vector<std::string> keys;
    for (const auto& m : view.as_object())
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chain", "derivatives", "sourceSha256"}));
    EXPECT_EQ(chain(view), (std::vector<std::string>{first, cover, extension}));
    EXPECT_TRUE(derivatives(view).empty());
    EXPECT_EQ(view.as_object().at("sourceSha256"), Value(sha_of(extension)));

    EXPECT_EQ(derivatives(lineage(cover)), std::vector<std::string>{extension});
    // Equal creation times keep the document's order.
    EXPECT_EQ(derivatives(lineage(first)), (std::vector<std::string>{cover, other_cover}));
    const auto alone = lineage(first);
    EXPECT_EQ(chain(alone), std::vector<std::string>{first});

    // The chain's rows carry the stored request without what names paths.
    const auto& cover_row = view.as_object().at("chain").as_array()[1].as_object();
    const auto& request = cover_row.at("lineage").as_object().at("request").as_object();
    EXPECT_EQ(request.at("prompt"), Value("make it brighter"));
    EXPECT_FALSE(request.contains("audioPath"));
}

TEST_F(Lineage, AMissingParentEndsTheChainAndALoopEndsIt) {
    data_of(call("library:remove", arg(cover)));
    const auto orphan = lineage(extension);
    EXPECT_EQ(chain(orphan), std::vector<std::string>{extension});

    edit_track(first, [&](TrackRecord& t) { t.lineage = derived_from(extension, "extend"); });
    edit_track(extension, [&](TrackRecord& t) { t.lineage = derived_from(first, "cover"); });
    EXPECT_EQ(chain(lineage(extension)), (std::vector<std::string>{first, extension}));
    edit_track(other_cover,
               [&](TrackRecord& t) { t.lineage = derived_from(other_cover, "cover"); });
    const auto self = lineage(other_cover);
    EXPECT_EQ(chain(self), std::vector<std::string>{other_cover});
    EXPECT_EQ(derivatives(self), std::vector<std::string>{other_cover});
}

TEST_F(Lineage, TheFingerprintFollowsTheAudioAndIsLeftOutWithoutIt) {
    const auto before = lineage(first).as_object().at("sourceSha256");
    EXPECT_EQ(before, Value(sha_of(first)));
    EXPECT_EQ(lineage(first).as_object().at("sourceSha256"), before);

    // Bytes changed in place to the same size with the modification time put back: the change
    // time moved, so the digest is the new bytes'.
    {
        const auto stamp = fs::last_write_time(audio_of(first));
        auto same_size = quarn_test::read_file(audio_of(first));
        same_size[same_size.size() - 1] ^= 0x01;
        {
            std::ofstream out(audio_of(first), std::ios::binary | std::ios::trunc);
            out << same_size;
        }
        fs::last_write_time(audio_of(first), stamp);
        EXPECT_NE(Value(sha_of(first)), before);
        EXPECT_EQ(lineage(first).as_object().at("sourceSha256"), Value(sha_of(first)));
    }

    // Audio written anew, same size, gives the new file's digest.
    auto bytes = quarn_test::read_file(audio_of(first));
    bytes[bytes.size() - 1] ^= 0x7f;
    const auto replaced = audio_of(first).string() + ".new";
    {
        std::ofstream out(replaced, std::ios::binary);
        out << bytes;
    }
    fs::rename(replaced, audio_of(first));
    const auto after = lineage(first).as_object().at("sourceSha256");
    EXPECT_NE(after, before);
    EXPECT_EQ(after, Value(sha_of(first)));

    // Rewritten in place too.
    bytes[bytes.size() - 2] ^= 0x55;
    {
        std::ofstream out(audio_of(first), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::last_write_time(audio_of(first),
                        fs::last_write_time(audio_of(first)) + std::chrono::seconds(2));
    EXPECT_EQ(lineage(first).as_object().at("sourceSha256"), Value(sha_of(first)));

    fs::remove(audio_of(first));
    const auto without = lineage(first);
    EXPECT_FALSE(without.as_object().contains("sourceSha256"));
    EXPECT_EQ(chain(without), std::vector<std::string>{first});
    EXPECT_EQ(derivatives(without), (std::vector<std::string>{cover, other_cover}));
}

TEST_F(Lineage, TrashedTakesAreInTheChainAndUnknownIdsAreRefused) {
    data_of(call("library:trash", arg(cover)));
    EXPECT_EQ(chain(lineage(extension)), (std::vector<std::string>{first, cover, extension}));
    EXPECT_EQ(derivatives(lineage(cover)), std::vector<std::string>{extension});
    EXPECT_EQ(error_of(call("library:lineage")), "unknown track null");
    EXPECT_EQ(error_of(call("library:lineage", R"(["ghost"])")), "unknown track ghost");
}

} // namespace

} // namespace library_curation_test
