// Host platforms: targets, matching, descriptions, effective platforms, support errors, asset and
// executable selection, and the consistency of executables with the assets each platform gets.
#include "quarn_sdk/platform.hpp"

#include "quarn_sdk/manifest.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace platform_test {

namespace {

using namespace quarn_sdk::testing;
using namespace quarn_sdk::platform;
using quarn_sdk::manifest::AssetAccelerator;
using quarn_sdk::manifest::PluginManifest;

PluginManifest read(const Value& v) {
    auto m = quarn_sdk::manifest::read_manifest_value(v);
    if (!m) throw std::runtime_error(m.error().message);
    return *m;
}

using Targets = std::optional<std::vector<std::string>>;

TEST(Platform, HostPlatformHoldsItsTextsAndKey) {
    const HostPlatform p("darwin", "arm64");
    EXPECT_EQ(p.os, "darwin");
    EXPECT_EQ(p.arch, "arm64");
    EXPECT_EQ(platform_key(p), "darwin-arm64");
    EXPECT_EQ(platform_key(HostPlatform("Linux", "x86")), "Linux-x86"); // copied unchanged
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(HostPlatform::current(), HostPlatform("linux", "x64"));
#endif
}

TEST(Platform, TargetsAreAnOsWordWithAnOptionalArchitecture) {
    for (const char* t : {"linux", "win32", "darwin", "win32-x64", "darwin-arm64", "linux-arm64"})
        EXPECT_TRUE(is_platform_target(t)) << t;
    for (const char* t :
         {"Linux", "linux-x86", "linux-", "freebsd", "darwin-arm64-extra", "", "-x64", "x64"})
        EXPECT_FALSE(is_platform_target(t)) << t;
}

TEST(Platform, MatchingTakesTheOsWordOrTheKey) {
    const HostPlatform win_arm("win32", "arm64");
    const HostPlatform linux_x64("linux", "x64");
    struct Case {
        Targets targets;
        HostPlatform platform;
        bool matches;
    } cases[] = {
        {std::vector<std::string>{"win32"}, win_arm, true},
        {std::vector<std::string>{"win32-x64"}, win_arm, false},
        {std::vector<std::string>{}, win_arm, true},
        {std::nullopt, win_arm, true},
        {std::vector<std::string>{"linux"}, linux_x64, true},
        {std::vector<std::string>{"linux-arm64"}, linux_x64, false},
        {std::vector<std::string>{"darwin", "linux-x64"}, linux_x64, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_platform(c.targets, c.platform), c.matches);
}

TEST(Platform, DescriptionsInWords) {
    struct Case {
        const char* target;
        const char* words;
    } cases[] = {
        {"darwin-x64", "macOS (Intel)"},
        {"darwin-arm64", "macOS (Apple Silicon)"},
        {"darwin", "macOS"},
        {"win32", "Windows"},
        {"win32-arm64", "Windows arm64"},
        {"linux-arm64", "Linux arm64"},
        {"linux", "Linux"},
        {"freebsd-x64", "freebsd x64"},
        {"freebsd", "freebsd"},
        {"linux-x64-extra", "Linux x64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_platform(c.target), c.words) << c.target;
}

TEST(Platform, NodeScriptsByExtension) {
    for (const char* p : {"server.JS", "main.cjs", "a/b.mjs", ".js"})
        EXPECT_TRUE(is_node_script(p)) << p;
    for (const char* p : {"server.js.exe", "js", "run", "main.ts"})
        EXPECT_FALSE(is_node_script(p)) << p;
}

TEST(Platform, EffectivePlatformsAndSupportError) {
    struct Case {
        const char* overrides;
        Targets effective;
    } cases[] = {
        {R"({"platforms":[],"executable":{"bin":"engine.exe"}})",
         std::vector<std::string>{"win32-x64"}},
        {R"({"platforms":[],"executable":{"bin":"engine.mjs"}})", std::nullopt},
        {R"({"executable":{"bin":"engine","platforms":[{"platforms":["linux"]}]}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"platforms":["linux","darwin-arm64"],"executable":{"bin":"engine.exe"}})",
         std::vector<std::string>{"linux", "darwin-arm64"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effective_platforms(read(manifest_with(c.overrides))), c.effective)
            << c.overrides;

    const HostPlatform linux_x64("linux", "x64");
    auto windows_only = read(
        manifest_with(R"({"name":"Stem Tools","version":"1.4.0","executable":{"bin":"st.exe"}})"));
    EXPECT_EQ(platform_support_error(windows_only, linux_x64),
              "Stem Tools 1.4.0 is available for Windows x64 only; this computer is Linux x64.");
    EXPECT_EQ(platform_support_error(windows_only, HostPlatform("win32", "x64")), std::nullopt);
    auto two = read(manifest_with(
        R"({"name":"Stem Tools","version":"1.4.0","platforms":["win32-x64","darwin-arm64"]})"));
    EXPECT_EQ(platform_support_error(two, linux_x64),
              "Stem Tools 1.4.0 is available for Windows x64, macOS (Apple Silicon) only; this "
              "computer is Linux x64.");
    EXPECT_EQ(platform_support_error(read(manifest_with("{}")), linux_x64), std::nullopt);
}

TEST(Platform, AssetsForPlatformByTargetAndAccelerator) {
    const auto m = read(manifest_with(
        "{\"assets\":[" + asset_json("all") + "," +
        asset_json("linux", R"("platforms":["linux"])") + "," +
        asset_json("win", R"("platforms":["win32-x64"])") + "," +
        asset_json("cuda", R"("accel":["cuda"])") + "," +
        asset_json("gpu-linux", R"("platforms":["linux-x64"],"accel":["vulkan","metal"])") + "]}"));
    const auto paths = [](const std::vector<quarn_sdk::manifest::PluginAsset>& assets) {
        std::vector<std::string> out;
        for (const auto& a : assets)
            out.push_back(a.path);
        return out;
    };
    using V = std::vector<std::string>;
    using Accels = std::optional<std::vector<AssetAccelerator>>;
    const HostPlatform linux_x64("linux", "x64");
    EXPECT_EQ(paths(assets_for_platform(m, linux_x64, std::nullopt)),
              (V{"all", "linux", "cuda", "gpu-linux"}));
    EXPECT_EQ(paths(assets_for_platform(m, linux_x64, Accels{{AssetAccelerator::Vulkan}})),
              (V{"all", "linux", "gpu-linux"}));
    EXPECT_EQ(paths(assets_for_platform(m, linux_x64, Accels{std::vector<AssetAccelerator>{}})),
              (V{"all", "linux"}));
    EXPECT_EQ(paths(assets_for_platform(m, HostPlatform("win32", "x64"),
                                        Accels{{AssetAccelerator::Cuda}})),
              (V{"all", "win", "cuda"}));
    EXPECT_EQ(paths(assets_for_platform(m, HostPlatform("linux", "arm64"), std::nullopt)),
              (V{"all", "linux", "cuda"}));
}

TEST(Platform, ExecutableForPlatformTakesTheFirstMatchingOverride) {
    const auto m = read(manifest_with(
        R"({"executable":{"bin":"default","args":["--a"],"portArg":"--port","healthTimeoutMs":5,"keep":1,)"
        R"("platforms":[{"platforms":["linux"],"bin":"first"},{"platforms":["linux-x64"],"bin":"second","args":[]},)"
        R"({"platforms":["darwin"],"args":["--mac"]}]}})"));
    const auto& exe = *m.executable;

    auto on_linux = executable_for_platform(exe, HostPlatform("linux", "x64"));
    EXPECT_EQ(on_linux.bin, "first");
    EXPECT_EQ(on_linux.args, (std::vector<std::string>{"--a"})); // the first override has no args
    EXPECT_FALSE(on_linux.platforms);
    EXPECT_EQ(on_linux.port_arg, "--port");
    EXPECT_EQ(on_linux.health_timeout_ms, 5.0);
    EXPECT_EQ(on_linux.extra, exe.extra);

    auto on_mac = executable_for_platform(exe, HostPlatform("darwin", "arm64"));
    EXPECT_EQ(on_mac.bin, "default");
    EXPECT_EQ(on_mac.args, (std::vector<std::string>{"--mac"}));

    auto on_windows = executable_for_platform(exe, HostPlatform("win32", "x64"));
    EXPECT_EQ(on_windows.bin, "default");
    EXPECT_EQ(on_windows.args, (std::vector<std::string>{"--a"}));
    EXPECT_FALSE(on_windows.platforms);
}

TEST(Platform, ConsistencyOfExecutablesWithDeliveredAssets) {
    struct Case {
        std::string overrides;
        std::vector<std::string> messages;
    } cases[] = {
        // nothing ties files to platforms
        {R"({"executable":{"bin":"missing"}})", {}},
        {R"({"platforms":["linux"]})", {}},
        {R"({"platforms":["linux","win32"],"executable":{"bin":"run.exe"},"assets":[)" +
             asset_json("run.exe", R"("platforms":["win32"])") + "]}",
         {"P.executable: on linux-x64 the bin \"run.exe\" is not an asset that host downloads",
          "P.executable: on linux-arm64 the bin \"run.exe\" is not an asset that host downloads"}},
        // overrides choose another bin per platform; every chosen one is delivered
        {R"({"platforms":["linux","win32-x64"],"executable":{"bin":"run.exe","platforms":[{"platforms":["linux"],"bin":"run"}]},"assets":[)" +
             asset_json("run.exe", R"("platforms":["win32"])") + "," +
             asset_json("run", R"("platforms":["linux"])") + "]}",
         {}},
        // no platforms, but an override: every one of the six targets is checked, in order
        {R"({"executable":{"bin":"run","platforms":[{"platforms":["win32"],"bin":"run.exe"}]},"assets":[)" +
             asset_json("run") + "]}",
         {"P.executable: on win32-x64 the bin \"run.exe\" is not an asset that host downloads",
          "P.executable: on win32-arm64 the bin \"run.exe\" is not an asset that host downloads"}},
        // a native bin without platforms or overrides counts as a Windows pack
        {R"({"executable":{"bin":"run"},"assets":[)" +
             asset_json("run", R"("platforms":["linux"])") + "]}",
         {"P.executable: on win32-x64 the bin \"run\" is not an asset that host downloads"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_consistency_errors(read(manifest_with(c.overrides)), "P"), c.messages)
            << c.overrides;
}

} // namespace

} // namespace platform_test
