// A track's stem staging area: created empty, discarded per job or whole, links removed as links.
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

} // namespace

} // namespace stem_promote_test
