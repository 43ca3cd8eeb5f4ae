// Pack folders under the plug-ins root: which ids and versions may become path segments, and
// what a refusal names.
#include "quarn_sdk/pack_dirs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pack_dirs_test {

namespace {

namespace pack_dirs = quarn_sdk::pack_dirs;
using std::filesystem::path;

TEST(SafeSegment, Rules) {
    const std::string letters128 = "a" + std::string(60, 'b') + "+-._" + std::string(63, '9');
    ASSERT_EQ(letters128.size(), 128u);
    struct Case {
        std::string text;
        bool safe;
    } cases[] = {
        {"7", true},
        {letters128, true},
        {"vx.quarn.engine.acestep", true},
        {"1.4.0-beta.1+build_7", true},
        {letters128 + "x", false},
        {"", false},
        {".hidden", false},
        {"-dash", false},
        {"a/b", false},
        {"a\\b", false},
        {"a..b", false},
        {"caf\xC3\xA9", false},
        {"a b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pack_dirs::is_safe_segment(c.text), c.safe) << c.text;
}

TEST(PackDirs, VersionIsCheckedBeforeTheId) {
    EXPECT_EQ(pack_dirs::pack_dir("/root", "vx.a"), path("/root/vx.a"));
    EXPECT_EQ(pack_dirs::version_dir("/root", "vx.quarn.engine-x_1+2", "1.0.0-beta+3"),
              path("/root/vx.quarn.engine-x_1+2/1.0.0-beta+3"));
    const struct {
        std::string id;
        std::string version;
        std::string_view refused;
    } refused[] = {
        {"vx.a", "1.0.0.staging", "version"},
        {"../x", "1.0.0.staging", "version"},
        {"vx.a", "../1", "version"},
        {"vx.a", "", "version"},
        {"../x", "1.0.0", "id"},
        {"", "1.0.0", "id"},
        {"a/b", "1.0.0", "id"},
    };
    for (const auto& c : refused) {
        auto r = pack_dirs::version_dir("/root", c.id, c.version);
        ASSERT_FALSE(r) << c.id << " " << c.version;
        EXPECT_EQ(r.error(), c.refused) << c.id << " " << c.version;
    }
    // A staging name is a fine pack id; only a version may not end in it.
    EXPECT_TRUE(pack_dirs::pack_dir("/root", "vx.a.staging"));
    EXPECT_EQ(pack_dirs::pack_dir("/root", "a/b").error(), "id");
}

} // namespace

} // namespace pack_dirs_test
