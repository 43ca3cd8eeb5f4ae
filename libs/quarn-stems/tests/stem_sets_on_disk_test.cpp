// The identifier rules and the reading of a track's verified stem sets from real folders: which
// count, in which order, and the path of one of their stems.
#include "quarn_stems/ids.hpp"
#include "quarn_stems/promote.hpp"

#include "quarn_test/support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace stem_sets_on_disk_test {

namespace {

using namespace quarn_stems;
namespace fs = std::filesystem;
using quarn_contract::sdk_types::StemRole;

TEST(StemIds, Rules) {
    EXPECT_TRUE(ids::is_transform_job_id_str("a"));
    EXPECT_TRUE(ids::is_transform_job_id_str(std::string(64, 'Z')));
    EXPECT_TRUE(ids::is_transform_job_id_str("0f3c-A_9"));
    for (const char* bad : {"", "a.b", "a/b", "..", "é"})
        EXPECT_FALSE(ids::is_transform_job_id_str(bad)) << bad;
    EXPECT_FALSE(ids::is_transform_job_id_str(std::string(65, 'a')));

    EXPECT_TRUE(ids::is_stem_file_name("v.wav"));
    EXPECT_TRUE(ids::is_stem_file_name("vocals_2-x.wav"));
    EXPECT_TRUE(ids::is_stem_file_name(std::string(32, 'a') + ".wav"));
    for (const char* bad :
         {".wav", "Vocals.wav", "1a.wav", "a.WAV", "a/b.wav", "../a.wav", "a.wav.x", "a b.wav"})
        EXPECT_FALSE(ids::is_stem_file_name(bad)) << bad;
    EXPECT_FALSE(ids::is_stem_file_name(std::string(33, 'a') + ".wav"));

    EXPECT_EQ(promote::stem_role_from_str("stem.vocals"), StemRole::Vocals);
    EXPECT_EQ(promote::stem_role_from_str("stem.piano"), StemRole::Piano);
    for (const char* bad : {"vocals", "stem.Vocals", "STEM.vocals", "stem.vocals ", ""})
        EXPECT_FALSE(promote::stem_role_from_str(bad)) << bad;
}

std::string record(std::string_view id, std::string_view track, std::string files) {
    return R"({"schema":1,"id":")" + std::string(id) + R"(","trackId":")" + std::string(track) +
           R"(","files":)" + files + "}";
}

const std::string kFiles =
    R"([{"role":"stem.vocals","file":"vocals.wav"},{"role":"stem.drums","file":"drums.wav"}])";

TEST(StemSets, ValidRecordShape) {
    auto check = [](const std::string& text, std::string_view folder = "s1") {
        auto v = quarn_json::parse(text);
        EXPECT_TRUE(v) << text;
        return promote::valid_record(*v, folder, "t1");
    };
    EXPECT_TRUE(check(record("s1", "t1", kFiles)));
    EXPECT_TRUE(check(
        R"({"schema":1.0,"id":"s1","trackId":"t1","files":[{"role":"stem.bass","file":"b.wav"}]})"));
    EXPECT_FALSE(check(record("s1", "t1", kFiles), "s2"));
    EXPECT_FALSE(check(record("s1", "t2", kFiles)));
    EXPECT_FALSE(check(record("s1", "t1", "[]")));
    EXPECT_FALSE(check(record("s1", "t1", R"([{"role":"stem.kazoo","file":"k.wav"}])")));
    EXPECT_FALSE(check(record("s1", "t1", R"([{"role":"stem.bass","file":"../b.wav"}])")));
    EXPECT_FALSE(check(record("s1", "t1", R"([{"role":"stem.bass"}])")));
    EXPECT_FALSE(check(
        R"({"schema":2,"id":"s1","trackId":"t1","files":[{"role":"stem.bass","file":"b.wav"}]})"));
    EXPECT_FALSE(check(
        R"({"schema":"1","id":"s1","trackId":"t1","files":[{"role":"stem.bass","file":"b.wav"}]})"));
    EXPECT_FALSE(check("[1]"));
}

TEST(StemSets, OnlyVerifiedRealFoldersCount) {
    quarn_test::TempDir dir;
    const fs::path track = dir / "t1";
    const fs::path stems = track / "stems";
    auto set = [&](const std::string& name, const std::string& text) {
        quarn_test::write_file(stems / name / "set.v1.json", text);
    };
    EXPECT_TRUE(promote::read_stem_sets(track, "t1").empty()); // no stems folder
    set("b2", record("b2", "t1", kFiles));
    set("a1", record("a1", "t1", kFiles));
    set(".staging", record(".staging", "t1", kFiles));
    set("other", record("other", "t9", kFiles));
    set("empty", record("empty", "t1", "[]"));
    set("broken", "{not json");
    set("bad.id", record("bad.id", "t1", kFiles));
    set("huge", record("huge", "t1", kFiles) + std::string(promote::kMaxSetRecordBytes, ' '));
    quarn_test::write_file(stems / "plainfile", "x");
    // A set reached through a link, and a record that is a link, do not count.
    set("real", record("linked", "t1", kFiles));
    fs::create_directory_symlink(stems / "real", stems / "linked");
    fs::create_directories(stems / "c3");
    fs::create_symlink(stems / "a1" / "set.v1.json", stems / "c3" / "set.v1.json");

    auto sets = promote::read_stem_sets(track, "t1");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, "a1");
    EXPECT_EQ(sets[1].id, "b2");
    ASSERT_EQ(sets[0].files.size(), 2u);
    EXPECT_EQ(sets[0].files[1].file, "drums.wav");
    EXPECT_TRUE(promote::read_stem_sets(track, "t2").empty());
    EXPECT_TRUE(promote::read_stem_sets(dir / "missing", "t1").empty());

    // A "stems" that is a link is not followed.
    const fs::path other = dir / "t2";
    fs::create_directories(other);
    fs::create_directory_symlink(stems, other / "stems");
    EXPECT_TRUE(promote::read_stem_sets(other, "t1").empty());
}

std::string record_text(std::string_view id, std::int64_t created, std::string extra = "") {
    return R"({"schema":1,"id":")" + std::string(id) + R"(","trackId":"t1",)" +
           (created >= 0 ? R"("createdAt":)" + std::to_string(created) + "," : std::string()) +
           extra + R"("files":[{"role":"stem.vocals","file":"vocals.wav"}]})";
}

TEST(StemSetsListing, NewestFirstThenByName) {
    quarn_test::TempDir dir;
    const fs::path track = dir / "track-1";
    const fs::path stems = track / "stems";
    quarn_test::write_file(stems / "b" / "set.v1.json", record_text("b", 5));
    quarn_test::write_file(stems / "a" / "set.v1.json", record_text("a", 5));
    quarn_test::write_file(stems / "c" / "set.v1.json", record_text("c", 9, R"("comment":"x",)"));
    quarn_test::write_file(stems / "d" / "set.v1.json", record_text("d", -1));
    quarn_test::write_file(stems / ".staging" / "e" / "set.v1.json", record_text("e", 99));
    auto sets = promote::read_stem_sets(track, "t1");
    std::vector<std::string> ids;
    for (const auto& s : sets)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(StemSetsListing, StemFilePath) {
    quarn_test::TempDir dir;
    const fs::path track = dir / "track-1";
    const fs::path set = track / "stems" / "s1";
    quarn_test::write_file(set / "set.v1.json", record_text("s1", 1));
    quarn_test::write_file(set / "vocals.wav", "x");
    EXPECT_EQ(promote::stem_file_path(track, "t1", "s1", StemRole::Vocals), set / "vocals.wav");
    EXPECT_FALSE(promote::stem_file_path(track, "t1", "s1", StemRole::Piano));
    EXPECT_FALSE(promote::stem_file_path(track, "t1", "s2", StemRole::Vocals));
    EXPECT_FALSE(promote::stem_file_path(track, "t1", "s1/..", StemRole::Vocals));
    EXPECT_FALSE(promote::stem_file_path(track, "t2", "s1", StemRole::Vocals));
    fs::remove(set / "vocals.wav");
    quarn_test::write_file(dir / "elsewhere.wav", "x");
    fs::create_symlink(dir / "elsewhere.wav", set / "vocals.wav");
    EXPECT_FALSE(promote::stem_file_path(track, "t1", "s1", StemRole::Vocals));
}

} // namespace

} // namespace stem_sets_on_disk_test
