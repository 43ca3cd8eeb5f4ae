#pragma once
// Application records the Core hands to the renderer: what the application is and where it runs,
// the installed plug-in packs and skins, the progress of a pack installation and the view of the
// automatic-update setting. Only written, never read back.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::contract {

using quarn_json::field;

// The answer to "app:getInfo". The three runtime versions come from the shell's identity, in its
// order; "unknown" stands for one the shell does not report.
struct AppInfo {
    std::string name;
    std::string version;
    std::string electron = "unknown";
    std::string chrome = "unknown";
    std::string node = "unknown";
    std::string platform = "linux";
    std::string arch = "x64";
    bool packaged = false;
    bool official_build = false;

    static constexpr std::string_view json_name = "AppInfo";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("name", &AppInfo::name),
                                  field("version", &AppInfo::version),
                                  field("electron", &AppInfo::electron),
                                  field("chrome", &AppInfo::chrome),
                                  field("node", &AppInfo::node),
                                  field("platform", &AppInfo::platform),
                                  field("arch", &AppInfo::arch),
                                  field("packaged", &AppInfo::packaged),
                                  field("officialBuild", &AppInfo::official_build)};
    }
};

// One installed plug-in pack; "activeVersion" is written as null when no version is active.
struct InstalledPlugin {
    std::string id;
    std::optional<std::string> active_version;
    std::vector<std::string> versions;

    static constexpr std::string_view json_name = "InstalledPlugin";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &InstalledPlugin::id),
            field("activeVersion", &InstalledPlugin::active_version).null_when_absent(),
            field("versions", &InstalledPlugin::versions)};
    }
};

enum class SkinTheme : std::uint8_t { Dark, Light };

} // namespace quarn_contract::contract

template <> struct quarn_json::EnumTags<quarn_contract::contract::SkinTheme> {
    static constexpr std::array<std::string_view, 2> tags{"dark", "light"};
};

namespace quarn_contract::contract {

// One installed skin. Its tokens are written in ascending byte order of their names, whatever
// order the skin's descriptor gave them in. The pack format builds it from a skin descriptor
// (quarn_sdk::validate::parse_skin_descriptor_at).
struct InstalledSkin {
    std::string id;
    std::string name;
    std::string version;
    std::optional<SkinTheme> theme;
    std::optional<std::string> extends;
    std::map<std::string, std::string> tokens;
    std::optional<std::string> css;

    bool operator==(const InstalledSkin&) const = default;

    static constexpr std::string_view json_name = "InstalledSkin";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &InstalledSkin::id),           field("name", &InstalledSkin::name),
            field("version", &InstalledSkin::version), field("theme", &InstalledSkin::theme),
            field("extends", &InstalledSkin::extends), field("tokens", &InstalledSkin::tokens),
            field("css", &InstalledSkin::css)};
    }
};

// The view of the automatic-update setting; "reason" says why a build cannot update itself.
struct UpdateSettings {
    bool automatic = false;
    bool available = false;
    std::optional<std::string> reason;

    static constexpr std::string_view json_name = "UpdateSettings";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("automatic", &UpdateSettings::automatic),
                                  field("available", &UpdateSettings::available),
                                  field("reason", &UpdateSettings::reason)};
    }
};

// The payload of "plugins:install-progress": the asset downloading now and the whole pack.
struct InstallProgress {
    std::string id;
    std::string version;
    std::string asset;
    std::uint32_t asset_index = 0;
    std::uint32_t asset_count = 0;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::uint64_t overall_received = 0;
    std::uint64_t overall_total = 0;
    double percent = 0; // written as the renderer writes numbers: 50, not 50.0

    static constexpr std::string_view json_name = "InstallProgress";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &InstallProgress::id),
                                  field("version", &InstallProgress::version),
                                  field("asset", &InstallProgress::asset),
                                  field("assetIndex", &InstallProgress::asset_index),
                                  field("assetCount", &InstallProgress::asset_count),
                                  field("received", &InstallProgress::received),
                                  field("total", &InstallProgress::total),
                                  field("overallReceived", &InstallProgress::overall_received),
                                  field("overallTotal", &InstallProgress::overall_total),
                                  field("percent", &InstallProgress::percent)};
    }
};

} // namespace quarn_contract::contract

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::contract::InstalledPlugin);
QUARN_JSON_EXTERN_RECORD(quarn_contract::contract::UpdateSettings);
