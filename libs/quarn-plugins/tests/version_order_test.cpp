// The renderer's version order and the host check.
#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_plugins/semver.hpp"

#include "quarn_plugins_test/support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace version_order_test {

namespace {

using quarn_plugins::semver::compare_semver_js;
using quarn_plugins::semver::split_precedence;

TEST(VersionOrder, SplitsBuildAndPreRelease) {
    using P = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(split_precedence("1.2.3"), P("1.2.3", std::nullopt));
    EXPECT_EQ(split_precedence("1.2.3-rc-1.2+b-7"), P("1.2.3", "rc-1.2"));
    EXPECT_EQ(split_precedence("1.0.0-"), P("1.0.0", ""));
    EXPECT_EQ(split_precedence("1.0.0+x-y"), P("1.0.0", std::nullopt));
}

TEST(VersionOrder, ComparesLikeTheRenderer) {
    struct Case {
        const char* left;
        const char* right;
        double result;
    } cases[] = {
        {"1.2.3", "1.2.3", 0},
        {"1.2.3+build.7", "1.2.3", 0},
        {"1.2", "1.2.0", 0},
        {"1.2.3.4", "1.2.3.9", 0},
        {"2.0.0", "1.9.9", 1},
        {"1.0.10", "1.0.2", 8},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0", "1.0.0-alpha", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta", "1.0.0-alpha", 1},
        {"1.0.0-rc-1", "1.0.0-rc-2", -1},
        {"1.0.0-01", "1.0.0-1", 1},
        {"1.0.0-1", "1.0.0-01", 1},
        {"1.0.0-", "1.0.0", -1},
        {"1.0.0-000", "1.0.0-0", 1},
        {"0x10.0.0", "16.0.0", 0},
        {" 1 .0.0", "1.0.0", 0},
        {"1..0", "1.0.0", 0},
        {"1.0.0-a.b", "1.0.0-a", 1},
        {"1.0.0-ab", "1.0.0-abc", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compare_semver_js(c.left, c.right), c.result) << c.left << " vs " << c.right;
    EXPECT_TRUE(std::isnan(compare_semver_js("1.x.0", "1.0.0")));
    EXPECT_TRUE(std::isnan(compare_semver_js("Infinity", "Infinity")));
    EXPECT_EQ(compare_semver_js("Infinity", "1"), INFINITY);
}

TEST(HostCheck, PlatformFirstThenMinimumVersion) {
    using namespace plugin_test;
    const auto for_windows =
        manifest(manifest_text("vx.a", "1.0.0", "skin", "[]", R"(,"platforms":["win32-x64"])"));
    auto host_new = host("0.5.0");
    auto r = quarn_plugins::host_compatibility::assert_host_compatible(for_windows, host_new);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), quarn_plugins::PluginError::Kind::HostIncompatible);
    EXPECT_EQ(r.error().display(),
              *quarn_sdk::platform::platform_support_error(for_windows, host_new.platform()));

    auto needs_new = manifest(manifest_text("vx.a", "1.0.0"));
    needs_new.host_min_version = "2.0.0";
    EXPECT_EQ(quarn_plugins::host_compatibility::assert_host_compatible(needs_new, host("1.9.9"))
                  .error()
                  .display(),
              "Pack vx.a 1.0.0 requires Quarn 2.0.0 or newer; this host is 1.9.9");
    needs_new.host_min_version = "1.x.0"; // NaN once the first pieces tie: refused as too new
    EXPECT_EQ(quarn_plugins::host_compatibility::assert_host_compatible(needs_new, host("1.5.0"))
                  .error()
                  .display(),
              "Pack vx.a 1.0.0 requires Quarn 1.x.0 or newer; this host is 1.5.0");
    EXPECT_TRUE(quarn_plugins::host_compatibility::is_host_compatible(needs_new, host("2.0.0")));
    needs_new.host_min_version = "1.0.0";
    EXPECT_TRUE(quarn_plugins::host_compatibility::is_host_compatible(needs_new, host("1.0.0")));
    // A pre-release host orders before its release: it does not meet the release as a minimum,
    // only minimums up to its own pre-release.
    needs_new.host_min_version = "0.1.0";
    EXPECT_EQ(quarn_plugins::host_compatibility::assert_host_compatible(needs_new,
                                                                        host("0.1.0-preview.1"))
                  .error()
                  .display(),
              "Pack vx.a 1.0.0 requires Quarn 0.1.0 or newer; this host is 0.1.0-preview.1");
    for (const char* minimum : {"0.1.0-preview.1", "0.1.0-preview.0", "0.1.0-alpha", "0.0.9"}) {
        needs_new.host_min_version = minimum;
        EXPECT_TRUE(quarn_plugins::host_compatibility::is_host_compatible(needs_new,
                                                                          host("0.1.0-preview.1")))
            << minimum;
    }
    needs_new.host_min_version = "0.1.0-preview.2";
    EXPECT_FALSE(
        quarn_plugins::host_compatibility::is_host_compatible(needs_new, host("0.1.0-preview.1")));

    // Off: a manifest for another platform with a far newer minimum passes.
    auto both = for_windows;
    both.host_min_version = "99.0.0";
    EXPECT_TRUE(quarn_plugins::host_compatibility::is_host_compatible(both, host("0.1.0", false)));

    const auto h = host();
    EXPECT_TRUE(h.matches({}));
    EXPECT_TRUE(h.matches({"linux"}));
    EXPECT_TRUE(h.matches({"darwin", "linux-x64"}));
    EXPECT_FALSE(h.matches({"linux-arm64"}));
    quarn_plugins::HostCompatibility current{"1.0.0", std::nullopt, true};
    EXPECT_EQ(current.platform(), quarn_sdk::platform::HostPlatform::current());
}

} // namespace

} // namespace version_order_test
