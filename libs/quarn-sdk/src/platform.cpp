#include "quarn_sdk/platform.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_sdk/manifest.hpp"

#include <algorithm>
#include <array>

namespace quarn_sdk::platform {

namespace {

constexpr std::array<std::string_view, 3> kOsWords{"darwin", "win32", "linux"};
constexpr std::array<std::string_view, 2> kArchWords{"x64", "arm64"};

// The concrete targets the consistency check walks, in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kConcreteTargets{{
    {"win32", "x64"},
    {"win32", "arm64"},
    {"darwin", "x64"},
    {"darwin", "arm64"},
    {"linux", "x64"},
    {"linux", "arm64"},
}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

} // namespace

HostPlatform HostPlatform::current() {
#if defined(_WIN32)
    std::string os = "win32";
#elif defined(__APPLE__)
    std::string os = "darwin";
#else
    std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
    std::string arch = "arm64";
#else
    std::string arch = "x64";
#endif
    return HostPlatform(std::move(os), std::move(arch));
}

std::string platform_key(const HostPlatform& platform) {
    return platform.os + "-" + platform.arch;
}

bool is_platform_target(std::string_view text) {
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return one_of(kOsWords, text);
    const auto arch = text.substr(dash + 1);
    return one_of(kOsWords, text.substr(0, dash)) && arch.find('-') == std::string_view::npos &&
           one_of(kArchWords, arch);
}

bool matches_platform(const std::optional<std::vector<std::string>>& targets,
                      const HostPlatform& platform) {
    if (!targets || targets->empty()) return true;
    const std::string key = platform_key(platform);
    return std::any_of(targets->begin(), targets->end(),
                       [&](const std::string& t) { return t == platform.os || t == key; });
}

std::string describe_platform(std::string_view target) {
    const auto dash = target.find('-');
    const auto os = target.substr(0, dash);
    if (dash == std::string_view::npos) {
        if (os == "darwin") return "macOS";
        if (os == "win32") return "Windows";
        if (os == "linux") return "Linux";
        return std::string(os);
    }
    auto arch = target.substr(dash + 1);
    arch = arch.substr(0, arch.find('-'));
    if (os == "darwin") return arch == "arm64" ? "macOS (Apple Silicon)" : "macOS (Intel)";
    const std::string_view name = os == "win32" ? "Windows" : os == "linux" ? "Linux" : os;
    return std::string(name) + " " + std::string(arch);
}

bool is_node_script(std::string_view path) {
    using quarn_json::ascii::iends_with;
    return iends_with(path, ".js") || iends_with(path, ".cjs") || iends_with(path, ".mjs");
}

std::optional<std::vector<std::string>>
effective_platforms(const manifest::PluginManifest& manifest) {
    if (manifest.platforms && !manifest.platforms->empty()) return manifest.platforms;
    if (!manifest.executable) return std::nullopt;
    const auto& exe = *manifest.executable;
    if (is_node_script(exe.bin) || (exe.platforms && !exe.platforms->empty())) return std::nullopt;
    // A native program without any platform statement was built for 64-bit Windows.
    return std::vector<std::string>{"win32-x64"};
}

std::optional<std::string> platform_support_error(const manifest::PluginManifest& manifest,
                                                  const HostPlatform& platform) {
    const auto targets = effective_platforms(manifest);
    if (matches_platform(targets, platform)) return std::nullopt;
    std::string described;
    for (const auto& t : *targets) {
        if (!described.empty()) described += ", ";
        described += describe_platform(t);
    }
    return manifest.name + " " + manifest.version + " is available for " + described +
           " only; this computer is " + describe_platform(platform_key(platform)) + ".";
}

std::vector<manifest::PluginAsset>
assets_for_platform(const manifest::PluginManifest& manifest, const HostPlatform& platform,
                    const std::optional<std::vector<manifest::AssetAccelerator>>& accelerators) {
    std::vector<manifest::PluginAsset> out;
    for (const auto& asset : manifest.assets) {
        if (!matches_platform(asset.platforms, platform)) continue;
        if (accelerators && asset.accel) {
            const bool shared = std::any_of(asset.accel->begin(), asset.accel->end(), [&](auto a) {
                return std::find(accelerators->begin(), accelerators->end(), a) !=
                       accelerators->end();
            });
            if (!shared) continue;
        }
        out.push_back(asset);
    }
    return out;
}

manifest::ExecutableSpec executable_for_platform(const manifest::ExecutableSpec& executable,
                                                 const HostPlatform& platform) {
    manifest::ExecutableSpec chosen = executable;
    chosen.platforms.reset();
    if (!executable.platforms) return chosen;
    for (const auto& o : *executable.platforms) {
        if (!matches_platform(o.platforms, platform)) continue;
        if (o.bin) chosen.bin = *o.bin;
        if (o.args) chosen.args = o.args;
        break;
    }
    return chosen;
}

std::vector<std::string> platform_consistency_errors(const manifest::PluginManifest& manifest,
                                                     std::string_view prefix) {
    std::vector<std::string> out;
    if (!manifest.executable) return out;
    const bool any_asset_platforms =
        std::any_of(manifest.assets.begin(), manifest.assets.end(),
                    [](const auto& a) { return a.platforms.has_value(); });
    if (!manifest.platforms && !any_asset_platforms && !manifest.executable->platforms) return out;
    const auto supported = effective_platforms(manifest);
    for (const auto& [os, arch] : kConcreteTargets) {
        const HostPlatform target{std::string(os), std::string(arch)};
        if (!matches_platform(supported, target)) continue;
        const auto exe = executable_for_platform(*manifest.executable, target);
        const auto assets = assets_for_platform(manifest, target, std::nullopt);
        const bool delivered = std::any_of(assets.begin(), assets.end(),
                                           [&](const auto& a) { return a.path == exe.bin; });
        if (!delivered) {
            out.push_back(std::string(prefix) + ".executable: on " + platform_key(target) +
                          " the bin \"" + exe.bin + "\" is not an asset that host downloads");
        }
    }
    return out;
}

} // namespace quarn_sdk::platform
