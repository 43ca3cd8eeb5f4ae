#include "quarn_library/lineage.hpp"
#include "quarn_library/lineage_record.hpp"
#include "quarn_library/lineage_request.hpp"
#include "quarn_library/track_record.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace lineage_test {

namespace {

using namespace quarn_library;
using json::Json;
using lineage::LineageRegion;
using lineage::TrackLineage;
using store::TrackRecord;

const std::string kSha(64, 'a');

TrackRecord track(std::string id, double created, std::optional<std::string> parent = {}) {
    TrackRecord t;
    t.id = std::move(id);
    t.created_at = quarn_json::Finite::or_zero(created);
    if (parent) t.lineage = TrackLineage{*parent, "cover", {}, {}, kSha, {}, false};
    return t;
}

TrackLineage good(std::string parent = "p") {
    return TrackLineage{std::move(parent), "cover", {}, {}, kSha, {}, false};
}

Json parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return *v;
}

TEST(LineageValidation, RulesInOrder) {
    const std::vector<TrackRecord> tracks{track("p", 1)};
    struct Case {
        std::function<void(TrackLineage&)> change;
        const char* message; // nullptr: accepted
    } cases[] = {
        {[](TrackLineage&) {}, nullptr},
        {[](TrackLineage& l) { l.parent_removed = true; },
         "invalid lineage: a new derivative cannot start with parentRemoved"},
        {[](TrackLineage& l) { l.operation = "  "; }, "invalid lineage: operation is empty"},
        {[](TrackLineage& l) { l.source_sha256 = std::string(64, 'A'); },
         "invalid lineage: sourceSha256 must be 64 lowercase hex characters"},
        {[](TrackLineage& l) { l.source_sha256 = std::string(63, 'a'); },
         "invalid lineage: sourceSha256 must be 64 lowercase hex characters"},
        {[](TrackLineage& l) { l.strength = 0; }, nullptr},
        {[](TrackLineage& l) { l.strength = 1; }, nullptr},
        {[](TrackLineage& l) { l.strength = 1.0000001; },
         "invalid lineage: strength must be within 0..=1"},
        {[](TrackLineage& l) { l.strength = std::nan(""); },
         "invalid lineage: strength must be within 0..=1"},
        {[](TrackLineage& l) {
             l.operation = "extend";
             l.region = LineageRegion{-2, 10};
         },
         nullptr},
        {[](TrackLineage& l) {
             l.operation = "Extend";
             l.region = LineageRegion{-2, 10};
         },
         "invalid lineage: region must satisfy 0 <= startSec < endSec"},
        {[](TrackLineage& l) {
             l.operation = " extend";
             l.region = LineageRegion{-2, 10};
         },
         "invalid lineage: region must satisfy 0 <= startSec < endSec"},
        {[](TrackLineage& l) {
             l.region = LineageRegion{-2, 10};
         },
         "invalid lineage: region must satisfy 0 <= startSec < endSec"},
        {[](TrackLineage& l) {
             l.operation = "extend";
             l.region = LineageRegion{5, 5};
         },
         "invalid lineage: region must satisfy 0 <= startSec < endSec"},
        {[](TrackLineage& l) {
             l.region = LineageRegion{0, INFINITY};
         },
         "invalid lineage: region must satisfy 0 <= startSec < endSec"},
        {[](TrackLineage& l) { l.parent_id = "q"; }, "unknown parent track q"},
        // The first failing rule decides.
        {[](TrackLineage& l) {
             l.parent_id = "q";
             l.operation = "";
         },
         "invalid lineage: operation is empty"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        TrackLineage l = good();
        cases[i].change(l);
        auto r = lineage::validate(tracks, l);
        if (!cases[i].message) {
            EXPECT_OK(r) << i;
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error().display(), cases[i].message) << i;
        }
    }
}

std::vector<std::string> ids(const std::vector<TrackRecord>& tracks) {
    std::vector<std::string> out;
    for (const auto& t : tracks)
        out.push_back(t.id);
    return out;
}

TEST(LineageWalks, Chain) {
    const std::vector<TrackRecord> tracks{track("g", 1),      track("p", 2, "g"),
                                          track("c", 3, "p"), track("a", 4, "b"),
                                          track("b", 5, "a"), track("o", 6, "gone")};
    EXPECT_EQ(ids(*lineage::chain(tracks, "g")), (std::vector<std::string>{"g"}));
    EXPECT_EQ(ids(*lineage::chain(tracks, "c")), (std::vector<std::string>{"g", "p", "c"}));
    EXPECT_EQ(ids(*lineage::chain(tracks, "a")), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids(*lineage::chain(tracks, "o")), (std::vector<std::string>{"o"}));
    auto missing = lineage::chain(tracks, "zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "unknown track zz");
}

TEST(LineageWalks, ChildrenByCreationTime) {
    const std::vector<TrackRecord> tracks{track("p", 0),      track("x", 3, "p"),
                                          track("y", 1, "p"), track("z", 2, "p"),
                                          track("w", 1, "p"), track("gc", 0, "x")};
    EXPECT_EQ(ids(lineage::children(tracks, "p")), (std::vector<std::string>{"y", "w", "z", "x"}));
    EXPECT_TRUE(lineage::children(tracks, "gc").empty());
}

TEST(LineageReading, RecordForm) {
    auto l = json::decode<TrackLineage>(parsed(
        R"({"operation":"cover","parentId":"p","sourceSha256":"s","region":null,"strength":null,"request":null,"other":1})"));
    ASSERT_OK(l);
    EXPECT_FALSE(l->region);
    EXPECT_FALSE(l->request);
    EXPECT_FALSE(l->parent_removed);
    EXPECT_EQ(json::stringify(json::from_serialize(*l)),
              R"({"parentId":"p","operation":"cover","sourceSha256":"s"})");
    l->parent_removed = true;
    l->region = LineageRegion{1, 2};
    l->request = parsed(R"({"a":1})");
    EXPECT_EQ(
        json::stringify(json::from_serialize(*l)),
        R"({"parentId":"p","operation":"cover","region":{"startSec":1,"endSec":2},"sourceSha256":"s","request":{"a":1},"parentRemoved":true})");
    auto region = json::decode<TrackLineage>(
        parsed(R"({"parentId":"p","operation":"o","sourceSha256":"s","region":5})"));
    ASSERT_FALSE(region);
    EXPECT_NE(region.error().display().find("struct LineageRegion"), std::string::npos);
}

TEST(LineageRecord, FromDeriveResult) {
    auto l = lineage_record::from_derive_result(
        parsed(R"({"parentId":"p","operation":"cover","sourceSha256":")" + kSha +
               R"(","parentRemoved":true,"request":{"old":1}})"),
        parsed(R"({"prompt":"x"})"));
    ASSERT_OK(l);
    EXPECT_FALSE(l->parent_removed);
    EXPECT_EQ(json::stringify(*l->request), R"({"prompt":"x"})");
    auto none = lineage_record::from_derive_result(
        parsed(R"({"parentId":"p","operation":"cover","sourceSha256":"s","request":{"a":1}})"),
        std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->request);
    auto bad = lineage_record::from_derive_result(parsed(R"({"parentId":"p","operation":"cover"})"),
                                                  std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid derive result: missing field `sourceSha256`");
}

TEST(LineageRequest, HiddenKeys) {
    for (const char* key :
         {"id",       "IDs",         "trackId",    "sourceID",    "parentIds",  "parent_ids",
          "track_id", "apiKey",      "outputPath", "hostName",    "audioFiles", "users",
          "tokenX",   "mySecret",    "password2",  "profileName", "workDir",    "dataDirectory",
          "imageUrl", "resourceUri", "username",   "folders"})
        EXPECT_TRUE(lineage_request::hidden_key(key)) << key;
    for (const char* key :
         {"prompt", "seeds", "model", "valid", "keyscale", "strength", "duration"})
        EXPECT_FALSE(lineage_request::hidden_key(key)) << key;
}

TEST(LineageRequest, StripAndRendererForm) {
    const Json request =
        parsed(R"({"prompt":"rain","trackId":"x","sourceID":"y","parent_ids":[1],)"
               R"("apiKey":"k","outputPath":"/o","hostName":"h","audioFiles":["a"],)"
               R"("users":["u"],"seeds":[1,2],"model":"m",)"
               R"("refs":["plain","/home/me/a.wav","C:\\x"],"nested":{"id":1,"keep":2.5}})");
    auto stripped = lineage_request::strip(request);
    ASSERT_TRUE(stripped);
    EXPECT_EQ(
        json::stringify(*stripped),
        R"({"prompt":"rain","seeds":[1,2],"model":"m","refs":["plain"],"nested":{"keep":2.5}})");
    EXPECT_FALSE(lineage_request::strip(Json("/home/me/song.wav")));
    EXPECT_TRUE(lineage_request::renderer_request(request));
    EXPECT_FALSE(lineage_request::renderer_request(parsed(R"({"trackId":"x","id":2})")));
    EXPECT_FALSE(lineage_request::renderer_request(Json("text")));
    EXPECT_FALSE(lineage_request::renderer_request(parsed("[1]")));
    auto general =
        lineage_request::renderer_request(parsed(R"({"bpm":120,"big":9007199254740992})"));
    ASSERT_TRUE(general);
    EXPECT_TRUE(quarn_json::is_integer(*json::get(*general, "bpm")));
    EXPECT_TRUE(json::get(*general, "big")->is_double());
}

} // namespace

} // namespace lineage_test
