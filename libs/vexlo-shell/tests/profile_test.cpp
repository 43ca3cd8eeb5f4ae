#include "test_app.hpp"
#include "vexlo_shell/profile.hpp"

#include <gtest/gtest.h>

namespace profile_test {

using namespace vexlo_shell::profile;
using vexlo_test::kApp;

namespace {

std::vector<std::string> argv(std::initializer_list<std::string> rest) {
    std::vector<std::string> v{"quarn-desktop"};
    v.insert(v.end(), rest);
    return v;
}

} // namespace

TEST(ProfileArg, ValuesAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> path;
        std::optional<std::string> error;
    };
    const std::string needs = "--profile-dir needs a directory";
    const std::vector<Case> cases = {
        {argv({}), std::nullopt, std::nullopt},
        {argv({"--profile-dir", "/p"}), "/p", std::nullopt},
        {argv({"--profile-dir=/p"}), "/p", std::nullopt},
        {argv({"--profile-dir=/a", "x", "--profile-dir", "/b"}), "/b", std::nullopt},
        {argv({"--profile-dir", "--adopt-electron-profile"}), "--adopt-electron-profile",
         std::nullopt},
        {argv({"--profile-dir"}), std::nullopt, needs},
        {argv({"--profile-dir="}), std::nullopt, needs},
        {argv({"--profile-dir", ""}), std::nullopt, needs},
        {argv({"--profile-dirx=/p", "--profile-dir-other"}), std::nullopt, std::nullopt},
        // The program name itself is never read.
        {std::vector<std::string>{"--profile-dir=/self"}, std::nullopt, std::nullopt},
        // The "=" form must be valid UTF-8 to count.
        {argv({"--profile-dir=/p\xff"}), std::nullopt, std::nullopt},
        {argv({"--profile-dir=/p\xC0\xAF"}), std::nullopt, std::nullopt},     // overlong
        {argv({"--profile-dir=/p\xED\xA0\x80"}), std::nullopt, std::nullopt}, // surrogate
        {argv({"--profile-dir=/p\xE2\x82"}), std::nullopt, std::nullopt},     // cut short
        {argv({"--profile-dir=/caf\xC3\xA9"}), "/caf\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = arg_value(c.args);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.args.back();
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->has_value(), c.path.has_value()) << c.args.back();
            if (c.path) {
                EXPECT_EQ((*got)->string(), *c.path);
            }
        }
    }
}

TEST(ProfileResolve, RulesInOrder) {
    const std::filesystem::path cfg = "/home/u/.config";
    const auto release = release_profile(kApp, cfg);
    EXPECT_EQ(release, "/home/u/.config/@quarn/shell");

    auto dev = resolve_for(kApp, std::nullopt, std::nullopt, release, false, false);
    ASSERT_TRUE(dev);
    EXPECT_EQ(*dev, (Resolved{"/home/u/.config/Quarn-Wevo-Dev/Quarn",
                              std::filesystem::path("/home/u/.config/Quarn-Wevo-Dev/webview"),
                              "dev default"}));

    auto adopt = resolve_for(kApp, std::nullopt, std::nullopt, release, false, true);
    ASSERT_TRUE(adopt);
    EXPECT_EQ(*adopt, (Resolved{release, std::nullopt, "--adopt-electron-profile"}));

    auto rel = resolve_for(kApp, std::nullopt, std::nullopt, release, true, true);
    ASSERT_TRUE(rel);
    EXPECT_EQ(*rel, (Resolved{release, std::nullopt, "default"}));

    // The argument wins over adoption and the release build.
    auto arg = resolve_for(kApp, std::filesystem::path("/p"), std::nullopt, release, true, true);
    ASSERT_TRUE(arg);
    EXPECT_EQ(*arg, (Resolved{"/p/Quarn", std::filesystem::path("/p/webview"), "--profile-dir"}));

    auto relative =
        resolve_for(kApp, std::filesystem::path("p"), std::nullopt, release, false, false);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "--profile-dir must be an absolute path, got p");

    auto env = resolve_for(kApp, std::nullopt, std::filesystem::path("rel"), release, false, false);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), "QUARN_PROFILE_DIR must be an absolute path, got rel");
}

TEST(ProfileResolve, NoFolderAboveTheReleaseProfile) {
    auto dev = dev_dir(kApp, "@quarn/shell");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error(), "no app data dir above @quarn/shell");
    auto root = dev_dir(kApp, "/@quarn/shell");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, "/Quarn-Wevo-Dev");
}

TEST(ProfileLine, NamesDirectorySourceAndGuard) {
    Resolved r{"/home/u/.config/Quarn-Wevo-Dev/Quarn", std::nullopt, "dev default"};
    EXPECT_EQ(startup_line("quarn", r), "quarn: profile /home/u/.config/Quarn-Wevo-Dev/Quarn (from "
                                        "dev default) [profile-dir-guard/1]");
}

} // namespace profile_test
