#include "quarn_library/json.hpp"
#include "quarn_library/track_record.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

namespace track_record_test {

namespace {

using quarn_library::json::decode;
using quarn_library::json::from_serialize;
using quarn_library::json::Json;
using quarn_library::json::parse;
using quarn_library::json::stringify;
using quarn_library::store::TrackRecord;

constexpr const char* kRequired =
    R"({"id":"01hf7yat000000000000000000","createdAt":1,"updatedAt":2,"name":"n","prompt":"p",)"
    R"("filePath":"/t/a.wav","format":"wav","rating":0,"tags":[]})";

quarn_json::Result<TrackRecord> read(std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return decode<TrackRecord>(*v);
}

std::string written(const TrackRecord& r) {
    return stringify(from_serialize(r));
}

TEST(TrackRecordReading, RequiredMembersRoundTrip) {
    auto r = read(kRequired);
    ASSERT_OK(r);
    EXPECT_EQ(written(*r), kRequired);
}

TEST(TrackRecordReading, NullOptionalsAreAbsentAndNotWritten) {
    std::string text = kRequired;
    text.insert(text.size() - 1,
                R"(,"lyrics":null,"seed":null,"audio":null,"lineage":null,"trashedAt":null)");
    auto r = read(text);
    ASSERT_OK(r);
    EXPECT_FALSE(r->lyrics);
    EXPECT_FALSE(r->audio);
    EXPECT_FALSE(r->trashed());
    EXPECT_EQ(written(*r), kRequired);
}

TEST(TrackRecordReading, Refusals) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"id":"x","createdAt":1,"updatedAt":2,"prompt":"p","filePath":"f","format":"wav","tags":[]})",
         "missing field `name`"},
        {R"({"id":"x","createdAt":"1","updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[]})",
         "invalid type: string \"1\", expected f64"},
        {R"({"id":"x","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":null,"tags":[]})",
         "invalid type: unit value, expected f64"},
        {R"({"id":"x","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f","format":"wav","rating":0,"tags":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"1", "invalid type: integer `1`, expected struct TrackRecord"},
        {"[]", "invalid type: sequence, expected struct TrackRecord"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.message) << c.text;
    }
}

TEST(TrackRecordReading, RatingMayBeFractional) {
    std::string text = kRequired;
    text.replace(text.find("\"rating\":0"), 10, "\"rating\":2.5");
    auto r = read(text);
    ASSERT_OK(r);
    EXPECT_EQ(r->rating.value(), 2.5);
}

TEST(TrackRecordWriting, UnknownMembersKeptInOrderAfterNamedOnes) {
    const std::string text =
        R"({"zeta":1,"id":"i","createdAt":1,"alpha":true,"updatedAt":2,"name":"n","prompt":"p",)"
        R"("filePath":"f","format":"wav","rating":0,"tags":["a"],"trashedAt":5,"nested":{"b":[1,2]}})";
    auto r = read(text);
    ASSERT_OK(r);
    EXPECT_EQ(
        written(*r),
        R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f",)"
        R"("format":"wav","rating":0,"tags":["a"],"trashedAt":5,"zeta":1,"alpha":true,"nested":{"b":[1,2]}})");
}

TEST(TrackRecordWriting, AllMembersInDeclarationOrder) {
    const std::string text =
        R"({"trashedAt":9,"lineage":{"parentId":"p","operation":"cover","sourceSha256":"s"},)"
        R"("folderId":"f1","coverPath":"c","tags":[],"rating":1,"config":{"bpm":120},"seed":7,)"
        R"("generationJobId":"j","enginePluginVersion":"1.0","enginePluginId":"e","preset":"x",)"
        R"("format":"wav","filePath":"f","audio":{"frames":3},"durationSec":1.5,)"
        R"("requestedDurationSec":2,"lyrics":"l","prompt":"p","name":"n","updatedAt":2,"createdAt":1,"id":"i"})";
    auto r = read(text);
    ASSERT_OK(r);
    EXPECT_EQ(written(*r),
              R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","lyrics":"l",)"
              R"("requestedDurationSec":2,"durationSec":1.5,"audio":{"frames":3},"filePath":"f",)"
              R"("format":"wav","preset":"x","enginePluginId":"e","enginePluginVersion":"1.0",)"
              R"("generationJobId":"j","seed":7,"config":{"bpm":120},"rating":1,"tags":[],)"
              R"("coverPath":"c","folderId":"f1","lineage":{"parentId":"p","operation":"cover",)"
              R"("sourceSha256":"s"},"trashedAt":9})");
}

TEST(TrackRecordWriting, CatchAllMemberWithANamedKeyTakesItsPlace) {
    auto r = read(kRequired);
    ASSERT_TRUE(r);
    r->extra.emplace("name", "from the list");
    r->extra.emplace("other", 1);
    EXPECT_EQ(
        written(*r),
        R"({"id":"01hf7yat000000000000000000","createdAt":1,"updatedAt":2,"name":"from the list",)"
        R"("prompt":"p","filePath":"/t/a.wav","format":"wav","rating":0,"tags":[],"other":1})");
}

TEST(TrackRecordCopy, CopiesShareNothing) {
    auto r = read(R"({"id":"i","createdAt":1,"updatedAt":2,"name":"n","prompt":"p","filePath":"f",)"
                  R"("format":"wav","rating":0,"tags":["a"],"audio":{"x":[1]},"extra":{"k":1}})");
    ASSERT_TRUE(r);
    TrackRecord copy = *r;
    copy.audio->get_object()["x"].get_array().push_back(2);
    copy.extra["extra"].get_object()["k"] = 5;
    copy.tags.push_back("b");
    EXPECT_EQ(stringify(*r->audio), R"({"x":[1]})");
    EXPECT_EQ(stringify(r->extra["extra"]), R"({"k":1})");
    EXPECT_EQ(r->tags.size(), 1u);
}

} // namespace

} // namespace track_record_test
