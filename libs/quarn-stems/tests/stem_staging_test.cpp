// A track's stem staging area, and the stem sets read back from its folder.
#include "stem_promote_support.hpp"

#include <gtest/gtest.h>

namespace stem_promote_test {

namespace {

TEST(StemStaging, CreateDiscardAndRemove) {
    Fixture f;
    EXPECT_EQ(staging_path(f.track, "a/b").error().display(), kInvalidJobId);
    EXPECT_EQ(run_awaitable(create_staging(f.track, "..")).error().display(), kInvalidJobId);
    EXPECT_EQ(run_awaitable(discard_staging(f.track, std::string(""))).error().display(),
              kInvalidJobId);
    // Nothing to discard is success.
    EXPECT_TRUE(run_awaitable(discard_staging(f.track, std::string(kJob))));
    EXPECT_TRUE(run_awaitable(discard_staging(f.track, std::nullopt)));

    // A leftover is replaced by an empty folder.
    const fs::path staging = f.staging();
    quarn_test::write_file(staging / "old" / "deep" / "x.wav", "x");
    EXPECT_EQ(f.staging(), staging);
    EXPECT_TRUE(quarn_test::entries(staging).empty());

    // Discarding one job keeps the others; without an id the whole staging area goes.
    quarn_test::write_file(staging / "vocals.wav", "x");
    quarn_test::write_file(f.track / "stems" / ".staging" / "other" / "a.wav", "x");
    EXPECT_TRUE(run_awaitable(discard_staging(f.track, std::string(kJob))));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(f.track / "stems" / ".staging" / "other"));
    EXPECT_TRUE(run_awaitable(discard_staging(f.track, std::nullopt)));
    EXPECT_FALSE(fs::exists(f.track / "stems" / ".staging"));
    EXPECT_TRUE(fs::exists(f.track / "stems"));

    // A link is removed, never what it points to, also inside a removed folder.
    const fs::path outside = f.dir / "outside";
    quarn_test::write_file(outside / "keep.wav", "x");
    fs::create_directory_symlink(outside, f.dir / "link");
    EXPECT_TRUE(run_awaitable(promote::remove_all(f.dir / "link")));
    EXPECT_FALSE(fs::is_symlink(f.dir / "link"));
    EXPECT_TRUE(fs::exists(outside / "keep.wav"));
    fs::create_directories(f.dir / "tree");
    fs::create_directory_symlink(outside, f.dir / "tree" / "inner");
    EXPECT_TRUE(run_awaitable(promote::remove_all(f.dir / "tree")));
    EXPECT_FALSE(fs::exists(f.dir / "tree"));
    EXPECT_TRUE(fs::exists(outside / "keep.wav"));
    EXPECT_TRUE(run_awaitable(promote::remove_all(f.dir / "gone")));
}

std::string record_text(std::string_view id, std::int64_t created, std::string extra = "") {
    return R"({"schema":1,"id":")" + std::string(id) + R"(","trackId":"t1",)" +
           (created >= 0 ? R"("createdAt":)" + std::to_string(created) + "," : std::string()) +
           extra + R"("files":[{"role":"stem.vocals","file":"vocals.wav"}]})";
}

TEST(StemSetsListing, NewestFirstThenByName) {
    Fixture f;
    const fs::path stems = f.track / "stems";
    quarn_test::write_file(stems / "b" / "set.v1.json", record_text("b", 5));
    quarn_test::write_file(stems / "a" / "set.v1.json", record_text("a", 5));
    quarn_test::write_file(stems / "c" / "set.v1.json", record_text("c", 9, R"("comment":"x",)"));
    quarn_test::write_file(stems / "d" / "set.v1.json", record_text("d", -1));
    quarn_test::write_file(stems / ".staging" / "e" / "set.v1.json", record_text("e", 99));
    auto sets = read_stem_sets(f.track, "t1");
    std::vector<std::string> ids;
    for (const auto& s : sets)
        ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(StemSetsListing, StemFilePath) {
    Fixture f;
    const fs::path set = f.track / "stems" / "s1";
    quarn_test::write_file(set / "set.v1.json", record_text("s1", 1));
    quarn_test::write_file(set / "vocals.wav", "x");
    EXPECT_EQ(stem_file_path(f.track, "t1", "s1", StemRole::Vocals), set / "vocals.wav");
    EXPECT_FALSE(stem_file_path(f.track, "t1", "s1", StemRole::Piano));
    EXPECT_FALSE(stem_file_path(f.track, "t1", "s2", StemRole::Vocals));
    EXPECT_FALSE(stem_file_path(f.track, "t1", "s1/..", StemRole::Vocals));
    EXPECT_FALSE(stem_file_path(f.track, "t2", "s1", StemRole::Vocals));
    fs::remove(set / "vocals.wav");
    quarn_test::write_file(f.dir / "elsewhere.wav", "x");
    fs::create_symlink(f.dir / "elsewhere.wav", set / "vocals.wav");
    EXPECT_FALSE(stem_file_path(f.track, "t1", "s1", StemRole::Vocals));
}

} // namespace

} // namespace stem_promote_test
