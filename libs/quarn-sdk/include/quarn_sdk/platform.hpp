#pragma once
// Host platforms: the targets packs are built for, whether a pack supports this computer, the
// assets and the executable that apply to one platform, and the check that a pack's executable is
// really delivered on every platform it claims.
//
// Targets are an operating-system word ("linux", "win32", "darwin") alone, or that word, "-" and
// an architecture word ("x64", "arm64"). Comparisons are exact.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk::manifest {
struct PluginManifest;
struct PluginAsset;
struct ExecutableSpec;
enum class AssetAccelerator : std::uint8_t;
} // namespace quarn_sdk::manifest

namespace quarn_sdk::platform {

struct HostPlatform {
    std::string os;
    std::string arch;

    // Copies both texts unchanged: no mapping, no check.
    HostPlatform(std::string os_word, std::string arch_word)
        : os(std::move(os_word)), arch(std::move(arch_word)) {}
    // The platform this program was built for ("linux" and "x64" on 64-bit Intel Linux).
    static HostPlatform current();

    bool operator==(const HostPlatform&) const = default;
};

// One entry of an executable's "platforms": replacements of "bin" and "args" for the listed
// targets. Members it does not name are skipped when read, so they are lost on rewrite.
struct ExecutableOverride {
    std::vector<std::string> platforms;
    std::optional<std::string> bin;
    std::optional<std::vector<std::string>> args;

    bool operator==(const ExecutableOverride&) const = default;

    static constexpr std::string_view json_name = "ExecutableOverride";
    static constexpr bool json_positional = false;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field("platforms", &ExecutableOverride::platforms),
                                  field("bin", &ExecutableOverride::bin),
                                  field("args", &ExecutableOverride::args)};
    }
};

// "<os>-<arch>", e.g. "darwin-arm64".
std::string platform_key(const HostPlatform& platform);

bool is_platform_target(std::string_view text);

// True when the list is absent or empty, or one of its entries is the platform's operating-system
// word or its platform key.
bool matches_platform(const std::optional<std::vector<std::string>>& targets,
                      const HostPlatform& platform);

// The platform in words for messages to the user: "macOS (Apple Silicon)", "Windows x64", "Linux".
std::string describe_platform(std::string_view target);

// A program file that the Node runtime runs: ends in ".js", ".cjs" or ".mjs", any letter case.
bool is_node_script(std::string_view path);

// The targets the pack supports, or none for no restriction. A pack with a native executable that
// declares neither platforms nor overrides counts as a 64-bit Windows pack.
std::optional<std::vector<std::string>>
effective_platforms(const manifest::PluginManifest& manifest);

// None when the pack runs here, else e.g. "Stem Tools 1.4.0 is available for Windows x64, macOS
// (Apple Silicon) only; this computer is Linux x64."
std::optional<std::string> platform_support_error(const manifest::PluginManifest& manifest,
                                                  const HostPlatform& platform);

// Copies of the assets for the platform, in manifest order. With an accelerator list, an asset
// that declares accelerators must share one with it.
std::vector<manifest::PluginAsset>
assets_for_platform(const manifest::PluginManifest& manifest, const HostPlatform& platform,
                    const std::optional<std::vector<manifest::AssetAccelerator>>& accelerators);

// The executable to start on the platform: a copy without overrides in which the first override
// whose targets match replaces "bin" and "args" where it has them. Never fails.
manifest::ExecutableSpec executable_for_platform(const manifest::ExecutableSpec& executable,
                                                 const HostPlatform& platform);

// For each of win32-x64, win32-arm64, darwin-x64, darwin-arm64, linux-x64, linux-arm64 that the
// pack supports: a message when the executable chosen there is not one of the assets that
// platform downloads ("<prefix>.executable: on linux-x64 the bin \"run.exe\" is not an asset that
// host downloads"). Empty when nothing in the manifest ties files to platforms.
std::vector<std::string> platform_consistency_errors(const manifest::PluginManifest& manifest,
                                                     std::string_view prefix);

} // namespace quarn_sdk::platform
